#pragma once

#include "netaddress.h"

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <unordered_map>

// How many arrivals from one source are answered in a second, for the
// server program's --answers-per-second: past the limit, a source's
// arrivals are shown and not answered until the next second. A loop with
// another answering service lives on every datagram being answered, so
// one that is not answered ends it; a flood from one source, forged or
// not, is answered at the limit, not whole.
//
// A source is an IPv4 address, or an IPv6 address's /64 (what one host or
// one network is usually given). The limit keeps MaxSources of them; past
// that, new sources share one count, so that a flood of forged sources
// costs bounded memory and is limited as one.
class AnswerLimit
{
public:
    static constexpr std::size_t MaxSources = 4096;

    enum class Verdict {
        Answer,
        Refuse,
        RefuseAndTell, // refused, and the source was not told of this minute yet
    };

    explicit AnswerLimit(int perSecond); // at least 1
    int perSecond() const { return m_perSecond; }

    // The verdict on an arrival from `source` at `nowMs` (a clock that
    // goes forward: the seconds and minutes count from it), counted.
    Verdict take(const NetAddress &source, qint64 nowMs);
    // The source as the reports name it: "192.0.2.7", "2001:db8:1:2::/64".
    static QString sourceText(const NetAddress &source);

private:
    struct Key {
        NetAddress::Family family;
        quint64 high; // IPv4 in its low 32 bits; the /64 of IPv6
        friend bool operator==(const Key &, const Key &) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key &key) const noexcept
        {
            return std::hash<quint64>()(key.high * 0x9e3779b97f4a7c15ULL + key.family);
        }
    };
    struct Count {
        qint64 second = -1;
        int answered = 0;
        qint64 toldMinute = -1;
    };
    static Key keyOf(const NetAddress &source);

    int m_perSecond;
    std::unordered_map<Key, Count, KeyHash> m_sources;
    Count m_others; // the sources past MaxSources
    qint64 m_prunedSecond = -1;
};
