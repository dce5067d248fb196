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
    void keepsTheLastSendsOnly();
    void summary_data();
    void summary();
};

void tst_AnswerTally::arrivalAnswersTheTextItCarries_data()
{
    // Texts sent at 1, 2 and 3 ms (nanoseconds below); then the arrivals,
    // at 10 ms; the round trip of each (-1: it answers none).
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("arrived");
    QTest::addColumn<QList<qint64>>("roundTrips");
    const QStringList abc {QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("abc")};
    QTest::newRow("an echo of each, in order") << abc << abc << QList<qint64> {9'000'000, 8'000'000, 7'000'000};
    QTest::newRow("an echo of an older text") << abc << QStringList {QStringLiteral("a")} << QList<qint64> {9'000'000};
    QTest::newRow("a server's answer") << abc << QStringList {QStringLiteral("Return Time: 25/12/2026 17:05:24\r\nab")}
                                       << QList<qint64> {8'000'000};
    QTest::newRow("another arrival answers the latest text not yet answered")
        << abc << QStringList {QStringLiteral("abc"), QStringLiteral("hello"), QStringLiteral("hello")}
        << QList<qint64> {7'000'000, 8'000'000, 9'000'000};
    QTest::newRow("each text is answered once")
        << abc << QStringList {QStringLiteral("abc"), QStringLiteral("abc")} << QList<qint64> {7'000'000, 8'000'000};
    QTest::newRow("nothing left to answer") << QStringList {QStringLiteral("a")}
                                            << QStringList {QStringLiteral("a"), QStringLiteral("a")}
                                            << QList<qint64> {9'000'000, -1};
    QTest::newRow("a sent text that looks like an answer, echoed")
        << QStringList {QStringLiteral("Return Time: x\r\ny"), QStringLiteral("z")}
        << QStringList {QStringLiteral("Return Time: x\r\ny")} << QList<qint64> {9'000'000};
}

void tst_AnswerTally::arrivalAnswersTheTextItCarries()
{
    QFETCH(QStringList, sent);
    QFETCH(QStringList, arrived);
    QFETCH(QList<qint64>, roundTrips);
    AnswerTally tally;
    for (qsizetype i = 0; i < sent.size(); ++i)
        tally.sent(sent[i], (i + 1) * 1'000'000);
    qint64 answered = 0;
    for (qsizetype i = 0; i < arrived.size(); ++i) {
        const std::optional<qint64> roundTrip = tally.arrived(arrived[i], 10'000'000);
        QCOMPARE(roundTrip.value_or(-1), roundTrips[i]);
        answered += roundTrip.has_value();
    }
    QCOMPARE(tally.sentCount(), sent.size());
    QCOMPARE(tally.answeredCount(), answered);
}

void tst_AnswerTally::keepsTheLastSendsOnly()
{
    // A flood of sends keeps the last MaxKept: an echo of an older one
    // answers the latest text instead, and all of them are counted.
    AnswerTally tally;
    const qsizetype sends = AnswerTally::MaxKept + 100;
    for (qsizetype i = 0; i < sends; ++i)
        tally.sent(QString::number(i), i);
    QCOMPARE(tally.sentCount(), sends);
    QCOMPARE(tally.arrived(QStringLiteral("5"), sends), 1);          // forgotten: the latest
    QCOMPARE(tally.arrived(QString::number(sends - 10), sends), 10); // kept: its own
    tally.reset();
    QCOMPARE(tally.sentCount(), 0);
    QCOMPARE(tally.arrived(QStringLiteral("1"), sends), std::nullopt);
}

void tst_AnswerTally::summary_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("answered");
    QTest::addColumn<QString>("said");
    const QString to = QStringLiteral("192.0.2.2 port 4000");
    QTest::newRow("one text, none answered")
        << 1 << 0
        << "1 text sent to 192.0.2.2 port 4000; none answered yet. UDP confirms nothing: a peer that does not "
           "answer, or a firewall that drops, looks the same.";
    QTest::newRow("all answered") << 12 << 12 << "12 texts sent to 192.0.2.2 port 4000; 12 answered, the last after 0.4 ms";
    QTest::newRow("some answered") << 3 << 1 << "3 texts sent to 192.0.2.2 port 4000; 1 answered, the last after 0.4 ms";
}

void tst_AnswerTally::summary()
{
    QFETCH(int, sent);
    QFETCH(int, answered);
    QFETCH(QString, said);
    AnswerTally tally;
    for (int i = 0; i < sent; ++i)
        tally.sent(QString::number(i), 0);
    for (int i = 0; i < answered; ++i)
        tally.arrived(QString::number(sent - answered + i), 420'000);
    QCOMPARE(tally.summary(QStringLiteral("192.0.2.2 port 4000")), said);
}

QTEST_GUILESS_MAIN(tst_AnswerTally)
#include "tst_answertally.moc"
