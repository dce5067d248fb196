/*
 * Makes date and time text in a locale's format, and keeps the text of the current second for
 * now(). The two time formats are derived by walking the locale's own long format, so its order,
 * separators and AM/PM mark stay as they are.
 */
#include "localtimetext.h"

#include "wallclock.h"

const QString &LocalTimeText::now()
{
    const qint64 second = WallClock::nowMs() / 1000;
    // Unequal, not greater: a clock that is set back renews the text as well.
    if (second != m_second) {
        m_second = second;
        m_text = format(QDateTime::fromSecsSinceEpoch(second));
    }
    return m_text;
}

QString LocalTimeText::format(const QDateTime &moment, const QLocale &locale)
{
    return locale.toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ')
        + locale.toString(moment.time(), timeFormatWithSeconds(locale));
}

QString LocalTimeText::timeFormatWithSeconds(const QLocale &locale)
{
    const QString longFormat = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (const QChar c : longFormat) {
        // Letters between quotes are literal text in a format, so a t there is kept. "HH:mm:ss t"
        // loses its t, and simplified() takes the blank left at the end.
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue; // the time zone
        result += c;
    }
    return result.simplified();
}

QString LocalTimeText::timeFormatWithMilliseconds(const QLocale &locale)
{
    QString result = timeFormatWithSeconds(locale);
    bool quoted = false;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (result[i] == u'\'')
            quoted = !quoted;
        if (!quoted && result[i] == u's') {
            // Goes to the last s of the run, so "h:mm:ss AP" becomes "h:mm:ss.zzz AP".
            while (i + 1 < result.size() && result[i + 1] == u's')
                ++i;
            result.insert(i + 1, QStringLiteral(".zzz"));
            break;
        }
    }
    return result;
}
