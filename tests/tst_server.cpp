// The server window's own behaviour: the status line and the automatic
// answer with the date and time.

#include "form2.h"
#include "localtimetext.h"
#include "returnarea.h"
#include "testclock.h"
#include "testsupport.h"
#include "udppeer.h"
#include "windowdriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QCheckBox>
#include <QLabel>
#include <QDateTime>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <optional>

namespace {

// The second at which an answer's date and time says it was made, read
// without the program's own formatting code: the tests run in the en_GB
// locale, whose short date and long time read "22/12/2026 13:14:57".
std::optional<qint64> answerSecond(const QByteArray &bytes, const QByteArray &text)
{
    static const QRegularExpression form(
        QStringLiteral("^Return Time: (\\d\\d)/(\\d\\d)/(\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d)\r\n(.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(bytes));
    if (!match.hasMatch() || match.captured(7) != QString::fromUtf8(text)) {
        qWarning("not an answer to \"%s\": %s", text.left(40).constData(), bytes.left(80).constData());
        return std::nullopt;
    }
    const auto part = [&](int i) { return match.captured(i).toInt(); };
    const QDateTime moment(QDate(part(3), part(2), part(1)), QTime(part(4), part(5), part(6)));
    if (!moment.isValid())
        return std::nullopt;
    return moment.toSecsSinceEpoch();
}

// An answer to text, made at a second in [from, now].
bool isAnswer(const QByteArray &bytes, const QByteArray &text, qint64 from)
{
    const std::optional<qint64> second = answerSecond(bytes, text);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (second && (*second < from || *second > now))
        qWarning("answer made at %lld, outside [%lld, %lld]", *second, from, now);
    return second && *second >= from && *second <= now;
}

} // namespace

class tst_Server : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusLine_data();
    void statusLine();
    void answers_data();
    void answers();
    void emptyArrivalIsAnswered();
    void failedAnswerIsShownUntilOneGoesOut();
    void clientCountsTheServerWindowsAnswers();
    void timeFormat_data();
    void timeFormat();

    void answerCarriesTheBytesThatCame_data();
    void answerCarriesTheBytesThatCame();
    void burstIsAnsweredInOrder();
    void hostilePeer();
    void answersAreNeverAnswered();
    void groupIsHeardAndAnsweredFromThisComputer();
    void answeringServicesAreNotAnswered_data();
    void answeringServicesAreNotAnswered();
};

void tst_Server::initTestCase()
{
    QCOMPARE(QLocale::system().name(), QStringLiteral("en_GB")); // set by the test's environment
}

void tst_Server::statusLine_data()
{
    QTest::addColumn<bool>("defaultPort");
    QTest::newRow("default port") << true;
    QTest::newRow("free port") << false;
}

void tst_Server::statusLine()
{
    QFETCH(bool, defaultPort);
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    if (defaultPort) {
        LoopbackPeer probe(QHostAddress::AnyIPv4, 3001);
        if (!probe.isBound())
            QSKIP("port 3001 is in use on this machine");
    } else {
        driver.retype("Text2", QStringLiteral("0"));
    }
    driver.press("Command1");
    driver.press("Check1");
    QVERIFY(!driver.errorBox());
    QCOMPARE(driver.area("Label4")->text(), QStringLiteral("Status"));

    // The ports as the peer sees them on the wire.
    LoopbackPeer peer;
    QVERIFY(peer.send("hello", defaultPort ? 3001 : driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came in time");
    if (defaultPort)
        QCOMPARE(answer->fromPort, quint16(3001));
    QCOMPARE(driver.returnText(), QStringLiteral("hello"));
    QCOMPARE(driver.area("Label4")->text(),
             QStringLiteral("Connected Local Port = %1 RemotePort = %2").arg(answer->fromPort).arg(peer.port()));

    // A second sender on the same host, on another port: the status line
    // and the answer follow it, and then the first one again.
    LoopbackPeer second;
    for (LoopbackPeer *sender : {&second, &peer}) {
        QVERIFY(sender->send("next", defaultPort ? 3001 : driver.localPort()));
        const std::optional<Datagram> next = sender->receive();
        QVERIFY(next);
        QCOMPARE(driver.area("Label4")->text(),
                 QStringLiteral("Connected Local Port = %1 RemotePort = %2").arg(next->fromPort).arg(sender->port()));
    }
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
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(toPort.port());
    if (ticked)
        driver.press("Check1");
    QCOMPARE(driver.window()->findChild<QCheckBox *>()->isChecked(), ticked);

    // A second apart, across the turn of a year: each answer tells the
    // time of its own request.
    TestClock clock(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)));
    const int count = 3;
    for (int i = 0; i < count; ++i) {
        const QDateTime at = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999 * (i % 2))).addSecs(i);
        clock.set(at);
        const QByteArray text = "request " + QByteArray::number(i);
        QVERIFY(sender.send(text, driver.localPort()));
        QTRY_COMPARE(driver.returnText(), QString::fromUtf8(text));
        if (ticked) {
            const std::optional<Datagram> answer = sender.receive();
            QVERIFY2(answer, "no answer came in time");
            QVERIFY2(answerSecond(answer->bytes, text) == at.toSecsSinceEpoch(),
                     qPrintable(
                         QStringLiteral("made at %1: %2").arg(at.toString(Qt::ISODateWithMs), QString::fromUtf8(answer->bytes))));
        }
    }
    QVERIFY(driver.area("Label4")->text().endsWith(QStringLiteral(" RemotePort = %1").arg(sender.port())));
    QVERIFY(sender.nothingWaiting()); // the arrival shows once its answer went out
    QVERIFY(toPort.nothingWaiting());
}

