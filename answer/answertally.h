#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <string_view>
#include <optional>

// What a window sent to its destination and what came back, since the
// destination last changed: UDP confirms nothing, so the window counts it.
// An arrival from the destination answers a text it carries: the same text
// (an echo), or "Return Time: ", a date and time, CR LF and the text (the
// answer of a server window or server program); any other arrival from
// there answers the latest text not yet answered. Each text is answered
// once. It keeps the last MaxKept sends, whatever the rate, and a hash of
// each text, not the text.
class AnswerTally
{
public:
    static constexpr qsizetype MaxKept = 1024;

    void reset(); // a new destination
    void sent(QStringView text, qint64 atNs);
    // An arrival from the destination: the round trip of the send it
    // answers, in nanoseconds, or none when every send was answered.
    std::optional<qint64> arrived(QStringView text, qint64 atNs);

    qint64 sentCount() const { return m_sent; }
    qint64 answeredCount() const { return m_answered; }
    std::optional<qint64> lastRoundTripNs() const { return m_lastRoundTrip; }

    // "12 texts sent to 192.0.2.2 port 4000; 12 answered, the last after 0.4 ms"
    QString summary(const QString &destination) const;
    static QString roundTripText(qint64 ns); // "0.4 ms"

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

    std::deque<Send> m_sends;   // oldest first
    qsizetype m_unanswered = 0; // of m_sends
    qint64 m_sent = 0;
    qint64 m_answered = 0;
    std::optional<qint64> m_lastRoundTrip;
};
