#include "answertally.h"

#include <QCoreApplication>

void AnswerTally::reset()
{
    *this = AnswerTally();
}

void AnswerTally::sent(QStringView text, qint64 atNs)
{
    if (qsizetype(m_sends.size()) == MaxKept) {
        m_unanswered -= !m_sends.front().answered;
        m_sends.pop_front();
    }
    m_sends.push_back({hashOf(text), text.size(), atNs, false});
    ++m_unanswered;
    ++m_sent;
}

std::optional<qint64> AnswerTally::arrived(QStringView text, qint64 atNs)
{
    if (m_unanswered == 0)
        return std::nullopt;
    // The text it carries: all of it, or what follows the time line of an answer.
    QStringView carried = text;
    static const QString answerStart = QStringLiteral("Return Time: ");
    if (text.startsWith(answerStart)) {
        const qsizetype lineEnd = text.indexOf(u"\r\n");
        if (lineEnd >= 0)
            carried = text.sliced(lineEnd + 2);
    }
    const size_t hash = hashOf(carried);
    // A sent text that itself began like an answer comes back whole in an echo.
    const size_t wholeHash = carried.size() == text.size() ? hash : hashOf(text);
    Send *answered = nullptr;
    Send *latest = nullptr;
    for (auto send = m_sends.rbegin(); send != m_sends.rend() && !answered; ++send) {
        if (send->answered)
            continue;
        if (!latest)
            latest = &*send;
        if ((send->size == carried.size() && send->hash == hash) || (send->size == text.size() && send->hash == wholeHash))
            answered = &*send;
    }
    if (!answered)
        answered = latest;
    answered->answered = true;
    --m_unanswered;
    ++m_answered;
    m_lastRoundTrip = atNs - answered->atNs;
    return m_lastRoundTrip;
}

QString AnswerTally::roundTripText(qint64 ns)
{
    return QCoreApplication::translate("AnswerTally", "%1 ms").arg(double(ns) / 1e6, 0, 'f', 1);
}

QString AnswerTally::summary(const QString &destination) const
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("AnswerTally", text); };
    QString text
        = m_sent == 1 ? tr("1 text sent to %1").arg(destination) : tr("%1 texts sent to %2").arg(m_sent).arg(destination);
    if (m_answered == 0)
        return text
            + tr("; none answered yet. UDP confirms nothing: a peer that does not answer, or a firewall that "
                 "drops, looks the same.");
    text += tr("; %1 answered").arg(m_answered);
    if (m_lastRoundTrip)
        text += tr(", the last after %1").arg(roundTripText(*m_lastRoundTrip));
    return text;
}