void tst_Server::emptyArrivalIsAnswered()
{
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    QVERIFY(peer.send(QByteArray(), driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came in time");
    QVERIFY(answer->bytes.endsWith("\r\n"));
    QVERIFY(isAnswer(answer->bytes, QByteArray(), QDateTime::currentSecsSinceEpoch() - 5));
    QCOMPARE(driver.returnText(), QString());
    QVERIFY(driver.area("Label4")->text().startsWith(QStringLiteral("Connected Local Port = ")));
}

void tst_Server::clientCountsTheServerWindowsAnswers()
{
    // The client window opens the server window, which answers with Auto
    // Return Time String ticked: Send Text counts the answers, each matched
    // to its text, with the last round trip.
    OPEN_WINDOW(client, QStringLiteral("Client"));
    QWidget *server = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->windowTitle() == QLatin1String("Server") && window->isVisible())
            server = window;
    }
    QVERIFY2(server, "the client window opened no server window");
    auto *listenPort = server->findChild<QLineEdit *>(QStringLiteral("Text2"));
    listenPort->setFocus();
    QTest::keySequence(listenPort, QKeySequence::SelectAll);
    QTest::keyClicks(listenPort, QStringLiteral("0"));
    for (const char *name : {"Check1", "Command1"}) { // tick it, and Start Listen
        auto *button = server->findChild<QAbstractButton *>(QString::fromLatin1(name));
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
    }
    const quint16 serverPort = quint16(listenPort->text().toUInt());
    QVERIFY2(serverPort != 0, qPrintable(listenPort->text()));
    client.listen(serverPort);
    client.pasteOver("Text1", QStringLiteral("one"));
    QTest::keyClicks(client.box("Text1"), QStringLiteral("s"));
    const QRegularExpression counted(
        QStringLiteral("\n2 texts sent to 127\\.0\\.0\\.1 port %1; 2 answered, the last after (\\d+ \u00b5s|\\d+\\.\\d ms)$")
            .arg(serverPort));
    QTRY_VERIFY2(counted.match(client.box("Text1")->toolTip()).hasMatch(), qPrintable(client.box("Text1")->toolTip()));
    QTRY_VERIFY2(client.returnText().endsWith(QStringLiteral("\r\nones")),
                 qPrintable(QStringLiteral("awaited the answer to \"ones\" in the client window; it shows: ")
                            + client.returnText().left(80)));
}

