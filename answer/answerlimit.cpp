/*
 * Limits answers by counting arrivals in fixed seconds. take() reduces the address to a key, finds
 * or makes that source's count, and turns the count into a verdict; once the table is full, a new
 * source falls to the one shared count. The counts live on between calls and nothing here locks
 * them, so calls must come one at a time.
 */
#include "answerlimit.h"

#include <QHostAddress>

#include <algorithm>

AnswerLimit::AnswerLimit(int perSecond)
    : m_perSecond(std::max(perSecond, 1))
{ }

AnswerLimit::Key AnswerLimit::keyOf(const NetAddress &source)
{
    Key key {source.family, 0};
    const int size = source.family == NetAddress::IPv4 ? 4 : 8;
    for (int i = 0; i < size; ++i)
        key.high = key.high << 8 | source.bytes[std::size_t(i)];
    return key;
}

AnswerLimit::Verdict AnswerLimit::take(const NetAddress &source, qint64 nowMs)
{
    const qint64 second = nowMs / 1000;
    const Key key = keyOf(source);
    auto found = m_sources.find(key);
    if (found == m_sources.end() && m_sources.size() >= MaxSources && m_prunedSecond != second) {
        // Sources that count for nothing now make room, once a second at
        // most: those not heard this second, and told of no refusal this
        // minute.
        m_prunedSecond = second;
        std::erase_if(m_sources,
                      [&](const auto &entry) { return entry.second.second < second && entry.second.toldMinute < second / 60; });
    }
    // After a pruning that freed nothing, found stays at the end and m_others counts this arrival.
    if (found == m_sources.end() && m_sources.size() < MaxSources)
        found = m_sources.emplace(key, Count()).first;
    Count &count = found == m_sources.end() ? m_others : found->second;
    // A window is a whole second of the clock, not the last 1000 ms: with a limit of 5, five
    // arrivals at 1999 ms and five more at 2000 ms are all answered.
    if (count.second != second) {
        count.second = second;
        count.answered = 0;
    }
    if (count.answered < m_perSecond) {
        ++count.answered;
        return Verdict::Answer;
    }
    // Whole minutes too: a source told at second 59 can be told again at second 60.
    const qint64 minute = second / 60;
    if (count.toldMinute == minute)
        return Verdict::Refuse;
    count.toldMinute = minute;
    return Verdict::RefuseAndTell;
}

QString AnswerLimit::sourceText(const NetAddress &source)
{
    if (source.family != NetAddress::IPv6)
        return source.text();
    NetAddress network = source;
    std::fill(network.bytes.begin() + 8, network.bytes.end(), quint8(0));
    network.scopeId = 0;
    network.port = 0;
    return network.toHostAddress().toString() + QLatin1String("/64");
}
