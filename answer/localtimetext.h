#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <limits>

// The current local date and time as text in the user's regional format:
// the short date, a blank and the time with seconds. The text changes once a
// second, so it is made anew only when the second has changed.
class LocalTimeText
{
public:
    const QString &now();

    static QString format(const QDateTime &moment, const QLocale &locale = QLocale::system());
    // The locale's long time format without its time zone.
    static QString timeFormatWithSeconds(const QLocale &locale);
    // The same with the milliseconds after the seconds.
    static QString timeFormatWithMilliseconds(const QLocale &locale);

private:
    qint64 m_second = std::numeric_limits<qint64>::min();
    QString m_text;
};