void tst_Server::failedAnswerIsShownUntilOneGoesOut()
{
    // The answer to 65,500 bytes does not fit a datagram: nothing goes out,
    // and the window says so beside the check box, in words and to assistive
    // tools, until the next answer goes out. The status line is as ever.
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    auto *check = driver.window()->findChild<QCheckBox *>(QStringLiteral("Check1"));
    QVERIFY(check);
    const QByteArray large(65500, 'L'); // fits a datagram; with the time line it does not
    QVERIFY(peer.send(large, driver.localPort()));
    QTRY_COMPARE(driver.returnText().size(), large.size());
    QVERIFY(peer.nothingWaiting());
    const QString said = check->accessibleDescription().section(u'\n', 0, 0);
    QVERIFY2(said.startsWith(QStringLiteral("The answer to 127.0.0.1 port %1 did not go out: Error %2")
                                 .arg(peer.port())
                                 .arg(EndpointError::systemNumber(EMSGSIZE))),
             qPrintable(said));
    QCOMPARE(check->toolTip(), said + u'\n' + check->accessibleDescription().section(u'\n', 1));
    QVERIFY2(check->toolTip().endsWith(QStringLiteral("\nWhile ticked, every arrival is answered, to its sender, with \"Return "
                                                      "Time: \", the date and time, and the text it carried")),
             qPrintable(check->toolTip()));
    QCOMPARE(driver.area("Label4")->text(),
             QStringLiteral("Connected Local Port = %1 RemotePort = %2").arg(driver.localPort()).arg(peer.port()));
    // The sign: the style's warning icon, right of the box on its row.
    auto *sign = driver.window()->findChild<QLabel *>(QStringLiteral("answerSign"));
    QVERIFY(sign);
    QVERIFY(sign->isVisible());
    QVERIFY2(!sign->pixmap().isNull(), "the sign shows no icon");
    QVERIFY(sign->geometry().left() > check->geometry().right());
    QVERIFY(sign->geometry().top() < check->geometry().bottom() && sign->geometry().bottom() > check->geometry().top());

    // The console program says it in the same words, from the same peer.
    QProcess console;
    console.start(QStringLiteral(UDP_PEERS_SERVER_BINARY), {QStringLiteral("--port"), QStringLiteral("0")});
    QByteArray told;
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     told += console.readAllStandardError();
                     return listening.match(QString::fromLocal8Bit(told)).hasMatch();
                 },
                 20000),
             told.constData());
    const quint16 consolePort = quint16(listening.match(QString::fromLocal8Bit(told)).captured(1).toUInt());
    QVERIFY(peer.send(large, consolePort));
    const QByteArray expected = "udp-peers-server: " + said.toLocal8Bit() + '\n';
    QVERIFY2(
        QTest::qWaitFor(
            [&] {
                told += console.readAllStandardError();
                return QByteArray(told).replace("\r\n", "\n").contains(expected); // a console's line ends on Windows
            },
            10000),
        qPrintable(
            QStringLiteral("awaited \"%1\"; it said: %2").arg(QString::fromLocal8Bit(expected), QString::fromLocal8Bit(told))));
    console.kill();
    console.waitForFinished();

    QVERIFY(peer.send("next", driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came in time");
    QVERIFY(answer->bytes.endsWith("\r\nnext"));
    QVERIFY(!sign->isVisible());
    // What the box does, again.
    QVERIFY2(check->accessibleDescription().startsWith(QStringLiteral("While ticked, every arrival is answered")),
             qPrintable(check->accessibleDescription()));
    QCOMPARE(check->toolTip(), check->accessibleDescription());
}

void tst_Server::timeFormat_data()
{
    // The answer's date and time in a few regional formats: the short date,
    // and the time with its seconds, never a time zone. Where the format
    // has changed between releases of the locale data, only its parts.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected"); // empty: the parts only
    QTest::newRow("C") << QStringLiteral("C") << QStringLiteral("22 Dec 2026 13:14:57");
    QTest::newRow("en_GB") << QStringLiteral("en_GB") << QStringLiteral("22/12/2026 13:14:57");
    QTest::newRow("de_DE") << QStringLiteral("de_DE") << QStringLiteral("22.12.26 13:14:57");
    QTest::newRow("fi_FI") << QStringLiteral("fi_FI") << QStringLiteral("22.12.2026 13.14.57");
    QTest::newRow("ja_JP") << QStringLiteral("ja_JP") << QStringLiteral("2026/12/22 13\u664214\u520657\u79d2");
    QTest::newRow("en_US") << QStringLiteral("en_US") << QString();
    QTest::newRow("fr_FR") << QStringLiteral("fr_FR") << QString();
    QTest::newRow("ar_EG") << QStringLiteral("ar_EG") << QString();
}

void tst_Server::timeFormat()
{
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    const QLocale regional(locale);
    const QDateTime moment(QDate(2026, 12, 22), QTime(13, 14, 57));
    const QString text = LocalTimeText::format(moment, regional);
    if (!expected.isEmpty())
        QCOMPARE(text, expected);
    // The day, the minutes and the seconds, in the locale's digits.
    for (const int part : {22, 14, 57})
        QVERIFY2(text.contains(regional.toString(part)), qPrintable(QStringLiteral("%1 in %2").arg(part).arg(text)));
    const QString zone = moment.timeZoneAbbreviation();
    QVERIFY2(zone.isEmpty() || !text.contains(zone), qPrintable(text));
}

void tst_Server::answerCarriesTheBytesThatCame_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("a NUL and bytes that are no UTF-8") << QByteArray("\x00\xff\xfe", 3);
    QTest::newRow("0xff, 21,800 times") << QByteArray(21800, '\xff');
    QTest::newRow("a cut sequence at the end") << QByteArray("end\xe2\x82");
    QTest::newRow("a cut sequence inside") << QByteArray("a\xf0\x9f\x98 b");
    QTest::newRow("an overlong form, a surrogate") << QByteArray("\xc0\xaf\xed\xa0\x80");
    QTest::newRow("valid UTF-8") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80");
}

