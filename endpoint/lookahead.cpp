/*
 * Chooses the arrival loop's next step by comparing times with one running gap average.
 */
#include "lookahead.h"

LookAhead::Next LookAhead::afterBatch(bool emptied, qint64 sinceReadNs) const
{
    return emptied && m_gapNs >= LookWhileGapsBelowNs && sinceReadNs < m_gapNs ? Next::Sleep : Next::Read;
}

LookAhead::Next LookAhead::afterEmptyRead(qint64 lookingForNs)
{
    if (lookingForNs < 0)
        return m_gapNs < LookWhileGapsBelowNs ? Next::Look : Next::Sleep;
    if (lookingForNs > KeepLookingNs) {
        // Even zero gaps then take five updates to bring the average below 30000.
        m_gapNs = KeepLookingNs;
        return Next::Sleep;
    }
    return Next::Look;
}
