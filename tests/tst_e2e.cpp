// The real program on a real (virtual) X display, worked only with the
// keyboard, with peers to check what goes on the wire. Runs under xvfb-run;
// keystrokes go in through xdotool. In the two-host bed (tests/twohost-bed)
// it also answers a peer on the other host.

#include "netns.h"
#include "testsupport.h"
#include "udppeer.h"
#include "xkeyboard.h"

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QSize>
#include <QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// The icons a window gives the window manager (_NET_WM_ICON): their sizes,
// each only where some of its pixels are not transparent.
QList<QSize> iconSizesOf(const QString &window)
{
    QList<QSize> sizes;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return sizes;
    }
    const char name[] = "_NET_WM_ICON";
    xcb_intern_atom_reply_t *atom
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
    if (atom && atom->atom != XCB_NONE) {
        xcb_get_property_reply_t *property = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window.toUInt(), atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr);
        if (property && property->format == 32) {
            const auto *values = static_cast<const quint32 *>(xcb_get_property_value(property));
            const qsizetype count = xcb_get_property_value_length(property) / 4;
            for (qsizetype at = 0; at + 2 <= count;) {
                const quint32 width = values[at], height = values[at + 1];
                const qsizetype pixels = qsizetype(width) * height;
                if (pixels <= 0 || at + 2 + pixels > count)
                    break;
                const quint32 *first = values + at + 2;
                if (std::any_of(first, first + pixels, [](quint32 argb) { return (argb >> 24) != 0; }))
                    sizes << QSize(int(width), int(height));
                at += 2 + pixels;
            }
        }
        std::free(property);
    }
    std::free(atom);
    xcb_disconnect(connection);
    return sizes;
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void windowsTalkAndCloseOneByOne_data();
    void windowsTalkAndCloseOneByOne();
    void startListenErrorLeavesTheProgramRunning();
    void serverAnswersAConnectedPeerOnAnotherHost();
    void largerWindowShowsMoreLines();
    void windowsOpenApart();
    void windowsCarryTheProgramsIcon();
    void programEndsWhileALookupHangs();
    void programEndsAsLookupsAnswer_data();
    void keysGoOutDuringAFloodOfClusters();
    void sendOnEnterFromTheCommandLine();
    void helpAndVersionPrintAndEnd_data();
    void helpAndVersionPrintAndEnd();
    void programEndsAsLookupsAnswer();

private:
    // Listen Port 0, To Port given, in the server window answers ticked,
    // Start Listen: the port the window now holds.
    quint16 listenIn(const QString &caption, quint16 toPort);

    QProcess m_program;
    std::unique_ptr<LoopbackPeer> m_relay;
};

void tst_EndToEnd::init()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run this test under xvfb-run");
    // A function that failed before its cleanup ran leaves no program
    // behind for the next.
    QVERIFY2(endProgram(m_program, 10000), "the last function's windows are still shown");
    // Peers where the starting values point: the program must not send its
    // initial texts there (or anywhere).
    LoopbackPeer serverDefault(QHostAddress::LocalHost, 3001);
    LoopbackPeer clientDefault(QHostAddress::LocalHost, 2000);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_program.setProcessEnvironment(environment);
    // Where a test reads what the program says on stderr, it keeps it.
    m_program.setProcessChannelMode(QTest::currentTestFunction() == QLatin1String("programEndsAsLookupsAnswer")
                                        ? QProcess::ForwardedOutputChannel
                                        : QProcess::ForwardedChannels);
    QStringList options;
    if (QTest::currentTestFunction() == QLatin1String("sendOnEnterFromTheCommandLine"))
        options << QStringLiteral("--send-on-enter");
    m_program.start(QStringLiteral(UDP_PEERS_BINARY), options);
    QVERIFY(m_program.waitForStarted());
    m_relay = std::make_unique<LoopbackPeer>();
    const Keyboard client(QStringLiteral("Client"));
    QVERIFY(Keyboard(QStringLiteral("Server")).found() && client.found());
    // With no window manager the program gives the client window the
    // keyboard itself, once it is shown; a test that moved the focus
    // before that would type into the wrong window.
    QVERIFY2(QTest::qWaitFor([&] { return focusedWindow() == client.id(); }, 10000),
             "the client window did not get the keyboard at start");
    if (serverDefault.isBound() && clientDefault.isBound()) {
        QVERIFY(serverDefault.staysQuiet(300));
        QVERIFY(clientDefault.staysQuiet(10));
    } else {
        qWarning("port 3001 or 2000 is in use: initial sends not checked");
    }
}

