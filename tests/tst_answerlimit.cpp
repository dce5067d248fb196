// The server program's limit of answers per source and second: which
// arrivals are answered, which are refused, and which refusals are told.

#include "answerlimit.h"

#include <QHostAddress>
#include <QTest>

namespace {

struct Arrival {
    const char *source;
    qint64 ms;
    AnswerLimit::Verdict verdict;
};
using Arrivals = QList<Arrival>;

NetAddress address(const char *text)
{
    return NetAddress::fromHostAddress(QHostAddress(QString::fromLatin1(text)), 5000);
}

const char *name(AnswerLimit::Verdict verdict)
{
    switch (verdict) {
    case AnswerLimit::Verdict::Answer:
        return "answer";
    case AnswerLimit::Verdict::Refuse:
        return "refuse";
    case AnswerLimit::Verdict::RefuseAndTell:
        return "refuse and tell";
    }
    return "?";
}

} // namespace

Q_DECLARE_METATYPE(Arrivals)

class tst_AnswerLimit : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void sourcesPastTheTableShareOneCount();
    void sourceText_data();
    void sourceText();
};

void tst_AnswerLimit::verdicts_data()
{
    using V = AnswerLimit::Verdict;
    QTest::addColumn<int>("perSecond");
    QTest::addColumn<Arrivals>("arrivals");
    const char *a = "192.0.2.1";
    const char *b = "192.0.2.2";
    QTest::newRow("at the limit, then one past")
        << 3
        << Arrivals {{a, 0, V::Answer}, {a, 10, V::Answer}, {a, 999, V::Answer}, {a, 999, V::RefuseAndTell}, {a, 999, V::Refuse}};
    QTest::newRow("the next second answers again")
        << 1 << Arrivals {{a, 5000, V::Answer}, {a, 5999, V::RefuseAndTell}, {a, 6000, V::Answer}, {a, 6001, V::Refuse}};
    QTest::newRow("told once a minute") << 1 << Arrivals {{a, 0, V::Answer},      {a, 1, V::RefuseAndTell},
                                                          {a, 59'000, V::Answer}, {a, 59'999, V::Refuse},
                                                          {a, 60'000, V::Answer}, {a, 60'001, V::RefuseAndTell}};
    QTest::newRow("two sources counted apart")
        << 1 << Arrivals {{a, 0, V::Answer}, {b, 0, V::Answer}, {a, 1, V::RefuseAndTell}, {b, 1, V::RefuseAndTell}};
    QTest::newRow("one IPv6 /64 is one source") << 2
                                                << Arrivals {{"2001:db8:1:2::1", 0, V::Answer},
                                                             {"2001:db8:1:2:ffff:ffff:ffff:ffff", 0, V::Answer},
                                                             {"2001:db8:1:2::3", 0, V::RefuseAndTell},
                                                             {"2001:db8:1:3::1", 0, V::Answer}};
    QTest::newRow("IPv4 and an IPv6 of the same bits apart")
        << 1 << Arrivals {{"0.0.0.1", 0, V::Answer}, {"::1", 0, V::Answer}, {"0.0.0.1", 0, V::RefuseAndTell}};
    QTest::newRow("an IPv4-mapped sender is its IPv4 address")
        << 1 << Arrivals {{"::ffff:192.0.2.1", 0, V::Answer}, {a, 0, V::RefuseAndTell}};
}

void tst_AnswerLimit::verdicts()
{
    QFETCH(int, perSecond);
    QFETCH(Arrivals, arrivals);
    AnswerLimit limit(perSecond);
    for (qsizetype i = 0; i < arrivals.size(); ++i) {
        const Arrival &arrival = arrivals.at(i);
        const AnswerLimit::Verdict verdict = limit.take(address(arrival.source), arrival.ms);
        QVERIFY2(verdict == arrival.verdict,
                 qPrintable(QStringLiteral("arrival %1, from %2 at %3 ms: %4, not %5")
                                .arg(i + 1)
                                .arg(QLatin1String(arrival.source))
                                .arg(arrival.ms)
                                .arg(QLatin1String(name(verdict)), QLatin1String(name(arrival.verdict)))));
    }
}

void tst_AnswerLimit::sourcesPastTheTableShareOneCount()
{
    // A flood of forged sources fills the table; the sources past it count
    // as one, so that memory stays bounded and the flood is still limited.
    AnswerLimit limit(2);
    const auto source = [](quint32 i) { return NetAddress::fromHostAddress(QHostAddress(0x0a000000U + i), 5000); };
    for (quint32 i = 0; i < AnswerLimit::MaxSources; ++i)
        QVERIFY(limit.take(source(i), 0) == AnswerLimit::Verdict::Answer);
    const quint32 past = AnswerLimit::MaxSources;
    QVERIFY(limit.take(source(past), 0) == AnswerLimit::Verdict::Answer);
    QVERIFY(limit.take(source(past + 1), 0) == AnswerLimit::Verdict::Answer);
    QVERIFY(limit.take(source(past + 2), 0) == AnswerLimit::Verdict::RefuseAndTell);
    // The last source within the table keeps its own count.
    QVERIFY(limit.take(source(past - 1), 0) == AnswerLimit::Verdict::Answer);
    // A second later the sources of the flood that are quiet make room.
    QVERIFY(limit.take(source(past + 2), 1000) == AnswerLimit::Verdict::Answer);
    QVERIFY(limit.take(source(past + 2), 1000) == AnswerLimit::Verdict::Answer);
    QVERIFY(limit.take(source(past + 2), 1000) == AnswerLimit::Verdict::RefuseAndTell);
    QVERIFY(limit.take(source(past + 3), 1000) == AnswerLimit::Verdict::Answer);
}

void tst_AnswerLimit::sourceText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("text");
    QTest::newRow("IPv4") << "192.0.2.7"
                          << "192.0.2.7";
    QTest::newRow("IPv6: its /64") << "2001:db8:1:2:3:4:5:6"
                                   << "2001:db8:1:2::/64";
    QTest::newRow("link-local") << "fe80::1%1"
                                << "fe80::/64";
}

void tst_AnswerLimit::sourceText()
{
    QFETCH(QString, address);
    QFETCH(QString, text);
    QCOMPARE(AnswerLimit::sourceText(NetAddress::fromHostAddress(QHostAddress(address), 5000)), text);
}

QTEST_GUILESS_MAIN(tst_AnswerLimit)
#include "tst_answerlimit.moc"
