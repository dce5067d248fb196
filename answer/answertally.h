#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

// What a window sent to its destination and what came back, since the
// destination last changed: UDP confirms nothing, so the window counts it.
// Only sends that went out count.
//
// An arrival from the destination answers the send of the text it carries:
// the same text (an echo), or "Return Time: ", a date and time, CR LF and
// the text (the answer of a server window or server program); of several
// such sends, the oldest not yet answered. Each send is answered once, and
// an arrival answers one send: another copy of an answered text is counted
// as a copy. An arrival that carries no text of ours (the peer's own
// format) answers the oldest send not yet answered, as a device that
// answers in order does, and its round trip is said to be taken by order.
//
// It keeps the last MaxKept sends, whatever the rate, and of each a hash of
// its text, not the text; of the sends it no longer keeps that are not
// answered, the hashes of the last MaxForgotten, so that their answers
// still count, with a round trip that is not known.
class AnswerTally
{
public:
    static constexpr qsizetype MaxKept = 1024;
    static constexpr qsizetype MaxForgotten = 65536;

    // What an arrival answered: its round trip, where the send is kept.
    struct Answer {
        std::optional<qint64> roundTripNs;
        bool byOrder = false; // matched by order, not by its text
    };

    void reset(); // a new destination
    void sent(QStringView text, qint64 atNs);
    // An arrival from the destination, `from` (for the destination of
    // many, such as a broadcast address: who answered; else empty): what
    // it answered, or none when it answers no send.
    std::optional<Answer> arrived(QStringView text, qint64 atNs, const QString &from = {});

    qint64 sentCount() const { return m_sent; }
    qint64 answeredCount() const { return m_answered; }
    qint64 copiesCount() const { return m_copies; }
    std::optional<qint64> lastRoundTripNs() const { return m_last.roundTripNs; }

    // "12 texts sent to 192.0.2.2 port 4000; 12 answered, the last after 0.4 ms"
    QString summary(const QString &destination) const;
    static QString roundTripText(qint64 ns); // "42 µs", "0.4 ms"... "1250.0 ms"

private:
    struct Send {
        size_t hash;
        qsizetype size;
        qint64 atNs;
        bool answered;
    };
    static size_t hashOf(QStringView text)
    {
        return std::hash<std::u16string_view>()(
            std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())));
    }
    static size_t keyOf(size_t hash, qsizetype size) { return hash ^ (size_t(size) * 0x9e3779b97f4a7c15ULL); }
    void answer(Send &send, qint64 atNs, bool byOrder);
    void forget(const Send &send);

    std::deque<Send> m_sends;   // oldest first
    qsizetype m_unanswered = 0; // of m_sends
    // Of the sends no longer kept and not answered: how many, and the keys
    // of the last MaxForgotten, with the order in which they were forgotten.
    qint64 m_forgottenUnanswered = 0;
    std::unordered_multimap<size_t, quint64> m_forgotten;
    std::deque<std::pair<size_t, quint64>> m_forgottenOrder;
    quint64 m_nextForgotten = 0;
    qint64 m_sent = 0;
    qint64 m_answered = 0;
    qint64 m_copies = 0;
    bool m_answeredOnce = false;
    Answer m_last;
    QString m_lastFrom;
};