void tst_EndToEnd::cleanup()
{
    m_relay.reset();
    // The next test must not meet this one's windows.
    QVERIFY2(endProgram(m_program, 10000), "the program's windows are still shown");
}

quint16 tst_EndToEnd::listenIn(const QString &caption, quint16 toPort)
{
    const QList<quint16> before = udpPortsOf(m_program.processId());
    Keyboard window(caption);
    if (!window.focus())
        return 0;
    window.tabAndRetype(QStringLiteral("0"));     // Listen Port
    window.tabAndRetype(QString::number(toPort)); // To Port
    window.key(QStringLiteral("Tab"));            // To Ip
    if (caption == QLatin1String("Server")) {
        window.key(QStringLiteral("Tab")); // Auto Return Time String
        window.key(QStringLiteral("space"));
    }
    window.key(QStringLiteral("Tab")); // Start Listen
    window.key(QStringLiteral("space"));
    return newUdpPort(m_program.processId(), before);
}

void tst_EndToEnd::sendOnEnterFromTheCommandLine()
{
    // Started with --send-on-enter, both windows compose first: the keys
    // of a command send nothing, and Enter sends the line once.
    const quint16 clientPort = listenIn(QStringLiteral("Client"), m_relay->port());
    QVERIFY(clientPort);
    Keyboard client(QStringLiteral("Client"));
    client.key(QStringLiteral("Tab")); // Send Text
    client.key(QStringLiteral("ctrl+a"));
    client.type(QStringLiteral("reboot"));
    client.key(QStringLiteral("Return"));
    const std::optional<Datagram> line = m_relay->receive();
    QVERIFY2(line, "Enter sent nothing");
    QCOMPARE(line->bytes, QByteArray("reboot"));
    QCOMPARE(line->fromPort, clientPort);
    QVERIFY(m_relay->staysQuiet(300));
}

void tst_EndToEnd::windowsTalkAndCloseOneByOne_data()
{
    QTest::addColumn<QString>("firstClosed");
    QTest::newRow("client first") << QStringLiteral("Client");
    QTest::newRow("server first") << QStringLiteral("Server");
}

