#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <limits>

// The moment of one of the server program's lines: ISO 8601, local time
// with its offset from UTC, to the millisecond ("2026-12-25T17:05:24.106
// +01:00", without the blank); in UTC with Z where the zone's offset has
// seconds, which ISO 8601's offsets cannot write. The local time of a
// second, and its offset, are asked of the system once, when the second
// changes: each line within it costs no system call. A change of the zone
// (a daylight-saving change, a new zone file) shows from the next second.
class LineTime
{
public:
    const QByteArray &at(qint64 msSinceEpoch);

private:
    qint64 m_second = std::numeric_limits<qint64>::min();
    QByteArray m_head;   // "2026-12-25T17:05:24." of the second
    QByteArray m_offset; // "+01:00", or "Z"
    QByteArray m_text;
};
