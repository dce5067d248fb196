// The program built for Windows, udp-peers.exe, run under Wine on a virtual
// X display with a window manager, worked by keys and clicks as a person
// would, with peers on this (Linux) machine's loopback.

#include "testsupport.h"
#include "udppeer.h"
#include "xkeyboard.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

namespace {

// The UDP ports that the program under Wine holds.
QList<quint16> programPorts()
{
    QList<quint16> ports;
    for (qint64 pid : processesRunning(QStringLiteral("udp-peers.exe")))
        ports += udpPortsOf(pid);
    return ports;
}

// Waits for the program to hold a port that `before` does not; 0 if it
// does not within 20 s.
quint16 newProgramPort(const QList<quint16> &before)
{
    quint16 found = 0;
    const bool bound = QTest::qWaitFor(
        [&] {
            for (quint16 port : programPorts()) {
                if (!before.contains(port))
                    found = port;
            }
            return found != 0;
        },
        20000);
    return bound ? found : 0;
}

QString clipboard()
{
    QProcess paste;
    paste.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    paste.waitForFinished(10000);
    return QString::fromUtf8(paste.readAllStandardOutput());
}

// The text of a message box, as its Ctrl+C copies it to the clipboard
// (Wine hands it to X's); empty if it did not within 10 s.
QString copiedText(const QString &box)
{
    xdotool({"mousemove", "--window", box, "5", "5", "click", "1"});
    if (!QTest::qWaitFor([&] { return focusedWindow() == box; }, 10000))
        return {};
    QString copied;
    const bool copiedReport = QTest::qWaitFor(
        [&] {
            xdotool({"key", "ctrl+c"});
            copied = clipboard();
            return copied.contains(u"Error");
        },
        10000);
    return copiedReport ? copied : QString();
}

} // namespace

class tst_EndToEndWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void serverShowsAndAnswersALinuxPeer();
    void portInUseIsReported();
    void serverWithoutAWindowAnswers_data();
    void serverWithoutAWindowAnswers();
    void consoleWaitsForTheServerProgram();

private:
    // In a window just opened (its focus on Send Text): Listen Port and To
    // Port typed, in the server window answers ticked, Start Listen.
    void startListening(Keyboard &window, quint16 listenPort, quint16 toPort, bool answers);

    QProcess m_windowManager;
    QProcess m_program;
};

void tst_EndToEndWine::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run this test under xvfb-run");
    // Wine's windows take the keyboard's focus from a window manager.
    m_windowManager.start(QStringLiteral("openbox"), {});
    QVERIFY(m_windowManager.waitForStarted());
    QVERIFY2(QTest::qWaitFor(
                 [] {
                     QProcess root;
                     root.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                     root.waitForFinished(10000);
                     return root.readAllStandardOutput().contains("window id");
                 },
                 20000),
             "the window manager did not start");
}

void tst_EndToEndWine::cleanupTestCase()
{
    m_windowManager.terminate();
    m_windowManager.waitForFinished();
}

void tst_EndToEndWine::init()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    m_program.setProcessEnvironment(environment);
    m_program.setProcessChannelMode(QProcess::ForwardedChannels);
    // The program unpacked from the zip, or one that UDP_PEERS_WINDOWS_PROGRAM
    // names (the one that the installer installed).
    const QString program = qEnvironmentVariable("UDP_PEERS_WINDOWS_PROGRAM", QStringLiteral(UDP_PEERS_WINDOWS_PROGRAM));
    m_program.start(QStringLiteral(UDP_PEERS_WINE), {program});
    QVERIFY(m_program.waitForStarted());
    // Wine's first start in a new prefix takes a while.
    QTRY_VERIFY2_WITH_TIMEOUT(!windowsNamed(QStringLiteral("Server")).isEmpty()
                                  && !windowsNamed(QStringLiteral("Client")).isEmpty(),
                              "awaited the windows Server and Client on the display", 120000);
    // They open apart, as the program places them, under a window manager.
    const QRect client = geometryOf(windowsNamed(QStringLiteral("Client")).front());
    const QRect server = geometryOf(windowsNamed(QStringLiteral("Server")).front());
    QVERIFY2(!client.isEmpty() && !server.isEmpty() && !client.intersects(server),
             qPrintable(QStringLiteral("client %1, server %2").arg(placeText(client), placeText(server))));
    // Where the test's clicks expect them.
    xdotool({"windowmove", "--sync", windowsNamed(QStringLiteral("Client")).front(), "20", "20"});
    xdotool({"windowmove", "--sync", windowsNamed(QStringLiteral("Server")).front(), "560", "20"});
}

