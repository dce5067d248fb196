// The arrival loop's look-ahead on given sequences of gaps: when it reads
// again, looks for the next datagram, or sleeps.

#include "lookahead.h"

#include <QTest>

using Next = LookAhead::Next;
Q_DECLARE_METATYPE(Next)

class tst_LookAhead : public QObject
{
    Q_OBJECT

private slots:
    void afterAnEmptyRead_data();
    void afterAnEmptyRead();
    void afterABatch_data();
    void afterABatch();
    void aLookThatFindsNothingBacksOff();
    void looksFoundPayingKeepItLooking();
};

namespace {

// A look-ahead that has seen these gaps, each as the wake-up of a sleep.
LookAhead afterGaps(const QList<qint64> &gapsNs)
{
    LookAhead lookAhead;
    for (const qint64 gap : gapsNs)
        lookAhead.woken(gap);
    return lookAhead;
}

const QList<qint64> closeGaps(8, 5'000);      // 200,000 datagrams a second
const QList<qint64> sparseGaps(8, 1'000'000); // 1,000 a second

} // namespace

void tst_LookAhead::afterAnEmptyRead_data()
{
    QTest::addColumn<QList<qint64>>("gaps");
    QTest::addColumn<qint64>("lookingFor"); // -1: not looking yet
    QTest::addColumn<Next>("next");
    QTest::newRow("nothing seen yet") << QList<qint64> {} << qint64(-1) << Next::Sleep;
    QTest::newRow("close gaps: look") << closeGaps << qint64(-1) << Next::Look;
    QTest::newRow("close gaps, looking a while") << closeGaps << qint64(50'000) << Next::Look;
    QTest::newRow("close gaps, looked too long") << closeGaps << LookAhead::KeepLookingNs + 1 << Next::Sleep;
    QTest::newRow("sparse gaps: sleep") << sparseGaps << qint64(-1) << Next::Sleep;
    QTest::newRow("gaps just above the bound")
        << QList<qint64>(16, LookAhead::LookWhileGapsBelowNs + 1000) << qint64(-1) << Next::Sleep;
    QTest::newRow("sparse, then close again") << sparseGaps + closeGaps + closeGaps << qint64(-1) << Next::Look;
}

void tst_LookAhead::afterAnEmptyRead()
{
    QFETCH(QList<qint64>, gaps);
    QFETCH(qint64, lookingFor);
    QFETCH(Next, next);
    LookAhead lookAhead = afterGaps(gaps);
    QCOMPARE(lookAhead.afterEmptyRead(lookingFor), next);
}

void tst_LookAhead::afterABatch_data()
{
    QTest::addColumn<QList<qint64>>("gaps");
    QTest::addColumn<bool>("emptied"); // the last read took all there was
    QTest::addColumn<qint64>("sinceRead");
    QTest::addColumn<Next>("next");
    QTest::newRow("more may wait") << sparseGaps << false << qint64(0) << Next::Read;
    QTest::newRow("all taken, next not due") << sparseGaps << true << qint64(10'000) << Next::Sleep;
    QTest::newRow("all taken, next due") << sparseGaps << true << qint64(2'000'000) << Next::Read;
    QTest::newRow("all taken, close gaps") << closeGaps << true << qint64(0) << Next::Read;
}

void tst_LookAhead::afterABatch()
{
    QFETCH(QList<qint64>, gaps);
    QFETCH(bool, emptied);
    QFETCH(qint64, sinceRead);
    QFETCH(Next, next);
    QCOMPARE(afterGaps(gaps).afterBatch(emptied, sinceRead), next);
}

void tst_LookAhead::aLookThatFindsNothingBacksOff()
{
    // Close gaps, then traffic stops: one look that finds nothing for its
    // whole time ends looking; the next empty reads sleep at once.
    LookAhead lookAhead = afterGaps(closeGaps);
    QCOMPARE(lookAhead.afterEmptyRead(-1), Next::Look);
    QCOMPARE(lookAhead.afterEmptyRead(LookAhead::KeepLookingNs + 1), Next::Sleep);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(lookAhead.afterEmptyRead(-1), Next::Sleep);
    // A slow trickle keeps it asleep.
    lookAhead.woken(1'000'000);
    QCOMPARE(lookAhead.afterEmptyRead(-1), Next::Sleep);
}

void tst_LookAhead::looksFoundPayingKeepItLooking()
{
    // Datagrams that each come a few microseconds into a look: it keeps
    // looking, however it started.
    LookAhead lookAhead;
    QCOMPARE(lookAhead.afterEmptyRead(-1), Next::Sleep);
    for (int i = 0; i < 8; ++i)
        lookAhead.woken(3'000); // woken soon after each sleep
    for (int i = 0; i < 100; ++i) {
        QCOMPARE(lookAhead.afterEmptyRead(-1), Next::Look);
        QCOMPARE(lookAhead.afterEmptyRead(2'000), Next::Look);
        lookAhead.found(4'000);
    }
}

QTEST_APPLESS_MAIN(tst_LookAhead)
#include "tst_lookahead.moc"
