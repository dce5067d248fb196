#include "localtimetext.h"

const QString &LocalTimeText::now()
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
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
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue; // the time zone
        result += c;
    }
    // Dropping the zone can leave a blank behind: "HH:mm:ss t" becomes "HH:mm:ss ", and
    // simplified() trims it.
    return result.simplified();
}