void tst_EndToEndWine::cleanup()
{
    QVERIFY2(endProgram(m_program, 20000), "the program's windows are still shown");
}

void tst_EndToEndWine::startListening(Keyboard &window, quint16 listenPort, quint16 toPort, bool answers)
{
    window.clickToFocus();
    window.tabAndRetype(QString::number(listenPort)); // Listen Port
    window.tabAndRetype(QString::number(toPort));     // To Port
    window.key(QStringLiteral("Tab"), 100);           // To Ip
    if (answers) {
        window.key(QStringLiteral("Tab"), 100); // Auto Return Time String
        window.key(QStringLiteral("space"), 100);
    }
    window.key(QStringLiteral("Tab"), 100); // Start Listen
    window.key(QStringLiteral("space"), 100);
}

void tst_EndToEndWine::serverShowsAndAnswersALinuxPeer()
{
    LoopbackPeer peer;
    Keyboard server(QStringLiteral("Server"));
    QVERIFY(server.found());
    const int inkBefore = inkRows(server.id());
    const QList<quint16> before = programPorts();
    startListening(server, 0, peer.port(), true);
    const quint16 port = newProgramPort(before);
    QVERIFY2(port, "the server window holds no port after Start Listen");
    const QByteArray text = "from Linux, \xc3\xa9t\xc3\xa9";
    std::optional<Datagram> answer;
    // Start Listen has gone through once the first datagram is answered.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     peer.send(text, port);
                     answer = peer.receive(500);
                     return answer.has_value();
                 },
                 20000),
             "awaited an answer from the server window");
    QVERIFY2(isAnswerTo(answer, text), answer->bytes.constData());
    QCOMPARE(answer->fromPort, port);
    // The text shows in the Return area, and the status line under it.
    QTRY_VERIFY2_WITH_TIMEOUT(
        inkRows(server.id()) > inkBefore,
        qPrintable(
            QStringLiteral("awaited more rows of ink than %1 in the server window; %2").arg(inkBefore).arg(inkRows(server.id()))),
        10000);

    // The client window's edits reach a Linux peer as datagrams.
    Keyboard client(QStringLiteral("Client"));
    startListening(client, 0, peer.port(), false);
    client.key(QStringLiteral("Tab"), 100); // Send Text
    client.key(QStringLiteral("ctrl+a"), 100);
    client.type(QStringLiteral("A"), 100);
    std::optional<Datagram> sent;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     sent = peer.receive(500);
                     return sent && sent->bytes == "A";
                 },
                 10000),
             qPrintable(QStringLiteral("awaited the client window's datagram \"A\"; came: ")
                        + (sent ? QString::fromUtf8(sent->bytes.left(40)) : QStringLiteral("nothing"))));
}

