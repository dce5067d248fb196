// The real program on a real (virtual) X display, worked only with the
// keyboard, with peers on loopback to check what goes on the wire.
// Runs under xvfb-run; keystrokes go in through xdotool.

#include "loopbackpeer.h"

#include <QProcess>
#include <QTest>

#include <cerrno>

namespace {

QString xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(20000))
        qWarning("xdotool %s did not finish", qPrintable(arguments.join(u' ')));
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// Keys and typed text for one window, as a person at the keyboard gives them.
class Keyboard
{
public:
    explicit Keyboard(const QString &caption)
    {
        const QStringList found = xdotool({"search", "--sync", "--onlyvisible", "--name",
                                           QStringLiteral("^%1$").arg(caption)})
                                      .split(u'\n', Qt::SkipEmptyParts);
        if (!found.isEmpty())
            m_window = found.front();
    }
    bool found() const { return !m_window.isEmpty(); }
    void focus() { xdotool({"windowfocus", "--sync", m_window}); QTest::qWait(100); }
    void key(const QString &keys) { xdotool({"key", "--delay", "30", keys}); }
    void type(const QString &text) { xdotool({"type", "--delay", "30", text}); }
    // Tab to the next box and type over its text.
    void tabAndRetype(const QString &text)
    {
        key(QStringLiteral("Tab"));
        key(QStringLiteral("ctrl+a"));
        type(text);
    }

private:
    QString m_window;
};

bool portIsHeld(quint16 port)
{
    LoopbackPeer probe(QHostAddress::AnyIPv4, port);
    return !probe.isBound() && probe.bindError() == EADDRINUSE;
}

bool isAnswerTo(const std::optional<Datagram> &answer, const QByteArray &text)
{
    return answer && answer->bytes.startsWith("Return Time: ") && answer->bytes.endsWith("\r\n" + text);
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

private:
    // Server: listen on serverPort, answers ticked. Client: listen on
    // clientPort and send to the relay.
    void setUpWindows();

    QProcess m_program;
    quint16 m_clientPort = 0;
    quint16 m_serverPort = 0;
    std::unique_ptr<LoopbackPeer> m_relay;
};

void tst_EndToEnd::init()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run this test under xvfb-run");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_program.setProcessEnvironment(environment);
    m_program.setProcessChannelMode(QProcess::ForwardedChannels);
    m_program.start(QStringLiteral(UDP_PEERS_BINARY), {});
    QVERIFY(m_program.waitForStarted());
    m_relay = std::make_unique<LoopbackPeer>();
    m_clientPort = freeUdpPort();
    m_serverPort = freeUdpPort();
}

void tst_EndToEnd::cleanup()
{
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        m_program.waitForFinished();
    }
    m_relay.reset();
}

void tst_EndToEnd::setUpWindows()
{
    Keyboard server(QStringLiteral("Server"));
    Keyboard client(QStringLiteral("Client"));
    QVERIFY(server.found() && client.found());

    server.focus();
    server.tabAndRetype(QString::number(m_serverPort));   // Listen Port
    server.tabAndRetype(QString::number(m_relay->port())); // To Port
    server.key(QStringLiteral("Tab"));                     // To Ip
    server.key(QStringLiteral("Tab"));                     // Auto Return Time String
    server.key(QStringLiteral("space"));
    server.key(QStringLiteral("Tab"));                     // Start Listen
    server.key(QStringLiteral("space"));

    client.focus();
    client.tabAndRetype(QString::number(m_clientPort));   // Listen Port
    client.tabAndRetype(QString::number(m_relay->port())); // To Port
    client.key(QStringLiteral("Tab"));                     // To Ip
    client.key(QStringLiteral("Tab"));                     // Start Listen
    client.key(QStringLiteral("space"));
    QTRY_VERIFY(portIsHeld(m_serverPort));
    QTRY_VERIFY(portIsHeld(m_clientPort));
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
    setUpWindows();
    if (QTest::currentTestFailed())
        return;

    // Every edit of Send Text reaches the server; each answer comes back.
    Keyboard client(QStringLiteral("Client"));
    client.key(QStringLiteral("Tab"));   // Send Text
    client.key(QStringLiteral("ctrl+a"));
    client.type(QStringLiteral("hi"));
    for (const char *text : {"h", "hi"}) {
        const std::optional<Datagram> edit = m_relay->receive();
        QVERIFY(edit);
        QCOMPARE(edit->bytes, QByteArray(text));
        QCOMPARE(edit->fromPort, m_clientPort);
    }
    for (const char *text : {"h", "hi"}) {
        QVERIFY(m_relay->send(text, m_serverPort));
        const std::optional<Datagram> answer = m_relay->receive();
        QVERIFY2(isAnswerTo(answer, text), answer ? answer->bytes.constData() : "no answer");
        QCOMPARE(answer->fromPort, m_serverPort);
        QVERIFY(m_relay->send(answer->bytes, m_clientPort));
    }
    QVERIFY(m_relay->staysQuiet());

    // Closing one window leaves the other working.
    Keyboard closed(firstClosed);
    closed.focus();
    closed.key(QStringLiteral("ctrl+w"));
    const quint16 closedPort = firstClosed == QLatin1String("Client") ? m_clientPort : m_serverPort;
    QTRY_VERIFY_WITH_TIMEOUT(!portIsHeld(closedPort), 10000); // window and endpoint are gone
    QCOMPARE(m_program.state(), QProcess::Running);

    const QString other = firstClosed == QLatin1String("Client") ? QStringLiteral("Server") : QStringLiteral("Client");
    Keyboard left(other);
    if (other == QLatin1String("Server")) {
        QVERIFY(m_relay->send("alone", m_serverPort));
        QVERIFY(isAnswerTo(m_relay->receive(), "alone"));
    } else {
        left.focus();
        left.type(QStringLiteral("!"));
        const std::optional<Datagram> edit = m_relay->receive();
        QVERIFY(edit);
        QCOMPARE(edit->bytes, QByteArray("hi!"));
    }

    // Closing the last window ends the program.
    left.focus();
    left.key(QStringLiteral("ctrl+w"));
    QVERIFY(m_program.waitForFinished(20000));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
