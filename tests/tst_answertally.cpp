// What a window counts of the texts it sent and of the answers that came
// back: which arrival answers which text, and the words that tell it.

#include "answertally.h"

#include <QTest>

class tst_AnswerTally : public QObject
{
    Q_OBJECT

private slots:
    void arrivalAnswersTheTextItCarries_data();
    void arrivalAnswersTheTextItCarries();
    void inOrderAfterAQuarterSecond();
    void keepsTheLastSendsOnly();
    void forgottenSendsAreBounded();
    void twentyThousandEchoes();
    void summary_data();
    void summary();
};

void tst_AnswerTally::arrivalAnswersTheTextItCarries_data()
{
    // Texts sent at 1, 2 and 3 ms (nanoseconds below); then the arrivals,
    // at 10 ms; the round trip of each (-1: it answers none; -2: it answers
    // one whose round trip is not known), and whether by order.
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("arrived");
    QTest::addColumn<QList<qint64>>("roundTrips");
    QTest::addColumn<QList<bool>>("byOrder");
    QTest::addColumn<qint64>("copies");
    const QStringList abc {QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("abc")};
    QTest::newRow("an echo of each, in order")
        << abc << abc << QList<qint64> {9'000'000, 8'000'000, 7'000'000} << QList<bool> {false, false, false} << qint64(0);
    QTest::newRow("an echo of an older text")
        << abc << QStringList {QStringLiteral("a")} << QList<qint64> {9'000'000} << QList<bool> {false} << qint64(0);
    QTest::newRow("a server's answer") << abc << QStringList {QStringLiteral("Return Time: 25/12/2026 17:05:24\r\nab")}
                                       << QList<qint64> {8'000'000} << QList<bool> {false} << qint64(0);
    QTest::newRow("the peer's own format answers the oldest, by order")
        << abc << QStringList {QStringLiteral("OK"), QStringLiteral("OK"), QStringLiteral("OK")}
        << QList<qint64> {9'000'000, 8'000'000, 7'000'000} << QList<bool> {true, true, true} << qint64(0);
    QTest::newRow("an echo, then the own format: the oldest left")
        << abc << QStringList {QStringLiteral("a"), QStringLiteral("hello")} << QList<qint64> {9'000'000, 8'000'000}
        << QList<bool> {false, true} << qint64(0);
    QTest::newRow("an echo three times: one answer, two copies")
        << abc << QStringList {QStringLiteral("abc"), QStringLiteral("abc"), QStringLiteral("abc")}
        << QList<qint64> {7'000'000, -1, -1} << QList<bool> {false, false, false} << qint64(2);
    QTest::newRow("the same text sent twice, echoed twice: both answered")
        << QStringList {QStringLiteral("a"), QStringLiteral("a")} << QStringList {QStringLiteral("a"), QStringLiteral("a")}
        << QList<qint64> {9'000'000, 8'000'000} << QList<bool> {false, false} << qint64(0);
    QTest::newRow("nothing left to answer") << QStringList {QStringLiteral("a")} << QStringList {QStringLiteral("b")}
                                            << QList<qint64> {9'000'000, -1} << QList<bool> {true, false} << qint64(0);
    QTest::newRow("a sent text that looks like an answer, echoed")
        << QStringList {QStringLiteral("Return Time: x\r\ny"), QStringLiteral("z")}
        << QStringList {QStringLiteral("Return Time: x\r\ny")} << QList<qint64> {9'000'000} << QList<bool> {false} << qint64(0);
}

void tst_AnswerTally::arrivalAnswersTheTextItCarries()
{
    QFETCH(QStringList, sent);
    QFETCH(QStringList, arrived);
    QFETCH(QList<qint64>, roundTrips);
    QFETCH(QList<bool>, byOrder);
    QFETCH(qint64, copies);
    AnswerTally tally;
    for (qsizetype i = 0; i < sent.size(); ++i)
        tally.sent(sent[i], (i + 1) * 1'000'000);
    qint64 answered = 0;
    for (qsizetype i = 0; i < roundTrips.size(); ++i) {
        const std::optional<AnswerTally::Answer> answer = tally.arrived(arrived.value(i, QStringLiteral("b")), 10'000'000);
        QCOMPARE(answer ? answer->roundTripNs.value_or(-2) : -1, roundTrips[i]);
        if (answer)
            QCOMPARE(answer->byOrder, byOrder[i]);
        answered += answer.has_value();
    }
    QCOMPARE(tally.sentCount(), sent.size());
    QCOMPARE(tally.answeredCount(), answered);
    QCOMPARE(tally.copiesCount(), copies);
}

void tst_AnswerTally::inOrderAfterAQuarterSecond()
{
    // A device that answers each text in its own words 250 ms after it,
    // typed 200 ms apart: each round trip is 250 ms, not the time since
    // the latest send.
    AnswerTally tally;
    const QStringList keys {QStringLiteral("r"), QStringLiteral("re"), QStringLiteral("reb")};
    for (qsizetype i = 0; i < keys.size(); ++i)
        tally.sent(keys[i], i * 200'000'000);
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const std::optional<AnswerTally::Answer> answer = tally.arrived(QStringLiteral("ACK"), i * 200'000'000 + 250'000'000);
        QVERIFY(answer);
        QCOMPARE(answer->roundTripNs, 250'000'000);
        QVERIFY(answer->byOrder);
    }
    QCOMPARE(tally.summary(QStringLiteral("192.0.2.2 port 4000")),
             QStringLiteral("3 texts sent to 192.0.2.2 port 4000; 3 answered, the last after 250.0 ms, taken by order: "
                            "the answer carried no text that was sent"));
}