void tst_EndToEndWine::portInUseIsReported()
{
    const LoopbackPeer holder(QHostAddress::AnyIPv4);
    Keyboard server(QStringLiteral("Server"));
    QVERIFY(server.found());
    server.clickToFocus();
    server.tabAndRetype(QString::number(holder.port()));                                // Listen Port
    server.key(QStringLiteral("Return"), 100);                                          // Start Listen
    QTRY_COMPARE_WITH_TIMEOUT(windowsNamed(QStringLiteral("Server")).size(), 2, 10000); // the window and its report
    QStringList shown = windowsNamed(QStringLiteral("Server"));
    shown.removeAll(server.id());
    QCOMPARE(shown.size(), 1);
    const QString report = copiedText(shown.front());
    // Winsock's number and name, with Windows' words for it.
    const QRegularExpression winsock(
        QStringLiteral("Error 10048 \\(WSAEADDRINUSE\\): [A-Z][^\\n]*[a-z)] \\(port %1\\)").arg(holder.port()));
    QVERIFY2(winsock.match(report).hasMatch(), qPrintable(report));
    server.key(QStringLiteral("Return"), 100); // closes the report
    QTRY_COMPARE_WITH_TIMEOUT(windowsNamed(QStringLiteral("Server")).size(), 1, 10000);
    QCOMPARE(m_program.state(), QProcess::Running);
}

namespace {

// The zip's programs: udp-peers.exe, and udp-peers-server.exe beside it.
QString zipProgram(const QString &name)
{
    const QString program = qEnvironmentVariable("UDP_PEERS_WINDOWS_PROGRAM", QStringLiteral(UDP_PEERS_WINDOWS_PROGRAM));
    return QFileInfo(program).dir().filePath(name);
}

} // namespace

void tst_EndToEndWine::serverWithoutAWindowAnswers_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("udp-peers.exe --server") << QStringLiteral("udp-peers.exe") << QStringList {QStringLiteral("--server")};
    QTest::newRow("udp-peers-server.exe") << QStringLiteral("udp-peers-server.exe") << QStringList();
}

void tst_EndToEndWine::serverWithoutAWindowAnswers()
{
    // The zip's server without a window, started from Linux through Wine
    // as from a console: it says where it listens, answers a Linux peer and
    // writes the arrival's line, with Windows' line end.
    QFETCH(QString, program);
    QFETCH(QStringList, options);
    QVERIFY2(endProgram(m_program, 20000), "the windows of init() are still shown");
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(UDP_PEERS_WINE),
                 QStringList {zipProgram(program)} + options + QStringList {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(server.waitForStarted());
    const auto stop = qScopeGuard([&] {
        server.kill();
        server.waitForFinished();
    });
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QByteArray said;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += server.readAllStandardError();
                     return listening.match(QString::fromLocal8Bit(said)).hasMatch();
                 },
                 60000),
             said.constData());
    const quint16 port = quint16(listening.match(QString::fromLocal8Bit(said)).captured(1).toUInt());
    LoopbackPeer peer;
    QVERIFY(peer.send("no window", port));
    QVERIFY(isAnswerTo(peer.receive(5000), "no window"));
    QVERIFY2(QTest::qWaitFor([&] { return server.canReadLine(); }, 10000), "awaited the server's line of the arrival");
    const QByteArray line = server.readLine();
    QVERIFY2(line.endsWith(" 9 bytes no window\r\n"), line.constData());
}

void tst_EndToEndWine::consoleWaitsForTheServerProgram()
{
    // udp-peers-server.exe is a console program: a Command Prompt waits for
    // it, so that what it prints comes before cmd returns.
    QVERIFY2(endProgram(m_program, 20000), "the windows of init() are still shown");
    QProcess cmd;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    cmd.setProcessEnvironment(environment);
    // Wine's drive Z: is the Linux root.
    const QString windowsPath = QStringLiteral("Z:")
        + QDir::toNativeSeparators(zipProgram(QStringLiteral("udp-peers-server.exe"))).replace(u'/', u'\\');
    cmd.start(QStringLiteral(UDP_PEERS_WINE),
              {QStringLiteral("cmd"), QStringLiteral("/c"), windowsPath, QStringLiteral("--help")});
    QVERIFY2(cmd.waitForFinished(60000), "cmd did not return");
    const QByteArray printed = cmd.readAllStandardOutput();
    QVERIFY2(printed.contains("Usage: udp-peers-server [options]") && printed.contains("README.txt"), printed.constData());
    QCOMPARE(cmd.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_EndToEndWine)
#include "tst_e2e_wine.moc"
