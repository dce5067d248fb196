#pragma once

// Whether the arrival loop reads again, looks for the next datagram, or
// sleeps until the socket wakes it. It learns the gaps between datagrams as
// they come; the loop tells it what happened and asks what next. All times
// are in nanoseconds, from the loop's clocks.
//
// Looking (reading again at once after a read that found nothing) costs less
// than going to sleep and being woken only while datagrams follow each other
// within microseconds; otherwise it burns a core while traffic trickles in.

#include <QtGlobal>

class LookAhead
{
public:
    // How long a look goes on once the socket has run dry, and the recent
    // gaps below which looking pays.
    static constexpr qint64 KeepLookingNs = 100'000;
    static constexpr qint64 LookWhileGapsBelowNs = 30'000;

    enum class Next { Read, Look, Sleep };

    // The socket woke the loop this long after it ran dry.
    void woken(qint64 sinceDrainedNs) { noteGap(sinceDrainedNs); }
    // A look found a datagram after this long.
    void found(qint64 lookedForNs) { noteGap(lookedForNs); }

    // The datagrams of the last read are all announced. `emptied`: that read
    // took all there was; `sinceReadNs`: how long ago it was. Read, or Sleep
    // where a read now would find nothing: the next datagram is not due, and
    // looking for it does not pay.
    Next afterBatch(bool emptied, qint64 sinceReadNs) const
    {
        return emptied && m_gapNs >= LookWhileGapsBelowNs && sinceReadNs < m_gapNs ? Next::Sleep : Next::Read;
    }
    // A read found nothing, after looking for this long (-1: not looking
    // yet). Look, or Sleep; a look that found nothing for KeepLookingNs ends
    // looking until the gaps are short again.
    Next afterEmptyRead(qint64 lookingForNs)
    {
        if (lookingForNs < 0)
            return m_gapNs < LookWhileGapsBelowNs ? Next::Look : Next::Sleep;
        if (lookingForNs > KeepLookingNs) {
            m_gapNs = KeepLookingNs;
            return Next::Sleep;
        }
        return Next::Look;
    }

private:
    void noteGap(qint64 ns) { m_gapNs = (3 * m_gapNs + ns) / 4; }

    qint64 m_gapNs = KeepLookingNs; // the gap between datagrams as recently seen
};
