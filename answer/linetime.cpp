/*
 * Writes a moment as text from two cached parts, the date and time up to the second and the
 * offset, with the milliseconds put between them at each call. The reference it returns is to a
 * buffer that the next call overwrites.
 */
#include "linetime.h"

#include <QDateTime>

#include <cstdlib>

const QByteArray &LineTime::at(qint64 msSinceEpoch)
{
    // Rounds down before 1970 too: -1 ms gives second -1 and, below, 999 ms. Plain division would
    // give second 0 and -1 ms, which has no digits.
    const qint64 second = msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000;
    if (second != m_second) {
        m_second = second;
        const QDateTime local = QDateTime::fromSecsSinceEpoch(second);
        const int offset = local.offsetFromUtc();
        if (offset % 60 != 0) {
            m_head = local.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")).toLatin1();
            m_offset = "Z";
        } else {
            // +00:00 in UTC too, where Qt would write Z: lines from two
            // computers merge.
            const int minutes = std::abs(offset) / 60;
            // An offset of -12600 seconds is 210 minutes and gives "-03:30"; the sign is written
            // apart, so the division works on a positive number.
            m_head = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")).toLatin1();
            m_offset = (offset < 0 ? "-" : "+") + QByteArray::number(minutes / 60).rightJustified(2, '0') + ':'
                + QByteArray::number(minutes % 60).rightJustified(2, '0');
        }
    }
    const int ms = int(msSinceEpoch - second * 1000);
    m_text.resize(0); // keeps its capacity
    m_text.append(m_head);
    // 106 gives '1', '0' and '6', and 7 gives "007": always three digits.
    m_text.append(char('0' + ms / 100)).append(char('0' + ms / 10 % 10)).append(char('0' + ms % 10));
    m_text.append(m_offset);
    return m_text;
}
