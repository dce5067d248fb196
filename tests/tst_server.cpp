// The server window's own behaviour: the status line and the automatic
// answer with the date and time.

#include "form2.h"
#include "localtimetext.h"
#include "loopbackpeer.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>

namespace {

// Checks an answer's shape: "Return Time: ", the local date and time in the
// system locale's format at some second in [from, to], CR LF, the text.
bool isAnswer(const QByteArray &bytes, const QByteArray &text, qint64 from, qint64 to)
{
    const QString answer = QString::fromUtf8(bytes);
    const QString head = QStringLiteral("Return Time: ");
    const QString tail = QStringLiteral("\r\n") + QString::fromUtf8(text);
    if (!answer.startsWith(head) || !answer.endsWith(tail))
        return false;
    const QString moment = answer.mid(head.size(), answer.size() - head.size() - tail.size());
    for (qint64 second = from; second <= to; ++second) {
        if (moment == LocalTimeText::format(QDateTime::fromSecsSinceEpoch(second)))
            return true;
    }
    qWarning("unexpected date and time: %s", qPrintable(moment));
    return false;
}

} // namespace

class tst_Server : public QObject
{
    Q_OBJECT

private slots:
    void statusLine_data();
    void statusLine();
    void answers_data();
    void answers();
    void emptyArrivalIsAnswered();
    void answerTooLargeIsNotSent();
    void timeFormat_data();
    void timeFormat();

    void burstIsAnsweredInOrder();
    void hostilePeer();
    void answerLoopEndsByItself();
};

void tst_Server::statusLine_data()
{
    QTest::addColumn<QString>("listenPort");
    QTest::newRow("default port") << QString();
    QTest::newRow("free port") << QStringLiteral("0");
}

void tst_Server::statusLine()
{
    QFETCH(QString, listenPort);
    WindowDriver driver(QStringLiteral("Server"));
    if (listenPort.isEmpty()) {
        QCOMPARE(driver.box("Text2")->text(), QStringLiteral("3001"));
        LoopbackPeer probe(QHostAddress::AnyIPv4, 3001);
        if (!probe.isBound())
            QSKIP("port 3001 is in use on this machine");
    } else {
        driver.retype("Text2", listenPort);
    }
    driver.press("Command1");
    QVERIFY(!driver.errorBox());
    QCOMPARE(driver.label("Label4")->text(), QStringLiteral("Status"));

    LoopbackPeer peer;
    QVERIFY(peer.send("hello", driver.localPort()));
    QTRY_COMPARE(driver.label("l1")->text(), QStringLiteral("hello"));
    QCOMPARE(driver.label("Label4")->text(),
             QStringLiteral("Connected Local Port = %1 RemotePort = %2").arg(driver.localPort()).arg(peer.port()));
    if (listenPort.isEmpty())
        QVERIFY(driver.label("Label4")->text().startsWith(QStringLiteral("Connected Local Port = 3001 ")));
}

void tst_Server::answers_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::newRow("ticked") << true;
    QTest::newRow("unticked") << false;
}

void tst_Server::answers()
{
    QFETCH(bool, ticked);
    LoopbackPeer sender;
    LoopbackPeer toPort; // the window's To Port: answers go to the sender instead
    WindowDriver driver(QStringLiteral("Server"));
    driver.listen(toPort.port());
    if (ticked)
        driver.press("Check1");
    QCOMPARE(driver.window()->findChild<QCheckBox *>()->isChecked(), ticked);

    const qint64 from = QDateTime::currentSecsSinceEpoch();
    const int count = 20;
    for (int i = 0; i < count; ++i) {
        const QByteArray text = "request " + QByteArray::number(i);
        QVERIFY(sender.send(text, driver.localPort()));
        QTRY_COMPARE(driver.label("l1")->text(), QString::fromUtf8(text));
        if (ticked) {
            const std::optional<Datagram> answer = sender.receive();
            QVERIFY(answer);
            QVERIFY2(isAnswer(answer->bytes, text, from, QDateTime::currentSecsSinceEpoch()), answer->bytes);
        }
    }
    QVERIFY(driver.label("Label4")->text().endsWith(QStringLiteral(" RemotePort = %1").arg(sender.port())));
    QVERIFY(sender.staysQuiet());
    QVERIFY(toPort.staysQuiet(10));
}