void tst_Server::answerCarriesTheBytesThatCame()
{
    // The answer carries the datagram's bytes as they came, whatever the
    // Return area makes of them.
    QFETCH(QByteArray, sent);
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    const qint64 from = QDateTime::currentSecsSinceEpoch();
    QVERIFY(peer.send(sent, driver.localPort()));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came in time");
    const qsizetype head = answer->bytes.indexOf("\r\n") + 2;
    QVERIFY2(head > 1 && isAnswer(answer->bytes.left(head), QByteArray(), from), answer->bytes.left(40).constData());
    QCOMPARE(answer->bytes.mid(head).toHex(' '), sent.toHex(' '));
    QCOMPARE(driver.returnText(), QString::fromUtf8(sent));
}

void tst_Server::burstIsAnsweredInOrder()
{
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(peer.port());
    driver.press("Check1");
    const int burst = 2000;
    // Small datagrams take about 1 KiB of receive buffer each on loopback.
    const QString limit = systemBufferLimit(driver.endpoint()->receiveBufferSize(), burst * 1280);
    if (!limit.isEmpty())
        QSKIP(qPrintable(limit));
    for (int i = 0; i < burst; ++i)
        QVERIFY(peer.send("burst " + QByteArray::number(i), driver.localPort()));
    for (int i = 0; i < burst; ++i) {
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(answer, qPrintable(QStringLiteral("answer %1 missing").arg(i)));
        QVERIFY2(answer->bytes.endsWith("\r\nburst " + QByteArray::number(i)), answer->bytes);
    }
    QVERIFY(peer.nothingWaiting());
    QCOMPARE(driver.returnText(), QStringLiteral("burst %1").arg(burst - 1));
}