void tst_EndToEnd::windowsTalkAndCloseOneByOne()
{
    QFETCH(QString, firstClosed);
    const quint16 serverPort = listenIn(QStringLiteral("Server"), m_relay->port());
    const quint16 clientPort = listenIn(QStringLiteral("Client"), m_relay->port());
    QVERIFY(serverPort && clientPort);

    // Every edit of Send Text reaches the server; each answer comes back.
    Keyboard client(QStringLiteral("Client"));
    client.key(QStringLiteral("Tab")); // Send Text
    client.key(QStringLiteral("ctrl+a"));
    client.type(QStringLiteral("hi"));
    for (const char *text : {"h", "hi"}) {
        const std::optional<Datagram> edit = m_relay->receive();
        QVERIFY(edit);
        QCOMPARE(edit->bytes, QByteArray(text));
        QCOMPARE(edit->fromPort, clientPort);
    }
    for (const char *text : {"h", "hi"}) {
        QVERIFY(m_relay->send(text, serverPort));
        const std::optional<Datagram> answer = m_relay->receive();
        QVERIFY2(isAnswerTo(answer, text), answer ? answer->bytes.constData() : "no answer");
        QCOMPARE(answer->fromPort, serverPort);
        QVERIFY(m_relay->send(answer->bytes, clientPort));
    }
    QVERIFY(m_relay->staysQuiet());

    // Closing one window leaves the other working.
    Keyboard closed(firstClosed);
    QVERIFY(closed.focus());
    closed.key(QStringLiteral("ctrl+w"));
    const quint16 closedPort = firstClosed == QLatin1String("Client") ? clientPort : serverPort;
    QTRY_VERIFY2_WITH_TIMEOUT(!udpPortsOf(m_program.processId()).contains(closedPort), // window and endpoint are gone
                              qPrintable(QStringLiteral("awaited the closed window's port %1 released").arg(closedPort)), 10000);
    QCOMPARE(m_program.state(), QProcess::Running);

    const QString other = firstClosed == QLatin1String("Client") ? QStringLiteral("Server") : QStringLiteral("Client");
    Keyboard left(other);
    if (other == QLatin1String("Server")) {
        QVERIFY(m_relay->send("alone", serverPort));
        QVERIFY(isAnswerTo(m_relay->receive(), "alone"));
    } else {
        QVERIFY(left.focus());
        left.type(QStringLiteral("!"));
        const std::optional<Datagram> edit = m_relay->receive();
        QVERIFY(edit);
        QCOMPARE(edit->bytes, QByteArray("hi!"));
    }

    // Closing the last window ends the program.
    QVERIFY(left.focus());
    left.key(QStringLiteral("ctrl+w"));
    QVERIFY2(m_program.waitForFinished(20000), "awaited the program's end once its last window closed");
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

void tst_EndToEnd::startListenErrorLeavesTheProgramRunning()
{
    // Start Listen on a port that a peer holds: the report shows, and once
    // it is closed the program goes on and answers.
    LoopbackPeer holder(QHostAddress::AnyIPv4);
    Keyboard server(QStringLiteral("Server"));
    QVERIFY(server.focus());
    server.tabAndRetype(QString::number(holder.port()));   // Listen Port
    server.tabAndRetype(QString::number(m_relay->port())); // To Port
    server.key(QStringLiteral("Tab"));
    server.key(QStringLiteral("Tab"));
    server.key(QStringLiteral("space")); // Auto Return Time String
    server.key(QStringLiteral("Tab"));
    server.key(QStringLiteral("space"));                                                // Start Listen
    QTRY_COMPARE_WITH_TIMEOUT(windowsNamed(QStringLiteral("Server")).size(), 2, 10000); // window and report
    server.key(QStringLiteral("Return"));                                               // closes the report
    QTRY_COMPARE_WITH_TIMEOUT(windowsNamed(QStringLiteral("Server")).size(), 1, 10000);
    QCOMPARE(m_program.state(), QProcess::Running);

    // Back in the window, the focus is on Start Listen: Shift+Tab four
    // times to Listen Port.
    QVERIFY(server.focus());
    for (int i = 0; i < 4; ++i)
        server.key(QStringLiteral("shift+Tab"));
    const QList<quint16> before = udpPortsOf(m_program.processId());
    server.key(QStringLiteral("ctrl+a"));
    server.type(QStringLiteral("0"));
    for (int i = 0; i < 4; ++i)
        server.key(QStringLiteral("Tab"));
    server.key(QStringLiteral("space")); // Start Listen again
    const quint16 port = newUdpPort(m_program.processId(), before);
    QVERIFY(port);
    QVERIFY(m_relay->send("after the error", port));
    QVERIFY(isAnswerTo(m_relay->receive(), "after the error"));
}

void tst_EndToEnd::serverAnswersAConnectedPeerOnAnotherHost()
{
    QSKIP_OUTSIDE_TWO_HOST_BED();
    const quint16 port = listenIn(QStringLiteral("Server"), 9);
    QVERIFY(port);
    // A connected client on host B, at host A's second address.
    const auto peer = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
    QVERIFY(onHostB([&] { return peer->connectTo(Bed::A2, port); }));
    QVERIFY(peer->send("from B"));
    const std::optional<Datagram> answer = peer->receive();
    QVERIFY2(isAnswerTo(answer, "from B"), answer ? answer->bytes.constData() : "no answer reached host B");
    QCOMPARE(answer->fromAddress, Bed::A2);
}

void tst_EndToEnd::largerWindowShowsMoreLines()
{
    // A 40-line text shows as far as the Return area reaches: made larger,
    // the window shows more of its lines.
    const quint16 clientPort = listenIn(QStringLiteral("Client"), m_relay->port());
    QVERIFY(clientPort);
    QByteArray lines;
    for (int i = 1; i <= 40; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    Keyboard client(QStringLiteral("Client"));
    const int empty = inkRows(client.id());
    QVERIFY2(empty > 0, "no picture of the window (ImageMagick's import)");
    QVERIFY(m_relay->send(lines, clientPort));
    int before = 0;
    QVERIFY2(QTest::qWaitFor([&] { return (before = inkRows(client.id())) > empty; }, 10000), "the text did not show");
    xdotool({"windowsize", "--sync", client.id(), "640", "700"});
    // The area grows by more than twice its height: the text rows with it.
    int after = 0;
    QVERIFY2(QTest::qWaitFor([&] { return (after = inkRows(client.id())) > 2 * before; }, 10000),
             qPrintable(QStringLiteral("%1 rows of text before, %2 after").arg(before).arg(after)));
}

void tst_EndToEnd::windowsOpenApart()
{
    // With no window manager to place them, the two windows open side by
    // side on the display, neither over the other.
    const QRect client = geometryOf(Keyboard(QStringLiteral("Client")).id());
    const QRect server = geometryOf(Keyboard(QStringLiteral("Server")).id());
    QVERIFY(!client.isEmpty() && !server.isEmpty());
    QVERIFY2(!client.intersects(server),
             qPrintable(QStringLiteral("client %1, server %2").arg(placeText(client), placeText(server))));
    QVERIFY(QRect(0, 0, 1280, 1024).contains(client.united(server))); // the display of xvfb-run's screen
}

void tst_EndToEnd::windowsCarryTheProgramsIcon()
{
    // Both windows give the window manager the program's icon, in each of
    // its sizes (once the client window is on screen).
    const QList<QSize> sizes {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    for (const QString &caption : {QStringLiteral("Client"), QStringLiteral("Server")}) {
        const QString window = Keyboard(caption).id();
        QTRY_VERIFY2(iconSizesOf(window) == sizes,
                     qPrintable(QStringLiteral("%1 window's icons: %2 of 6 sizes").arg(caption).arg(iconSizesOf(window).size())));
    }
}

void tst_EndToEnd::programEndsWhileALookupHangs()
{
    QSKIP_OUTSIDE_TWO_HOST_BED();
    SilentResolver resolver;
    QVERIFY(resolver.isListening());
    // To Ip a name that the resolver never answers, and an edit to send.
    Keyboard client(QStringLiteral("Client"));
    QVERIFY(client.focus());
    for (int i = 0; i < 3; ++i)
        client.key(QStringLiteral("Tab"));
    client.key(QStringLiteral("ctrl+a"));
    client.type(Bed::SlowName);
    client.key(QStringLiteral("Tab"));
    client.key(QStringLiteral("Tab")); // Send Text
    client.type(QStringLiteral("x"));
    QTRY_VERIFY2_WITH_TIMEOUT(resolver.queries() > 0, "awaited the lookup of the slow name at the bed's resolver", 5000);

    client.key(QStringLiteral("ctrl+w"));
    Keyboard server(QStringLiteral("Server"));
    QVERIFY(server.focus());
    QElapsedTimer clock;
    clock.start();
    server.key(QStringLiteral("ctrl+w"));
    QVERIFY2(m_program.waitForFinished(10000), "awaited the program's end once its last window closed");
    QVERIFY2(clock.elapsed() < 1500,
             qPrintable(QStringLiteral("the program ended %1 ms after its last window").arg(clock.elapsed())));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

void tst_EndToEnd::programEndsAsLookupsAnswer_data()
{
    // The lookups are answered all at once, at times from when the key
    // that closes the last window goes until after the program has ended.
    QTest::addColumn<int>("answerAfterMs"); // after that key
    for (int run = 0; run < 20; ++run)
        QTest::addRow("run %d, at %d ms", run + 1, run * 5) << run * 5;
}

void tst_EndToEnd::programEndsAsLookupsAnswer()
{
    // Names whose lookups are answered as the last window closes: the
    // program ends cleanly every time, and Qt has nothing to say of it.
    QSKIP_OUTSIDE_TWO_HOST_BED();
    QFETCH(int, answerAfterMs);
    SilentResolver resolver;
    QVERIFY(resolver.isListening());
    Keyboard client(QStringLiteral("Client"));
    QVERIFY(client.focus());
    client.key(QStringLiteral("Tab Tab Tab")); // To Ip
    const int names = 12;
    for (int i = 0; i < names; ++i) {
        client.key(QStringLiteral("ctrl+a"));
        client.type(QStringLiteral("end-%1.example").arg(i), 5);
        client.key(QStringLiteral("Tab Tab")); // Send Text
        client.type(QStringLiteral("x"));
        client.key(QStringLiteral("shift+Tab shift+Tab"));
    }
    QTRY_VERIFY2_WITH_TIMEOUT(
        resolver.names().size() >= 4,
        qPrintable(QStringLiteral("awaited lookups of 4 names at the bed's resolver; came: ") + resolver.names().join(u' ')),
        10000);

    Keyboard server(QStringLiteral("Server"));
    client.key(QStringLiteral("ctrl+w"));
    QVERIFY(server.focus());
    server.key(QStringLiteral("ctrl+w"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < answerAfterMs)
        ; // to the millisecond, without events
    while (clock.elapsed() < answerAfterMs + 1000 && m_program.state() != QProcess::NotRunning) {
        resolver.answerAll();
        QTest::qWait(1);
    }
    QVERIFY2(m_program.state() == QProcess::NotRunning || m_program.waitForFinished(10000),
             "awaited the program's end once its last window closed");
    const QString said = QString::fromLocal8Bit(m_program.readAllStandardError());
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
    QVERIFY2(!said.contains(u"QObject") && !said.contains(u"QThread") && !said.contains(u"nullptr"), qPrintable(said));
}

void tst_EndToEnd::keysGoOutDuringAFloodOfClusters()
{
    // Datagrams of one letter with tens of thousands of marks, a thousand a
    // second, into the client window: every key typed meanwhile goes out,
    // in order. (How soon: bench_keys.)
    const quint16 clientPort = listenIn(QStringLiteral("Client"), m_relay->port());
    QVERIFY(clientPort);
    Keyboard client(QStringLiteral("Client"));
    client.key(QStringLiteral("Tab ctrl+a")); // Send Text
    std::atomic<bool> flooding = true;
    std::atomic<int> sent = 0;
    std::thread flood([&] {
        const QByteArray cluster = (QStringLiteral("a") + QString(32000, QChar(0x0301))).toUtf8();
        UdpPeer sender(QStringLiteral("127.0.0.1"));
        while (flooding) {
            sender.sendTo(cluster, QStringLiteral("127.0.0.1"), clientPort);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (!QTest::qWaitFor([&] { return sent >= 200; }, 10000)) {
        flooding = false;
        flood.join();
        QFAIL("the flood did not start");
    }
    QByteArray typed;
    for (const char key : QByteArray("during")) {
        client.key(QString(QLatin1Char(key)), 0);
        typed += key;
        const std::optional<Datagram> edit = m_relay->receive();
        if (!edit || edit->bytes != typed) {
            flooding = false;
            flood.join();
            QFAIL(edit ? edit->bytes.constData() : "an edit did not go out during the flood");
        }
    }
    flooding = false;
    flood.join();
    QCOMPARE(m_program.state(), QProcess::Running);
}

void tst_EndToEnd::helpAndVersionPrintAndEnd_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("begins");
    QTest::newRow("--help") << QStringLiteral("--help") << QStringLiteral("Usage: ");
    QTest::newRow("-h") << QStringLiteral("-h") << QStringLiteral("Usage: ");
    QTest::newRow("--version") << QStringLiteral("--version") << QStringLiteral("udp-peers 1.");
    QTest::newRow("after a Qt option") << QStringLiteral("-reverse --version") << QStringLiteral("udp-peers 1.");
}

void tst_EndToEnd::helpAndVersionPrintAndEnd()
{
    // They print and end, also without a display; no window opens.
    QFETCH(QString, option);
    QFETCH(QString, begins);
    const int windowsBefore = int(windowsNamed(QStringLiteral("Client")).size());
    QProcess asked;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    asked.setProcessEnvironment(environment);
    asked.start(QStringLiteral(UDP_PEERS_BINARY), option.split(u' '));
    QVERIFY2(asked.waitForFinished(10000), qPrintable(QStringLiteral("awaited the program's end after ") + option));
    QCOMPARE(asked.exitCode(), 0);
    const QString printed = QString::fromLocal8Bit(asked.readAllStandardOutput());
    QVERIFY2(printed.startsWith(begins), qPrintable(printed));
    QCOMPARE(int(windowsNamed(QStringLiteral("Client")).size()), windowsBefore);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