void tst_Server::emptyArrivalIsAnswered()
{
    LoopbackPeer peer;
    WindowDriver driver(QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    QVERIFY(peer.send(QByteArray(), driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY(answer);
    QVERIFY(answer->bytes.endsWith("\r\n"));
    QVERIFY(isAnswer(answer->bytes, QByteArray(), QDateTime::currentSecsSinceEpoch() - 5,
                     QDateTime::currentSecsSinceEpoch()));
    QCOMPARE(driver.label("l1")->text(), QString());
    QVERIFY(driver.label("Label4")->text().startsWith(QStringLiteral("Connected Local Port = ")));
}

void tst_Server::answerTooLargeIsNotSent()
{
    LoopbackPeer peer;
    WindowDriver driver(QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    const QByteArray large(65500, 'L'); // fits a datagram; with the time line it does not
    QVERIFY(peer.send(large, driver.localPort()));
    QTRY_COMPARE(driver.label("l1")->text().size(), large.size());
    QVERIFY(peer.staysQuiet());
    QVERIFY(peer.send("next", driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY(answer);
    QVERIFY(answer->bytes.endsWith("\r\nnext"));
}

void tst_Server::timeFormat_data()
{
    QTest::addColumn<QString>("locale");
    for (const char *name : {"C", "en_US", "en_GB", "de_DE", "fr_FR", "ja_JP", "fi_FI", "ar_EG"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Server::timeFormat()
{
    QFETCH(QString, locale);
    const QLocale regional(locale);
    const QString format = LocalTimeText::timeFormatWithSeconds(regional);
    QVERIFY2(format.contains(QStringLiteral("ss")), qPrintable(format));
    const QDateTime moment(QDate(2026, 12, 22), QTime(13, 14, 57));
    const QString text = LocalTimeText::format(moment, regional);
    QVERIFY2(text.startsWith(regional.toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ')), qPrintable(text));
    QVERIFY2(text.contains(regional.toString(moment.time(), QStringLiteral("ss"))), qPrintable(text));
    QVERIFY2(!text.contains(moment.timeZoneAbbreviation()) || moment.timeZoneAbbreviation().isEmpty(),
             qPrintable(text));
}

void tst_Server::burstIsAnsweredInOrder()
{
    LoopbackPeer peer;
    WindowDriver driver(QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    const int burst = 2000;
    // Small datagrams take about 1 KiB of receive buffer each on loopback.
    if (driver.endpoint()->receiveBufferSize() < burst * 1280)
        QSKIP("the system grants too small a receive buffer (net.core.rmem_max)");
    for (int i = 0; i < burst; ++i)
        QVERIFY(peer.send("burst " + QByteArray::number(i), driver.localPort()));
    for (int i = 0; i < burst; ++i) {
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(answer, qPrintable(QStringLiteral("answer %1 missing").arg(i)));
        QVERIFY2(answer->bytes.endsWith("\r\nburst " + QByteArray::number(i)), answer->bytes);
    }
    QVERIFY(peer.staysQuiet());
    QCOMPARE(driver.label("l1")->text(), QStringLiteral("burst %1").arg(burst - 1));
}

void tst_Server::hostilePeer()
{
    LoopbackPeer peer;
    WindowDriver driver(QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    int arrivals = 0;
    QObject::connect(driver.endpoint(), &DatagramEndpoint::DataArrival, [&] { ++arrivals; });

    QRandomGenerator random(20261222);
    QList<QByteArray> datagrams = {QByteArray(), QByteArray("\0\0\0", 3), QByteArray(65507, '\xff'),
                                   QByteArray("line ").repeated(13000), QByteArray("\r\n").repeated(3000)};
    for (int i = 0; i < 40; ++i) {
        QByteArray bytes(random.bounded(i % 4 == 0 ? 65508 : 2000), Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(random.bounded(256));
        datagrams.push_back(bytes);
    }
    datagrams.push_back("<h1>big</h1><br><br><br><b>x</b>");

    const qsizetype timeLine = (QStringLiteral("Return Time: ") + LocalTimeText().now() + QStringLiteral("\r\n")).toUtf8().size();
    for (const QByteArray &bytes : datagrams) {
        const int before = arrivals;
        QVERIFY(peer.send(bytes, driver.localPort()));
        QTRY_COMPARE(arrivals, before + 1);
        const QByteArray echoed = QString::fromUtf8(bytes).toUtf8(); // invalid UTF-8 comes back replaced
        const qsizetype answerSize = timeLine + echoed.size();
        if (qAbs(answerSize - 65507) < 8)
            continue; // too near the limit to tell with a time text of another length
        if (answerSize < 65507) {
            const std::optional<Datagram> answer = peer.receive();
            QVERIFY(answer);
            QVERIFY(answer->bytes.endsWith("\r\n" + echoed));
            if (QString::fromUtf8(bytes).toUtf8() == bytes)
                QCOMPARE(answer->bytes.mid(answer->bytes.size() - bytes.size()), bytes); // valid UTF-8 exactly
        } else {
            QVERIFY(peer.staysQuiet(100));
        }
        QCOMPARE(arrivals, before + 1);
    }
    QCOMPARE(driver.label("l1")->text(), QString::fromUtf8(datagrams.back()));
    QCOMPARE(shownLines(driver.label("l1")), 1); // shown as plain text, not as markup
}

void tst_Server::answerLoopEndsByItself()
{
    const quint16 portA = freeUdpPort();
    const quint16 portB = freeUdpPort();
    WindowDriver a(QStringLiteral("Server"));
    WindowDriver b(QStringLiteral("Server"));
    for (auto [driver, own, other] : {std::tuple{&a, portA, portB}, std::tuple{&b, portB, portA}}) {
        driver->retype("Text2", QString::number(own));
        driver->retype("Text3", QString::number(other));
        driver->press("Check1");
        driver->press("Command1");
        QVERIFY(!driver->errorBox());
    }
    int arrivals = 0;
    for (WindowDriver *driver : {&a, &b})
        QObject::connect(driver->endpoint(), &DatagramEndpoint::DataArrival, [&] { ++arrivals; });

    a.retype("Text1", QStringLiteral("g")); // one datagram to B starts the exchange
    int seen = -1;
    QElapsedTimer clock;
    clock.start();
    while (seen != arrivals && clock.elapsed() < 60000) {
        seen = arrivals;
        QTest::qWait(500);
    }
    QCOMPARE(seen, arrivals); // it ended
    QVERIFY2(arrivals > 1000, qPrintable(QString::number(arrivals)));
    QVERIFY(a.label("l1")->text().size() + b.label("l1")->text().size() > 65000);

    // Both windows work afterwards.
    LoopbackPeer peer;
    for (WindowDriver *driver : {&a, &b}) {
        QVERIFY(peer.send("after", driver->localPort()));
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY(answer);
        QVERIFY(answer->bytes.endsWith("\r\nafter"));
    }
}

QTEST_MAIN(tst_Server)
#include "tst_server.moc"
