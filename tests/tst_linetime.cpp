// The time of the server program's lines and of the answers, where the
// zone's offset changes between two seconds (a daylight-saving change) or
// has seconds: each second's text follows its own offset.

#include "linetime.h"
#include "localtimetext.h"
#include "testclock.h"

#include <QDateTime>
#include <QTest>
#include <QTimeZone>

#include <ctime>

namespace {

// The process's time zone, for as long as this lives.
class Zone
{
public:
    explicit Zone(const QByteArray &rule)
        : m_before(qgetenv("TZ")),
          m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", rule);
        ::tzset();
    }
    ~Zone()
    {
        if (m_had)
            qputenv("TZ", m_before);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_before;
    bool m_had;
};

qint64 utcMs(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

} // namespace

class tst_LineTime : public QObject
{
    Q_OBJECT

private slots:
    void lineTime_data();
    void lineTime();
    void answerTimeFollowsTheZone();
};

void tst_LineTime::lineTime_data()
{
    QTest::addColumn<QByteArray>("zone");                // a POSIX rule, which needs no zone files
    QTest::addColumn<QList<qint64>>("ms");               // moments, one after the other, in UTC
    QTest::addColumn<QStringList>("texts");              // as the lines begin
    const QByteArray cet = "CET-1CEST,M3.5.0,M10.5.0/3"; // summer time from 28 March 2027, 01:00 UTC
    QTest::newRow("into summer time") << cet
                                      << QList<qint64> {utcMs("2027-03-28T00:59:59.000Z"), utcMs("2027-03-28T00:59:59.999Z"),
                                                        utcMs("2027-03-28T01:00:00.000Z")}
                                      << QStringList {"2027-03-28T01:59:59.000+01:00", "2027-03-28T01:59:59.999+01:00",
                                                      "2027-03-28T03:00:00.000+02:00"};
    QTest::newRow("out of summer time") << cet
                                        << QList<qint64> {utcMs("2027-10-31T00:59:59.500Z"), utcMs("2027-10-31T01:00:00.007Z")}
                                        << QStringList {"2027-10-31T02:59:59.500+02:00", "2027-10-31T02:00:00.007+01:00"};
    QTest::newRow("west of UTC") << QByteArray("EST5") << QList<qint64> {utcMs("2027-01-03T12:00:00.042Z")}
                                 << QStringList {"2027-01-03T07:00:00.042-05:00"};
    QTest::newRow("UTC") << QByteArray("UTC0") << QList<qint64> {utcMs("2027-01-03T12:00:00.000Z")}
                         << QStringList {"2027-01-03T12:00:00.000+00:00"};
    QTest::newRow("an offset with minutes") << QByteArray("NPT-5:45") << QList<qint64> {utcMs("2027-01-03T12:00:00.100Z")}
                                            << QStringList {"2027-01-03T17:45:00.100+05:45"};
    QTest::newRow("an offset with seconds: UTC")
        << QByteArray("XYZ-0:44:30") << QList<qint64> {utcMs("2027-01-03T12:00:00.100Z"), utcMs("2027-01-03T12:00:01.000Z")}
        << QStringList {"2027-01-03T12:00:00.100Z", "2027-01-03T12:00:01.000Z"};
}

void tst_LineTime::lineTime()
{
#ifdef Q_OS_WIN
    QSKIP("the zones are POSIX rules of TZ, which Windows' time zones do not read");
#endif
    QFETCH(QByteArray, zone);
    QFETCH(QList<qint64>, ms);
    QFETCH(QStringList, texts);
    const Zone inZone(zone);
    LineTime time;
    for (qsizetype i = 0; i < ms.size(); ++i)
        QCOMPARE(QString::fromLatin1(time.at(ms.at(i))), texts.at(i));
}

void tst_LineTime::answerTimeFollowsTheZone()
{
    // The answers' date and time, made anew once a second, takes the new
    // offset at the second after the change.
#ifdef Q_OS_WIN
    QSKIP("the zone is a POSIX rule of TZ, which Windows' time zones do not read");
#endif
    const Zone inZone("CET-1CEST,M3.5.0,M10.5.0/3");
    TestClock clock(QDateTime::fromMSecsSinceEpoch(utcMs("2027-03-28T00:59:59.999Z")));
    LocalTimeText text;
    const QString before = text.now();
    clock.set(QDateTime::fromMSecsSinceEpoch(utcMs("2027-03-28T01:00:00.000Z")));
    const QString after = text.now();
    QCOMPARE(before, QStringLiteral("28/03/2027 01:59:59"));
    QCOMPARE(after, QStringLiteral("28/03/2027 03:00:00"));
}

QTEST_GUILESS_MAIN(tst_LineTime)
#include "tst_linetime.moc"
