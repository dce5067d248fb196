/*
 * Matches arrivals to the texts that were sent, by hash and size, and keeps the totals that
 * summary() puts into words. sent() adds a send at the back of a bounded queue and hands the one
 * it pushes out to forget(), which keeps only a key if it was unanswered. arrived() tries the kept
 * texts first, then copies, then forgotten keys, and last the order of sending; the first rule
 * that fits decides. The counts of unanswered sends must change together with the queue and the
 * answers.
 */
#include "answertally.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>

void AnswerTally::reset()
{
    *this = AnswerTally();
}

void AnswerTally::forget(const Send &send)
{
    // An answered send leaves no key behind, so a later copy of its text is no longer known as a
    // copy.
    if (send.answered)
        return;
    ++m_forgottenUnanswered;
    const size_t key = keyOf(send.hash, send.size);
    const quint64 order = m_nextForgotten++;
    m_forgotten.emplace(key, order);
    // The order number tells sends of the same text apart, as their keys are equal. An entry stays
    // in this queue when arrived() takes its key out of m_forgotten.
    m_forgottenOrder.emplace_back(key, order);
    if (qsizetype(m_forgottenOrder.size()) > MaxForgotten) {
        // The oldest key goes; its send stays counted as unanswered.
        const auto [oldKey, oldOrder] = m_forgottenOrder.front();
        m_forgottenOrder.pop_front();
        // Finding nothing is normal here: the key may have been matched by an answer already. The
        // break is needed after the erase, which makes the iterator invalid.
        for (auto [at, end] = m_forgotten.equal_range(oldKey); at != end; ++at) {
            if (at->second == oldOrder) {
                m_forgotten.erase(at);
                break;
            }
        }
    }
}

void AnswerTally::sent(QStringView text, qint64 atNs)
{
    // Room is made before the new send is added, so the queue never holds more than MaxKept.
    if (qsizetype(m_sends.size()) == MaxKept) {
        // Subtracts 1 for an unanswered send and 0 for an answered one; forget() then counts the
        // unanswered one on its own side.
        m_unanswered -= !m_sends.front().answered;
        forget(m_sends.front());
        m_sends.pop_front();
    }
    m_sends.push_back({hashOf(text), text.size(), atNs, false});
    ++m_unanswered;
    ++m_sent;
}

void AnswerTally::answer(Send &send, qint64 atNs, bool byOrder)
{
    // The send must be unanswered when this is called, or m_unanswered and m_answered would count
    // it twice.
    send.answered = true;
    --m_unanswered;
    ++m_answered;
    m_last = {atNs - send.atNs, byOrder};
}

std::optional<AnswerTally::Answer> AnswerTally::arrived(QStringView text, qint64 atNs, const QString &from)
{
    // The text it carries: all of it, or what follows the time line of an answer.
    QStringView carried = text;
    static const QString answerStart = QStringLiteral("Return Time: ");
    if (text.startsWith(answerStart)) {
        // "Return Time: 10:15:30", CR LF and "hello" carries "hello". Without a CR LF the whole
        // text is taken as carried.
        const qsizetype lineEnd = text.indexOf(u"\r\n");
        if (lineEnd >= 0)
            carried = text.sliced(lineEnd + 2);
    }
    const size_t hash = hashOf(carried);
    // A sent text that itself began like an answer comes back whole in an echo.
    const size_t wholeHash = carried.size() == text.size() ? hash : hashOf(text);
    const auto carries = [&](const Send &send) {
        return (send.size == carried.size() && send.hash == hash) || (send.size == text.size() && send.hash == wholeHash);
    };
    Send *unanswered = nullptr; // the oldest not yet answered, whose text it carries
    Send *oldest = nullptr;     // the oldest not yet answered
    bool copy = false;          // it carries the text of one that was answered
    // Oldest first, so with "a" sent twice, the first echo answers the first send, the second echo
    // the second, and a third echo is a copy. Stopping early may miss a copy, which does not
    // matter once an unanswered send is found.
    for (Send &send : m_sends) {
        if (send.answered) {
            copy |= carries(send);
            continue;
        }
        if (!oldest)
            oldest = &send;
        if (carries(send)) {
            unanswered = &send;
            break;
        }
    }
    const auto answered = [&] {
        m_lastFrom = from;
        m_answeredOnce = true;
        return m_last;
    };
    if (unanswered) {
        answer(*unanswered, atNs, false);
        return answered();
    }
    // Must come before the matching by order, or a second copy of an echo would answer some other
    // send that is still waiting.
    if (copy) {
        ++m_copies;
        return std::nullopt;
    }
    // The answer to a send no longer kept: counted, its round trip not known.
    for (const size_t key : {keyOf(hash, carried.size()), keyOf(wholeHash, text.size())}) {
        // Several forgotten sends may share the key; it does not matter which one goes, since only
        // their number counts.
        if (const auto found = m_forgotten.find(key); found != m_forgotten.end()) {
            m_forgotten.erase(found);
            --m_forgottenUnanswered;
            ++m_answered;
            m_last = {std::nullopt, false};
            return answered();
        }
    }
    if (oldest) {
        answer(*oldest, atNs, true);
        return answered();
    }
    // Reached only when no kept send is waiting. The forgotten sends are older, but a kept one is
    // taken first, because it still has a time to measure from.
    if (m_forgottenUnanswered > 0) {
        --m_forgottenUnanswered;
        ++m_answered;
        m_last = {std::nullopt, true};
        return answered();
    }
    return std::nullopt;
}

QString AnswerTally::roundTripText(qint64 ns)
{
    // Under a millisecond in microseconds: "0.0 ms" reads as a failure.
    if (ns < 1'000'000)
        return QCoreApplication::translate("AnswerTally", "%1 \u00b5s").arg(std::max<qint64>(1, std::llround(double(ns) / 1e3)));
    return QCoreApplication::translate("AnswerTally", "%1 ms").arg(double(ns) / 1e6, 0, 'f', 1);
}

QString AnswerTally::summary(const QString &destination) const
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("AnswerTally", text); };
    QString text
        = m_sent == 1 ? tr("1 text sent to %1").arg(destination) : tr("%1 texts sent to %2").arg(m_sent).arg(destination);
    // m_last is read only in the other branch, since it holds nothing until something is answered.
    if (m_answered == 0) {
        text += tr("; none answered yet. UDP confirms nothing: a peer that does not answer, or a firewall that "
                   "drops, looks the same.");
    } else {
        text += tr("; %1 answered").arg(m_answered);
        if (!m_lastFrom.isEmpty())
            text += tr(", the last by %1").arg(m_lastFrom);
        if (m_last.roundTripNs)
            text += tr(", the last after %1").arg(roundTripText(*m_last.roundTripNs));
        else
            text += tr(", the last's round trip not known (its send is no longer kept)");
        if (m_last.byOrder)
            text += tr(", taken by order: the answer carried no text that was sent");
    }
    if (m_copies > 0)
        text += m_copies == 1 ? tr(" (1 more copy)") : tr(" (%1 more copies)").arg(m_copies);
    if (m_sent > MaxKept)
        text += tr(". Round trips are known for the last %1 sends").arg(QLocale().toString(MaxKept));
    return text;
}