void tst_AnswerTally::keepsTheLastSendsOnly()
{
    // A flood of sends keeps the last MaxKept: an echo of an older one is
    // still its answer, with a round trip not known, never a later send's.
    AnswerTally tally;
    const qsizetype sends = AnswerTally::MaxKept + 100;
    for (qsizetype i = 0; i < sends; ++i)
        tally.sent(QString::number(i), i);
    QCOMPARE(tally.sentCount(), sends);
    const std::optional<AnswerTally::Answer> forgotten = tally.arrived(QStringLiteral("5"), sends);
    QVERIFY(forgotten && !forgotten->roundTripNs);
    QCOMPARE(tally.arrived(QString::number(sends - 10), sends)->roundTripNs, 10); // kept: its own
    // The first one kept and the last one forgotten, at the bound.
    QCOMPARE(tally.arrived(QString::number(sends - AnswerTally::MaxKept), sends)->roundTripNs, AnswerTally::MaxKept);
    QVERIFY(!tally.arrived(QString::number(sends - AnswerTally::MaxKept - 1), sends)->roundTripNs);
    QCOMPARE(tally.answeredCount(), 4);
    tally.reset();
    QCOMPARE(tally.sentCount(), 0);
    QCOMPARE(tally.arrived(QStringLiteral("1"), sends).has_value(), false);
}

void tst_AnswerTally::forgottenSendsAreBounded()
{
    // Past the MaxKept kept, the hashes of MaxForgotten more: an echo of
    // the oldest of those is still its answer, with no round trip; the
    // one before it is known no more, and is taken as an answer in the
    // peer's own format, which answers the oldest send kept.
    AnswerTally tally;
    const qsizetype sends = AnswerTally::MaxKept + AnswerTally::MaxForgotten + 1;
    for (qsizetype i = 0; i < sends; ++i)
        tally.sent(QString::number(i), i);
    const std::optional<AnswerTally::Answer> last = tally.arrived(QStringLiteral("1"), sends);
    QVERIFY2(last && !last->roundTripNs, "the oldest hash kept did not answer its send");
    const std::optional<AnswerTally::Answer> past = tally.arrived(QStringLiteral("0"), sends);
    QVERIFY2(past && past->roundTripNs, "a send past every bound was still known");
    QCOMPARE(*past->roundTripNs, AnswerTally::MaxKept); // the oldest kept, sent MaxKept before
    QCOMPARE(tally.answeredCount(), 2);
}

void tst_AnswerTally::twentyThousandEchoes()
{
    // 20,000 sends, all echoed after them: all answered.
    AnswerTally tally;
    for (int i = 0; i < 20000; ++i)
        tally.sent(QString::number(i), i);
    for (int i = 0; i < 20000; ++i)
        QVERIFY2(tally.arrived(QString::number(i), 20000 + i), qPrintable(QString::number(i)));
    QCOMPARE(tally.answeredCount(), 20000);
    QCOMPARE(tally.copiesCount(), 0);
    QVERIFY2(tally.summary(QStringLiteral("x")).endsWith(QStringLiteral("Round trips are known for the last 1,024 sends")),
             qPrintable(tally.summary(QStringLiteral("x"))));
}

void tst_AnswerTally::summary_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("answered");
    QTest::addColumn<qint64>("roundTripNs");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("said");
    QTest::newRow("one text, none answered")
        << 1 << 0 << qint64(0) << QString()
        << "1 text sent to 192.0.2.2 port 4000; none answered yet. UDP confirms nothing: a peer that does not "
           "answer, or a firewall that drops, looks the same.";
    QTest::newRow("all answered, in ms") << 12 << 12 << qint64(1'420'000) << QString()
                                         << "12 texts sent to 192.0.2.2 port 4000; 12 answered, the last after 1.4 ms";
    QTest::newRow("at a millisecond") << 1 << 1 << qint64(1'000'000) << QString()
                                      << "1 text sent to 192.0.2.2 port 4000; 1 answered, the last after 1.0 ms";
    QTest::newRow("under a millisecond, in µs") << 3 << 1 << qint64(999'499) << QString()
                                                << "3 texts sent to 192.0.2.2 port 4000; 1 answered, the last after 999 \u00b5s";
    QTest::newRow("on the loopback") << 1 << 1 << qint64(42'000) << QString()
                                     << "1 text sent to 192.0.2.2 port 4000; 1 answered, the last after 42 \u00b5s";
    QTest::newRow("a broadcast, answered by a host") << 2 << 1 << qint64(2'000'000) << QStringLiteral("192.0.2.7")
                                                     << "2 texts sent to 192.0.2.2 port 4000; 1 answered, the last by "
                                                        "192.0.2.7, the last after 2.0 ms";
}

void tst_AnswerTally::summary()
{
    QFETCH(int, sent);
    QFETCH(int, answered);
    QFETCH(qint64, roundTripNs);
    QFETCH(QString, from);
    QFETCH(QString, said);
    AnswerTally tally;
    for (int i = 0; i < sent; ++i)
        tally.sent(QString::number(i), 0);
    for (int i = 0; i < answered; ++i)
        tally.arrived(QString::number(sent - answered + i), roundTripNs, from);
    QCOMPARE(tally.summary(QStringLiteral("192.0.2.2 port 4000")), said);
}

QTEST_GUILESS_MAIN(tst_AnswerTally)
#include "tst_answertally.moc"