void tst_Server::hostilePeer()
{
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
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
        const qsizetype answerSize = timeLine + bytes.size();
        if (qAbs(answerSize - 65507) < 8)
            continue; // too near the limit to tell with a time text of another length
        if (answerSize < 65507) {
            const std::optional<Datagram> answer = peer.receive();
            QVERIFY2(answer, "no answer came in time");
            QCOMPARE(answer->bytes.size(), answerSize);
            QCOMPARE(answer->bytes.mid(timeLine), bytes); // exactly, UTF-8 or not
        } else {
            QVERIFY(peer.nothingWaiting());
        }
        QCOMPARE(arrivals, before + 1);
    }
    QCOMPARE(driver.returnText(), QString::fromUtf8(datagrams.back()));
    QCOMPARE(driver.paintedLines("l1").size(), 1); // shown as plain text, not as markup
}

void tst_Server::answersAreNeverAnswered()
{
    // Two server windows that answer, each To Port the other's: one datagram
    // to B is answered, to A, and A does not answer that answer. Without
    // that rule the two would answer each other without end, each answer
    // longer than the last.
    OPEN_WINDOW(a, QStringLiteral("Server"));
    OPEN_WINDOW(b, QStringLiteral("Server"));
    for (WindowDriver *driver : {&a, &b}) {
        driver->retype("Text2", QStringLiteral("0"));
        driver->press("Check1");
        driver->press("Command1");
        QVERIFY(!driver->errorBox());
    }
    a.sendTo(b.localPort());
    QStringList arrived; // as each window's Return area showed them
    for (WindowDriver *driver : {&a, &b})
        QObject::connect(driver->endpoint(), &DatagramEndpoint::DataArrival, driver->window(),
                         [&arrived, driver] { arrived << driver->returnText(); });

    a.retype("Text1", QStringLiteral("g")); // one datagram to B starts the exchange
    auto *check = a.window()->findChild<QCheckBox *>(QStringLiteral("Check1"));
    const QString refused = QStringLiteral("The answer to 127.0.0.1 port %1 did not go out: Error %2: Not answered: the "
                                           "datagram is an answer itself (it begins with \"Return Time: \")")
                                .arg(b.localPort())
                                .arg(EndpointError::NotAnsweredAnswer);
    QTRY_COMPARE(check->accessibleDescription().section(u'\n', 0, 0), refused);
    QCOMPARE(check->toolTip(), check->accessibleDescription());

    // A datagram sent after the exchange comes after anything it could
    // still bring: two arrivals, then this one.
    LoopbackPeer peer;
    QVERIFY(peer.send("after", a.localPort()));
    QVERIFY(isAnswerTo(peer.receive(), "after"));
    QCOMPARE(arrived.size(), 3);
    QCOMPARE(arrived.at(0), QStringLiteral("g"));
    QVERIFY2(arrived.at(1).startsWith(QStringLiteral("Return Time: ")) && arrived.at(1).endsWith(QStringLiteral("\r\ng")),
             qPrintable(arrived.at(1)));
    QCOMPARE(arrived.at(2), QStringLiteral("after"));
    QVERIFY(peer.nothingWaiting());
    // Its answer went out: the sign is gone.
    QVERIFY2(check->accessibleDescription().startsWith(QStringLiteral("While ticked, every arrival is answered")),
             qPrintable(check->accessibleDescription()));
}

void tst_Server::groupIsHeardAndAnsweredFromThisComputer()
{
    // Listen Port takes a group and a port: Start Listen joins it, Listen
    // Port shows it in bold and says where it listens, a datagram to the
    // group shows (the Return area's tooltip names the group) and is
    // answered to its sender, from this computer's own address. In the
    // network namespace of tst_server_multicast, where lo takes multicast.
    bool inTheNamespace = false;
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces())
        inTheNamespace |= link.name() == QLatin1String("mc0");
    if (!inTheNamespace)
        QSKIP("runs in the network namespace of tst_server_multicast, whose interfaces take multicast (unshare)");
    LoopbackPeer peer;
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    const quint16 port = portNobodyHolds();
    const QString listen = QStringLiteral("239.1.2.3:%1").arg(port);
    driver.retype("Text2", listen);
    driver.press("Check1");
    driver.press("Command1");
    QVERIFY(!driver.errorBox());
    QLineEdit *box = driver.box("Text2");
    QCOMPARE(box->text(), listen);
    QVERIFY(box->font().bold());
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Listening on group 239.1.2.3 port %1, joined on lo").arg(port)),
             qPrintable(box->toolTip()));
    QVERIFY(peer.sendTo("to the group", QStringLiteral("239.1.2.3"), port));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY(isAnswerTo(answer, "to the group"));
    QCOMPARE(answer->fromAddress, QStringLiteral("127.0.0.1"));
    QCOMPARE(driver.returnText(), QStringLiteral("to the group"));
    auto *area = qobject_cast<ReturnArea *>(driver.area("l1"));
    QVERIFY2(area->senderText().startsWith(QStringLiteral("From 127.0.0.1, port %1, to group 239.1.2.3\n").arg(peer.port())),
             qPrintable(area->senderText()));
    // Another text in the box: no longer in bold.
    driver.retype("Text2", QString::number(port));
    QVERIFY(!box->font().bold());
    // To Ip a group: Send Text says where its sends go.
    driver.retype("Text4", QStringLiteral("239.1.2.3"));
    QVERIFY2(driver.box("Text1")->toolTip().contains(QStringLiteral("To Ip is a multicast group: a send reaches the hosts")),
             qPrintable(driver.box("Text1")->toolTip()));
}

void tst_Server::answeringServicesAreNotAnswered_data()
{
    QTest::addColumn<int>("port");        // the sender's
    QTest::addColumn<QString>("service"); // empty: answered
    QTest::newRow("6, below echo") << 6 << QString();
    QTest::newRow("echo") << 7 << QStringLiteral("echo");
    QTest::newRow("8, above echo") << 8 << QString();
    QTest::newRow("daytime") << 13 << QStringLiteral("daytime");
    QTest::newRow("quote of the day") << 17 << QStringLiteral("quote of the day");
    QTest::newRow("chargen") << 19 << QStringLiteral("chargen");
    QTest::newRow("time") << 37 << QStringLiteral("time");
    QTest::newRow("38, above time") << 38 << QString();
    QTest::newRow("DNS") << 53 << QStringLiteral("DNS");
    QTest::newRow("NTP") << 123 << QStringLiteral("NTP");
}

void tst_Server::answeringServicesAreNotAnswered()
{
    // A service that answers every datagram, on its own port: a datagram
    // from there (forged, or the service's own answer) is shown and not
    // answered, or the two would answer each other without end. The ports
    // below 1024 need the network namespace that tst_server_answering_services
    // runs this in, where the test may bind them.
    QFETCH(int, port);
    QFETCH(QString, service);
    LoopbackPeer echo(QHostAddress::LocalHost, quint16(port));
    if (!echo.isBound())
        QSKIP("binding ports below 1024 needs the network namespace of tst_server_answering_services (unshare)");
    OPEN_WINDOW(driver, QStringLiteral("Server"));
    driver.listen(echo.port());
    driver.press("Check1");
    QVERIFY(echo.send("hello", driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("hello"));
    auto *check = driver.window()->findChild<QCheckBox *>(QStringLiteral("Check1"));
    if (service.isEmpty()) {
        QVERIFY(isAnswerTo(echo.receive(), "hello"));
        QVERIFY(check->accessibleDescription().startsWith(QStringLiteral("While ticked")));
        return;
    }
    QTRY_COMPARE(check->accessibleDescription().section(u'\n', 0, 0),
                 QStringLiteral("The answer to 127.0.0.1 port %1 did not go out: Error %2: Not answered: the datagram "
                                "came from port %1 of 127.0.0.1, the %3 service's, which answers every datagram")
                     .arg(port)
                     .arg(EndpointError::NotAnsweredServicePort)
                     .arg(service));
    // What came after the refusal is answered: nothing went to the service.
    LoopbackPeer peer;
    QVERIFY(peer.send("after", driver.localPort()));
    QVERIFY(isAnswerTo(peer.receive(), "after"));
    QVERIFY(echo.nothingWaiting());
}

QTEST_MAIN(tst_Server)
#include "tst_server.moc"
