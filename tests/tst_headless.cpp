// The server without a window, as udp-peers --server and as the console
// program udp-peers-server: started as a person starts it from a shell with
// no display, answered and watched by a peer on the loopback, its output
// read slowly or not at all, ended by a signal.

#include "endpointerror.h"
#ifdef Q_OS_LINUX
#include "forgeddatagram.h"
#endif
#include "testsupport.h"
#include "udppeer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <csignal>

namespace {

// The lines that the output's lines say were dropped ("… 1,234 lines dropped"),
// or, at the end, not written ("… 12 lines not written"), in all.
int linesToldOf(const QByteArray &said, const QString &what)
{
    const QRegularExpression told(QStringLiteral("\u2026 ([\\d,]+) lines %1: ").arg(what));
    int lines = 0;
    for (const QRegularExpressionMatch &match : told.globalMatch(QString::fromUtf8(said)))
        lines += match.captured(1).remove(u',').toInt();
    return lines;
}

} // namespace

class tst_Headless : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data(); // every test runs with both programs
    void cleanup();
    void answersAndShowsEachArrival_data();
    void answersAndShowsEachArrival();
    void noAnswers();
    void defaultPortIs3001();
    void signalEndsIt_data();
    void signalEndsIt();
    void portInUseEndsWithTheReport();
    void addressNotOfThisComputerEndsWithTheReport();
    void receiveFailureEndsItWithTheReport();
    void badCommandLineEndsWithStatus2_data();
    void badCommandLineEndsWithStatus2();
    void listensWhereItIsTold_data();
    void listensWhereItIsTold();
    void everyLineInOrder();
    void unreadOutputHoldsNoAnswer();
    void fullDeviceIsReportedOnce();
    void readerThatGoesEndsIt();
    void unreadStandardErrorHoldsNoAnswer();
    void nonBlockingOutputsAreWaitedFor();
    void linesNotWrittenAtTheEndAreCounted();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void offsetWithSecondsIsWrittenInUtc();
    void limitEndsALoopWithAnotherService();
    void twoServersAnswerOnceInAll();

private:
    // The program of the row, its name and the options that make it the server.
    static QString program();
    static QString name();
    static QStringList serverOptions();
    // Starts the server with these options and no display, and these
    // variables beside the caller's: the port it says it listens on, or 0.
    quint16 start(const QStringList &options, const QStringList &variables = {});
    // The next line of its standard output, without its line end; empty if
    // none came in time, or it did not end as lines end on the system.
    QByteArray nextLine();
    // Starts the server on a free port behind `sh -c`, whose `redirections`
    // ("2>&1 >/dev/null") lead its outputs: the port once it answers, or 0.
    quint16 startBehindShell(const QString &redirections, const QStringList &options = {}, const QString &wrapper = QString());
    // The server's standard output to `reader`, which reads nothing until
    // the file `go` is there (POSIX).
    void readOnlyAfter(QProcess &reader, const QString &go);
    // SIGTERM, and the server ends at once with status 0 (POSIX).
    bool endsAtSigterm();

    QProcess m_server;
    QByteArray m_said; // on its standard error, as far as start() read
};

quint16 tst_Headless::start(const QStringList &options, const QStringList &variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &variable : variables)
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    for (const char *display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(display));
    environment.insert(QStringLiteral("LC_ALL"),
                       QStringLiteral("en_GB.UTF-8")); // the answers' date and time as dd/MM/yyyy HH:mm:ss
    m_server.setProcessEnvironment(environment);
    m_server.start(program(), serverOptions() + options);
    if (!m_server.waitForStarted())
        return 0;
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    m_said.clear();
    const bool started = QTest::qWaitFor(
        [&] {
            m_said += m_server.readAllStandardError();
            return listening.match(QString::fromLocal8Bit(m_said)).hasMatch() || m_server.state() == QProcess::NotRunning;
        },
        20000);
    m_said += m_server.readAllStandardError();
    const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(m_said));
    if (!started || !match.hasMatch())
        return 0;
    return quint16(match.captured(1).toUInt());
}

QByteArray tst_Headless::nextLine()
{
    if (!m_server.canReadLine() && !QTest::qWaitFor([&] { return m_server.canReadLine(); }, 5000))
        return {};
        // Each system's line end: on Windows CR LF.
#ifdef Q_OS_WIN
    const QByteArray end = "\r\n";
#else
    const QByteArray end = "\n";
#endif
    const QByteArray line = m_server.readLine();
    if (!line.endsWith(end)) {
        qWarning("a line without its line end: %s", line.constData());
        return {};
    }
    return line.chopped(end.size());
}

quint16 tst_Headless::startBehindShell(const QString &redirections, const QStringList &options, const QString &wrapper)
{
    quint16 port = 0;
    {
        const LoopbackPeer probe(QHostAddress::AnyIPv4); // a free port, for a moment
        port = probe.port();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(display));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_GB.UTF-8"));
    m_server.setProcessEnvironment(environment);
    QStringList arguments {QStringLiteral("-c"), QStringLiteral("exec \"$@\" ") + redirections, QStringLiteral("sh")};
    if (!wrapper.isEmpty())
        arguments << wrapper;
    arguments << program() << serverOptions() << QStringLiteral("--port") << QString::number(port) << options;
    m_server.start(QStringLiteral("sh"), arguments);
    if (!m_server.waitForStarted())
        return 0;
    LoopbackPeer peer;
    for (int tries = 0; tries < 100 && m_server.state() == QProcess::Running; ++tries) {
        if (peer.send("probe", port) && isAnswerTo(peer.receive(200), "probe"))
            return port;
    }
    return 0;
}

void tst_Headless::readOnlyAfter(QProcess &reader, const QString &go)
{
    m_server.setStandardOutputProcess(&reader);
    reader.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("while [ ! -e \"$0\" ]; do sleep 0.05; done; exec cat"), go});
}

bool tst_Headless::endsAtSigterm()
{
#ifdef Q_OS_WIN
    return false;
#else
    ::kill(pid_t(m_server.processId()), SIGTERM);
    return m_server.waitForFinished(5000) && m_server.exitStatus() == QProcess::NormalExit && m_server.exitCode() == 0;
#endif
}

void tst_Headless::initTestCase_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("udp-peers --server") << QStringLiteral(UDP_PEERS_BINARY);
    QTest::newRow("udp-peers-server") << QStringLiteral(UDP_PEERS_SERVER_BINARY);
}

QString tst_Headless::program()
{
    QFETCH_GLOBAL(QString, program);
    return program;
}

QString tst_Headless::name()
{
    return program() == QLatin1String(UDP_PEERS_BINARY) ? QStringLiteral("udp-peers") : QStringLiteral("udp-peers-server");
}

QStringList tst_Headless::serverOptions()
{
    return program() == QLatin1String(UDP_PEERS_BINARY) ? QStringList {QStringLiteral("--server")} : QStringList();
}

void tst_Headless::cleanup()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished();
    }
}

void tst_Headless::answersAndShowsEachArrival_data()
{
    QTest::addColumn<QHostAddress::SpecialAddress>("loopback");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("shown"); // on its line
    QTest::newRow("text") << QHostAddress::LocalHost << QByteArray("hello there") << QByteArray("hello there");
    QTest::newRow("empty") << QHostAddress::LocalHost << QByteArray() << QByteArray();
    QTest::newRow("line ends and a tab") << QHostAddress::LocalHost << QByteArray("a\r\nb\tc\n") << QByteArray("a\\r\\nb\\tc\\n");
    QTest::newRow("other controls, a backslash")
        << QHostAddress::LocalHost << QByteArray("\x00\x1b[2J\x7f\\", 7) << QByteArray("\\x00\\x1b[2J\\x7f\\\\");
    QTest::newRow("UTF-8, line separators") << QHostAddress::LocalHost << QByteArray("\xc3\xa9t\xc3\xa9\xe2\x80\xa8\xc2\x85")
                                            << QByteArray("\xc3\xa9t\xc3\xa9\\u2028\\u0085");
    QTest::newRow("no UTF-8") << QHostAddress::LocalHost << QByteArray("\xff\xc3(\xed\xa0\x80")
                              << QByteArray("\\xff\\xc3(\\xed\\xa0\\x80");
    QTest::newRow("a NUL and bytes that are no UTF-8")
        << QHostAddress::LocalHost << QByteArray("\x00\xff\xfe", 3) << QByteArray("\\x00\\xff\\xfe");
    QTest::newRow("0xff, 21,800 times") << QHostAddress::LocalHost << QByteArray(21800, '\xff')
                                        << QByteArray("\\xff").repeated(21800);
    QTest::newRow("a cut sequence at the end")
        << QHostAddress::LocalHost << QByteArray("end\xe2\x82") << QByteArray("end\\xe2\\x82");
    QTest::newRow("C1 controls: CSI, OSC, ST") << QHostAddress::LocalHost
                                               << QByteArray("\xc2\x9b"
                                                             "2J\xc2\x9d"
                                                             "0;x\xc2\x9c")
                                               << QByteArray("\\u009b2J\\u009d0;x\\u009c");
    QTest::newRow("bidi controls") << QHostAddress::LocalHost
                                   << QByteArray("a\xe2\x80\xae"
                                                 "b\xe2\x80\xac\xe2\x81\xa6"
                                                 "c\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c\xe2\x80\x8e")
                                   << QByteArray("a\\u202eb\\u202c\\u2066c\\u2069\\u200f\\u061c\\u200e");
    QTest::newRow("from IPv6") << QHostAddress::LocalHostIPv6 << QByteArray("six") << QByteArray("six");
}

void tst_Headless::answersAndShowsEachArrival()
{
    // The answer is the server window's, with the bytes that came, exactly;
    // the line shows the arrival exactly, on one line.
    QFETCH(QHostAddress::SpecialAddress, loopback);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, shown);
    LoopbackPeer peer(loopback);
    QSKIP_WITHOUT_LOOPBACK(peer);
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, "the server did not say that it listens");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(peer.send(sent, port));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came in time");
    QCOMPARE(answer->fromPort, port);
    // Byte for byte: "Return Time: ", the date and time in the en_GB format
    // that the test gives the server ("25/12/2026 00:31:07"), of a second
    // since the datagram went, CR LF and the text.
    const QByteArray head = answer->bytes.left(answer->bytes.indexOf("\r\n") + 2);
    QCOMPARE(answer->bytes.mid(head.size()).toHex(' '), sent.toHex(' '));
    const QDateTime stamped
        = QDateTime::fromString(QString::fromLatin1(head), QStringLiteral("'Return Time: 'dd/MM/yyyy HH:mm:ss'\r\n'"));
    QVERIFY2(stamped.isValid(), head.constData());
    QVERIFY2(stamped.toMSecsSinceEpoch() >= before / 1000 * 1000 - 1000
                 && stamped.toMSecsSinceEpoch() <= QDateTime::currentMSecsSinceEpoch(),
             head.constData());

    const QByteArray line = nextLine();
    static const QRegularExpression form(QStringLiteral("^(\\S+) (\\S+) port (\\d+) (\\d+) bytes (.*)$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(line));
    QVERIFY2(match.hasMatch(), line.constData());
    // ISO 8601 with the offset from UTC, +00:00 included.
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    QVERIFY2(iso.match(match.captured(1)).hasMatch(), line.constData());
    const QDateTime when = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    QVERIFY2(when.isValid() && when.toMSecsSinceEpoch() >= before - 1000
                 && when.toMSecsSinceEpoch() <= QDateTime::currentMSecsSinceEpoch() + 1000,
             line.constData());
    QCOMPARE(match.captured(2), QHostAddress(loopback).toString());
    QCOMPARE(match.captured(3).toUInt(), peer.port());
    QCOMPARE(match.captured(4).toLongLong(), sent.size());
    QCOMPARE(match.captured(5).toUtf8(), shown);
}

void tst_Headless::noAnswers()
{
    LoopbackPeer peer;
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--no-answers")});
    QVERIFY2(port, "the server did not say that it listens");
    QVERIFY(peer.send("quiet", port));
    QVERIFY2(nextLine().endsWith(" 5 bytes quiet"), "the arrival was not shown");
    QVERIFY(peer.staysQuiet());
}

void tst_Headless::defaultPortIs3001()
{
    // The tests that bind port 3001 hold a lock that keeps them apart
    // (CTest's RESOURCE_LOCK), but a server that the last row ended may
    // hold it for a moment longer (under Wine its socket goes after the
    // process): the port is awaited, and only a holder that stays skips.
    // It runs as tst_headless_default_port, which holds that lock, so
    // that the rest of this program need not.
    if (qEnvironmentVariableIsEmpty("UDP_PEERS_TEST_DEFAULT_PORT"))
        QSKIP("binds port 3001: tst_headless_default_port runs it, holding the lock of the tests that bind it");
    const bool free = QTest::qWaitFor(
        [] {
            const LoopbackPeer probe(QHostAddress::AnyIPv4, 3001);
            return probe.isBound();
        },
        10000);
    if (!free)
        QSKIP("port 3001 is held by another program here, not by a test of this suite");
    QCOMPARE(start({}), quint16(3001));
    LoopbackPeer peer;
    QVERIFY(peer.send("default", 3001));
    QVERIFY(isAnswerTo(peer.receive(), "default"));
}

void tst_Headless::signalEndsIt_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
#ifndef Q_OS_WIN
    QTest::newRow("SIGHUP, the terminal closed") << int(SIGHUP);
#endif
}

void tst_Headless::signalEndsIt()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no such signals: the console's Ctrl+C ends it");
#else
    QFETCH(int, signal);
    QVERIFY(start({QStringLiteral("--port"), QStringLiteral("0")}));
    ::kill(pid_t(m_server.processId()), signal);
    QVERIFY2(m_server.waitForFinished(5000), "the server did not end");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
#endif
}

void tst_Headless::addressNotOfThisComputerEndsWithTheReport()
{
    if (runsUnderWine())
        QSKIP("Wine binds a socket to an address that is not this computer's; Windows, as Linux, refuses it");
    QCOMPARE(start({QStringLiteral("--port"), QStringLiteral("192.0.2.77:0")}), quint16(0));
    QVERIFY2(m_server.state() == QProcess::NotRunning || m_server.waitForFinished(5000), "awaited the server's end");
    QCOMPARE(m_server.exitCode(), 1);
    const QByteArray said = m_said + m_server.readAllStandardError();
    const int number = EndpointError::systemNumber(EADDRNOTAVAIL);
    const QByteArray report = QStringLiteral("%1: Error %2 (%3): 192.0.2.77 is no address of this computer, so "
                                             "nothing here can listen on it (port 0)")
                                  .arg(name())
                                  .arg(number)
                                  .arg(EndpointError::symbolicName(number))
                                  .toUtf8();
    QVERIFY2(said.contains(report), said.constData());
}

void tst_Headless::portInUseEndsWithTheReport()
{
    const LoopbackPeer holder(QHostAddress::AnyIPv4);
    QCOMPARE(start({QStringLiteral("--port"), QString::number(holder.port())}), quint16(0));
    QVERIFY2(m_server.state() == QProcess::NotRunning || m_server.waitForFinished(5000),
             "awaited the server's end, its port held by another");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 1);
    const QByteArray said = m_said + m_server.readAllStandardError();
    const QByteArray report = QStringLiteral("%1: Error %2 (").arg(name()).arg(EndpointError::systemNumber(EADDRINUSE)).toUtf8();
    QVERIFY2(said.contains(report) && said.contains(QStringLiteral("(port %1)").arg(holder.port()).toUtf8()), said.constData());
}

void tst_Headless::receiveFailureEndsItWithTheReport()
{
    // Every receive fails: the server says so on its standard error and
    // ends with status 1, so that a service manager starts it again,
    // rather than going on deaf.
#ifndef UDP_PEERS_FAIL_RECEIVE
    QSKIP("receives are made to fail by a preloaded library, on Linux");
#else
    // The sanitizers' runtime comes after the preloaded library then.
    QString sanitizers = qEnvironmentVariable("ASAN_OPTIONS");
    sanitizers += QLatin1String(sanitizers.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0");
    const quint16 port
        = start({QStringLiteral("--port"), QStringLiteral("0")},
                {QStringLiteral("LD_PRELOAD=" UDP_PEERS_FAIL_RECEIVE), QStringLiteral("ASAN_OPTIONS=") + sanitizers});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    QVERIFY(peer.send("unread", port));
    QVERIFY2(m_server.waitForFinished(5000), "the server went on without receiving");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 1);
    const QByteArray said = m_said + m_server.readAllStandardError();
#ifdef UDP_PEERS_LINUX_SOCKETS
    const QByteArray report = QStringLiteral("%1: Error %2 (EFAULT): Bad address").arg(name()).arg(EFAULT).toUtf8();
#else
    // Qt's socket keeps no errno of a failed read.
    const QByteArray report = QStringLiteral("%1: Error %2 (EIO): Input/output error").arg(name()).arg(EIO).toUtf8();
#endif
    QVERIFY2(said.contains(report) && said.contains(QStringLiteral("no longer listening on port %1\n").arg(port).toUtf8()),
             said.constData());
    QVERIFY(peer.staysQuiet()); // and it answered nothing
#endif
}

void tst_Headless::badCommandLineEndsWithStatus2_data()
{
    QTest::addColumn<QStringList>("options"); // after those that make the row's program the server
    QTest::addColumn<bool>("display");        // run with a display (offscreen), where windows could open
    QTest::addColumn<bool>("desktopOnly");    // options of udp-peers alone
    QTest::addColumn<QString>("said");        // the first line on its standard error, after "program: "
    QTest::newRow("unknown option") << QStringList {"--prot", "5000"} << false << false << "Unknown option 'prot'.";
    QTest::newRow("no value") << QStringList {"--port"} << false << false << "Missing value after '--port'.";
    QTest::newRow("no port number")
        << QStringList {"--port", "abc"} << false << false
        << QStringLiteral("Error %1: --port: \"abc\" is not a port number (0 to 65535)").arg(EndpointError::TypeMismatch);
    QTest::newRow("no port")
        << QStringList {"--port", "70000"} << false << false
        << QStringLiteral("Error %1: --port: \"70000\" is not a port number (0 to 65535)").arg(EndpointError::InvalidPort);
    QTest::newRow("a word that is no option") << QStringList {"5000"} << false << false << "Unexpected argument '5000'.";
    QTest::newRow("a typo of --server") << QStringList {"--sever"} << false << true << "Unknown option 'sever'.";
    QTest::newRow("unknown option, with a display")
        << QStringList {"--bogus", "--port", "5000"} << true << true << "Unknown option 'bogus'.";
    QTest::newRow("an option given twice") << QStringList {"--port", "4023", "--port", "4024"} << false << false
                                           << "--port is given more than once.";
    QTest::newRow("a flag given twice") << QStringList {"--no-answers", "--no-answers"} << false << false
                                        << "--no-answers is given more than once.";
    QTest::newRow("a long unknown option, cut") << QStringList {"--" + QString(20000, u'x')} << false << false
                                                << QStringLiteral("Unknown option '%1\u2026'.").arg(QString(60, u'x'));
    QTest::newRow("a long word, cut") << QStringList {QString(5000, u'w')} << false << false
                                      << QStringLiteral("Unexpected argument '%1\u2026'.").arg(QString(60, u'w'));
    QTest::newRow("a word of 60, whole") << QStringList {QString(60, u'w')} << false << false
                                         << QStringLiteral("Unexpected argument '%1'.").arg(QString(60, u'w'));
    QTest::newRow("a word of 61, cut") << QStringList {QString(61, u'w')} << false << false
                                       << QStringLiteral("Unexpected argument '%1\u2026'.").arg(QString(60, u'w'));
    QTest::newRow("no answers a second") << QStringList {"--answers-per-second", "0"} << false << false
                                         << "--answers-per-second: '0' is not a count from 1 to 1000000.";
    QTest::newRow("answers a second past the bound") << QStringList {"--answers-per-second", "1000001"} << false << false
                                                     << "--answers-per-second: '1000001' is not a count from 1 to 1000000.";
    QTest::newRow("answers a second that are no number") << QStringList {"--answers-per-second", "ten"} << false << false
                                                         << "--answers-per-second: 'ten' is not a count from 1 to 1000000.";
    QTest::newRow("an address with no port")
        << QStringList {"--port", "192.0.2.10:"} << false << false
        << QStringLiteral("Error %1: --port: \"192.0.2.10:\" names no port after its address").arg(EndpointError::TypeMismatch);
    QTest::newRow("a host name and a port")
        << QStringList {"--port", "localhost:3001"} << false << false
        << QStringLiteral("Error %1: --port: \"localhost:3001\" is neither a port nor an address and port (3001, "
                          "192.0.2.10:3001, [ff02::fb]:5353)")
               .arg(EndpointError::TypeMismatch);
    QTest::newRow("an address, past the largest port")
        << QStringList {"--port", "127.0.0.1:65536"} << false << false
        << QStringLiteral("Error %1: --port: \"127.0.0.1:65536\" is not a port number (0 to 65535)")
               .arg(EndpointError::InvalidPort);
    QTest::newRow("a windows' option for the server")
        << QStringList {"--server", "--send-on-enter"} << false << true
        << "--send-on-enter is an option of the windows, which --server opens none of";
    QTest::newRow("a server option for the windows")
        << QStringList {"--port", "5000"} << true << true
        << "--port is an option of the server without a window: udp-peers --server --port PORT";
}

void tst_Headless::badCommandLineEndsWithStatus2()
{
    // Either program ends at once with status 2, one line that names what
    // was wrong and the usage line; no window opens and nothing listens.
    QFETCH(QStringList, options);
    QFETCH(bool, display);
    QFETCH(bool, desktopOnly);
    QFETCH(QString, said);
    if (desktopOnly && name() != QLatin1String("udp-peers"))
        QSKIP("the row's option is one that only udp-peers, the windows' program, reads; udp-peers-server "
              "refuses it as any unknown option (the row \"unknown option\")");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(variable));
    if (display)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_server.setProcessEnvironment(environment);
    m_server.start(program(), (desktopOnly ? QStringList() : serverOptions()) + options);
    QVERIFY2(m_server.waitForFinished(10000), "it did not end: it went on with a bad command line");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 2);
    const QStringList lines = QString::fromLocal8Bit(m_server.readAllStandardError()).remove(u'\r').split(u'\n');
    QCOMPARE(lines.value(0), name() + QLatin1String(": ") + said);
    QCOMPARE(lines.value(1), QStringLiteral("Usage: %1 [options]").arg(name()));
    QCOMPARE(m_server.readAllStandardOutput(), QByteArray());
}

void tst_Headless::listensWhereItIsTold_data()
{
    QTest::addColumn<QString>("listen");  // --port, %1 for a free port
    QTest::addColumn<QString>("to");      // where the peer sends
    QTest::addColumn<QString>("where");   // what the start line says of it
    QTest::addColumn<QString>("shownTo"); // what the line says of where it came, if anything
    QTest::newRow("one address") << "127.0.0.1:%1"
                                 << "127.0.0.1"
                                 << "127.0.0.1 alone"
                                 << "";
    QTest::newRow("an IPv4 group") << "239.1.2.3:%1"
                                   << "239.1.2.3"
                                   << "group 239.1.2.3, joined on lo"
                                   << "to 239.1.2.3 ";
}

void tst_Headless::listensWhereItIsTold()
{
    // --port takes what Listen Port takes: the start line says where it
    // listens, and a datagram to a group is shown with its group and
    // answered from this computer's address. The group's row runs in the
    // network namespace of tst_headless_multicast, where lo takes multicast.
    QFETCH(QString, listen);
    QFETCH(QString, to);
    QFETCH(QString, where);
    QFETCH(QString, shownTo);
    bool inTheNamespace = false;
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces())
        inTheNamespace |= link.name() == QLatin1String("mc0");
    if (QHostAddress(to).isMulticast() && !inTheNamespace)
        QSKIP("runs in the network namespace of tst_headless_multicast, whose interfaces take multicast (unshare)");
    const quint16 free = portNobodyHolds();
    const quint16 port = start({QStringLiteral("--port"), listen.arg(free)});
    QVERIFY2(port == free, m_said.constData());
    QVERIFY2(m_said.contains(QStringLiteral("listening on port %1 (%2)").arg(port).arg(where).toUtf8()), m_said.constData());
    LoopbackPeer peer;
    QVERIFY(peer.sendTo("here", to, port));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY(isAnswerTo(answer, "here"));
    QCOMPARE(answer->fromAddress, QStringLiteral("127.0.0.1"));
    const QByteArray line = nextLine();
    QVERIFY2(line.endsWith(
                 QStringLiteral("127.0.0.1 port %1 %2 4 bytes here").arg(peer.port()).arg(shownTo).toUtf8().replace("  ", " ")),
             line.constData());
}

void tst_Headless::everyLineInOrder()
{
    // 100,000 arrivals (10,000 under Wine), 32 in flight: standard output, read as it comes,
    // holds a line for each, in the order they came, though the lines
    // reach it in batches.
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
#ifdef Q_OS_WIN
    constexpr int Count = 10000; // under Wine a round trip costs ten times as much
#else
    constexpr int Count = 100000;
#endif
    constexpr int InFlight = 32;
    const auto text = [](int i) { return QByteArray::number(i).rightJustified(6, '0'); };
    int sent = 0;
    for (; sent < InFlight; ++sent)
        QVERIFY(peer.send(text(sent), port));
    // The test reads the lines as it goes, and sends no more while 20,000
    // of them (1.5 MB) wait to be read: the server's buffer, which holds
    // more, then drops none however slowly the test runs.
    QByteArray read;
    qsizetype lines = 0;
    const auto readLines = [&] {
        const QByteArray more = m_server.readAllStandardOutput();
        lines += more.count('\n');
        read += more;
    };
    for (int answered = 0; answered < Count; ++answered) {
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(answer, qPrintable(QStringLiteral("%1 of %2 answered").arg(answered).arg(Count)));
        readLines();
        while (sent - lines > 20000) {
            QVERIFY2(m_server.waitForReadyRead(10000), qPrintable(QStringLiteral("%1 lines came of %2").arg(lines).arg(sent)));
            readLines();
        }
        if (sent < Count)
            QVERIFY(peer.send(text(sent++), port));
    }
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     readLines();
                     return lines >= Count;
                 },
                 20000),
             qPrintable(QStringLiteral("%1 lines of %2 came").arg(lines).arg(Count)));
    QCOMPARE(lines, Count);
    qsizetype at = 0;
    for (int i = 0; i < Count; ++i) {
        const qsizetype end = read.indexOf('\n', at);
        QByteArrayView line = QByteArrayView(read).sliced(at, end - at);
        if (line.endsWith('\r'))
            line.chop(1); // a line end of Windows
        if (!line.endsWith(" 6 bytes " + text(i)))
            QFAIL(qPrintable(QStringLiteral("line %1 is not its arrival's: %2").arg(i).arg(QString::fromUtf8(line))));
        at = end + 1;
    }
}

void tst_Headless::unreadOutputHoldsNoAnswer()
{
    // Standard output to a pipe that nobody reads, under a stream of
    // datagrams whose lines are more than the pipe and the server's buffer
    // hold: every datagram is still answered, and SIGTERM ends the server
    // while its output is held. Once the reader reads, a line says how many
    // lines were dropped.
#ifdef Q_OS_WIN
    QSKIP("needs a reader that never reads, made with a POSIX shell, which Windows lacks here");
#else
    QTemporaryDir folder;
    const QString go = folder.filePath(QStringLiteral("go"));
    QProcess reader; // reads nothing until the file `go` is there
    readOnlyAfter(reader, go);
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    const QByteArray text(8000, 'w');
    constexpr int Sent = 800; // lines of 6.4 MB in all
    for (int i = 0; i < Sent; ++i) {
        QVERIFY(peer.send(text, port));
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(isAnswerTo(answer, text), qPrintable(QStringLiteral("datagram %1 of %2 was not answered").arg(i + 1).arg(Sent)));
    }
    QFile(go).open(QIODevice::WriteOnly);
    QByteArray read;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     read += reader.readAllStandardOutput();
                     return read.contains(" lines dropped: standard output was not read\n");
                 },
                 20000),
             "no line said that lines were dropped");
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
    QVERIFY(reader.waitForFinished(10000));
    read += reader.readAllStandardOutput();
    // Every line is read, or counted as dropped, or as not written at the end.
    const int counted = linesToldOf(read, QStringLiteral("dropped"));
    const int lost = linesToldOf(m_server.readAllStandardError(), QStringLiteral("not written"));
    const int lines = int(read.count(" 8000 bytes " + text + '\n'));
    QVERIFY2(counted > 0 && lines > 0, qPrintable(QStringLiteral("%1 read, %2 dropped").arg(lines).arg(counted)));
    QCOMPARE(lines + counted + lost, Sent);
#endif
}

void tst_Headless::fullDeviceIsReportedOnce()
{
    // Its output lost on a full device, the server says so once and answers on.
#ifdef Q_OS_WIN
    QSKIP("needs /dev/full, a device that Linux has and Windows lacks");
#else
    m_server.setStandardOutputFile(QStringLiteral("/dev/full"));
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    QByteArray errors;
    const QByteArray said = "standard output: No space left on device; the server answers on, without its lines\n";
    for (int i = 0; i < 200; ++i) {
        const QByteArray text = "line " + QByteArray::number(i);
        QVERIFY(peer.send(text, port));
        QVERIFY2(isAnswerTo(peer.receive(), text), text.constData());
        errors += m_server.readAllStandardError();
    }
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     errors += m_server.readAllStandardError();
                     return errors.contains(said);
                 },
                 5000),
             errors.constData());
    QCOMPARE(errors.count(said), 1);
    QCOMPARE(m_server.state(), QProcess::Running);
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
#endif
}

void tst_Headless::readerThatGoesEndsIt()
{
    // udp-peers-server | head -1: once head has its line and ends, the
    // server ends too, with one line that says why and the status of a
    // program that SIGPIPE ends, as any program of a pipeline does.
#ifdef Q_OS_WIN
    QSKIP("needs a POSIX shell's pipeline whose reader ends (| head -1), which Windows lacks here");
#else
    QProcess reader;
    m_server.setStandardOutputProcess(&reader);
    reader.start(QStringLiteral("head"), {QStringLiteral("-n"), QStringLiteral("1")});
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    for (int i = 0; i < 200 && m_server.state() == QProcess::Running; ++i) {
        QVERIFY(peer.send("line " + QByteArray::number(i), port));
        peer.receive(200);
        m_server.waitForFinished(10);
    }
    QVERIFY2(m_server.state() == QProcess::NotRunning || m_server.waitForFinished(5000), "it went on after its reader went");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 141);
    const QByteArray errors = m_server.readAllStandardError();
    const QByteArray said = name().toUtf8() + ": standard output: Broken pipe; its reader went away, and the server ends\n";
    QVERIFY2(errors.endsWith(said) && errors.count(said) == 1, errors.constData());
    QVERIFY(reader.state() == QProcess::NotRunning || reader.waitForFinished(5000));
    QVERIFY2(reader.readAllStandardOutput().contains(" 6 bytes line 0\n"), "head did not get the first line");
#endif
}

void tst_Headless::unreadStandardErrorHoldsNoAnswer()
{
    // Standard error to a pipe that nobody reads, and a peer that makes
    // every other answer fail (65,500 bytes with the time line do not fit
    // a datagram) while the others go out, so that each failure is "new":
    // the reports are limited to one a second and wait in a buffer of
    // their own, every small datagram is answered, and SIGTERM ends it.
#ifdef Q_OS_WIN
    QSKIP("needs a reader that never reads, made with a POSIX shell, which Windows lacks here");
#else
    QProcess nobody; // reads nothing
    m_server.setStandardOutputProcess(&nobody);
    nobody.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 1000")});
    const quint16 port = startBehindShell(QStringLiteral("2>&1 >/dev/null"));
    QVERIFY2(port, "the server did not answer");
    LoopbackPeer peer;
    const QByteArray large(65500, 'L');
    constexpr int Rounds = 2000; // reports of old would fill the pipe five times over
    for (int i = 0; i < Rounds; ++i) {
        QVERIFY(peer.send(large, port));
        const QByteArray text = "small " + QByteArray::number(i);
        QVERIFY(peer.send(text, port));
        QVERIFY2(isAnswerTo(peer.receive(), text),
                 qPrintable(QStringLiteral("round %1 of %2 was not answered").arg(i + 1).arg(Rounds)));
    }
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
    nobody.kill();
    nobody.waitForFinished();
#endif
}

void tst_Headless::nonBlockingOutputsAreWaitedFor()
{
    // Standard output and error non-blocking, as some service managers
    // leave them, to a reader that reads nothing for a while: the server
    // waits until the output takes more (EAGAIN is no failure), and every
    // line comes once the reader reads.
#ifndef UDP_PEERS_NONBLOCKING
    QSKIP("the outputs are made non-blocking by a program of the tests', on Linux");
#else
    QTemporaryDir folder;
    const QString go = folder.filePath(QStringLiteral("go"));
    QProcess reader; // reads nothing until the file `go` is there
    readOnlyAfter(reader, go);
    const quint16 port = startBehindShell(QStringLiteral("2>&1"), {}, QStringLiteral(UDP_PEERS_NONBLOCKING));
    QVERIFY2(port, "the server did not answer");
    LoopbackPeer peer;
    const QByteArray text(300, 'n');
    constexpr int Sent = 3100; // about 1 MB of lines: more than the pipe holds, less than the server's buffer
    for (int i = 0; i < Sent; ++i) {
        QVERIFY(peer.send(text, port));
        QVERIFY2(isAnswerTo(peer.receive(), text), qPrintable(QStringLiteral("datagram %1 was not answered").arg(i + 1)));
    }
    QFile(go).open(QIODevice::WriteOnly);
    QByteArray read;
    const QByteArray line = " 300 bytes " + text + '\n';
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     read += reader.readAllStandardOutput();
                     return read.count(line) == Sent;
                 },
                 20000),
             qPrintable(QStringLiteral("%1 of %2 lines came").arg(read.count(line)).arg(Sent)));
    QVERIFY2(!read.contains("standard output:") && !read.contains("dropped"), read.right(200).constData());
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
    reader.waitForFinished(5000);
#endif
}

void tst_Headless::linesNotWrittenAtTheEndAreCounted()
{
    // SIGTERM while lines wait for a reader that does not read: the server
    // ends at once, and says how many lines did not reach its output. The
    // reader then reads the rest of the pipe: what it read and what was
    // not written make every line.
#ifdef Q_OS_WIN
    QSKIP("needs a reader that never reads, made with a POSIX shell, which Windows lacks here");
#else
    QTemporaryDir folder;
    const QString go = folder.filePath(QStringLiteral("go"));
    QProcess reader; // reads nothing until the file `go` is there
    readOnlyAfter(reader, go);
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    const QByteArray text(2000, 'w');
    constexpr int Sent = 3000; // 6 MB of lines: more than the pipe and the buffer hold
    for (int i = 0; i < Sent; ++i) {
        QVERIFY(peer.send(text, port));
        QVERIFY2(isAnswerTo(peer.receive(), text), qPrintable(QStringLiteral("datagram %1 was not answered").arg(i + 1)));
    }
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
    const QString errors = QString::fromLocal8Bit(m_server.readAllStandardError());
    static const QRegularExpression notWritten(
        QStringLiteral("\u2026 ([\\d,]+) lines not written: standard output did not take them\n$"));
    const QRegularExpressionMatch match = notWritten.match(errors);
    QVERIFY2(match.hasMatch(), qPrintable(errors));
    const int lost = match.captured(1).remove(u',').toInt();
    QFile(go).open(QIODevice::WriteOnly);
    QVERIFY(reader.waitForFinished(10000));
    const QByteArray read = reader.readAllStandardOutput();
    const int lines = int(read.count(" 2000 bytes " + text + '\n'));
    QVERIFY2(lost > 0 && lines > 0, qPrintable(QStringLiteral("%1 read, %2 not written").arg(lines).arg(lost)));
    // (A line that told of dropped lines, where one went out, counts them.)
    QCOMPARE(lines + linesToldOf(read, QStringLiteral("dropped")) + lost, Sent);
#endif
}

void tst_Headless::closedStandardDescriptors_data()
{
    QTest::addColumn<QString>("redirections");
    QTest::addColumn<bool>("errorsRead"); // standard error is the test's
    QTest::newRow("standard output closed") << QStringLiteral(">&-") << true;
    QTest::newRow("all three closed") << QStringLiteral("<&- >&- 2>&-") << false;
}

void tst_Headless::closedStandardDescriptors()
{
    // Started without its standard descriptors, the server opens them on
    // /dev/null before anything else, so that its lines go nowhere instead
    // of into the socket or the signal pipe that would take their numbers:
    // it answers, reports nothing of its own outputs, and a signal ends it.
#ifdef Q_OS_WIN
    QSKIP("closes standard descriptors with a POSIX shell's redirections (1>&-), which Windows lacks here");
#else
    QFETCH(QString, redirections);
    QFETCH(bool, errorsRead);
    const quint16 port = startBehindShell(redirections);
    QVERIFY2(port, "the server did not answer");
    LoopbackPeer peer;
    for (int i = 0; i < 50; ++i) {
        const QByteArray text = "text " + QByteArray::number(i);
        QVERIFY(peer.send(text, port));
        QVERIFY(isAnswerTo(peer.receive(), text));
    }
    QVERIFY(peer.staysQuiet(10)); // nothing but the answers
    QVERIFY2(endsAtSigterm(), "SIGTERM did not end it at once with status 0");
    if (errorsRead) {
        const QByteArray errors = m_server.readAllStandardError();
        QVERIFY2(errors.contains("listening on port") && !errors.contains("standard output"), errors.constData());
    }
#endif
}

void tst_Headless::offsetWithSecondsIsWrittenInUtc()
{
    // A zone whose offset has seconds (a POSIX rule: 44 min 30 s east)
    // cannot be written as ISO 8601's ±hh:mm: the line's time is in UTC,
    // with Z, and names the instant exactly.
#ifdef Q_OS_WIN
    QSKIP("the zone is a POSIX rule of TZ, which Windows' time zones do not read");
#endif
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")}, {QStringLiteral("TZ=XYZ-0:44:30")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(peer.send("zone", port));
    const QByteArray line = nextLine();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QByteArray stamp = line.left(line.indexOf(' '));
    static const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    QVERIFY2(utc.match(QString::fromLatin1(stamp)).hasMatch(), line.constData());
    const qint64 when = QDateTime::fromString(QString::fromLatin1(stamp), Qt::ISODateWithMs).toMSecsSinceEpoch();
    QVERIFY2(when >= before - 1 && when <= after + 1, line.constData());
}

void tst_Headless::limitEndsALoopWithAnotherService()
{
    // Another answering service on an ordinary port, which answers every
    // datagram in its own words: one datagram to the server starts a loop
    // that the prefix cannot end. With --answers-per-second 5, the loop
    // ends within its second, after 5 to 10 answers (a second's turn may
    // fall inside it), with one report for that source; other sources are
    // answered as ever.
    const quint16 port
        = start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--answers-per-second"), QStringLiteral("5")});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer service;
    QVERIFY(service.send("hello", port));
    int answered = 0;
    while (const std::optional<Datagram> answer = service.receive(1500)) {
        QVERIFY2(answer->bytes.startsWith("Return Time: "), answer->bytes.left(40).constData());
        ++answered;
        QVERIFY2(answered <= 10, "the loop went on past the limit");
        QVERIFY(service.send("service says: " + answer->bytes.left(40), port));
    }
    QVERIFY2(answered >= 5 && answered <= 10, qPrintable(QString::number(answered)));
    LoopbackPeer other;
    QVERIFY(other.send("other", port));
    QVERIFY(isAnswerTo(other.receive(), "other"));
    QByteArray errors;
    const QByteArray said = ": more than 5 arrivals in a second from 127.0.0.1: they are shown, and not answered until "
                            "the next second (told once a minute for each source)\n";
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     // (Lines end in CR LF on Windows.)
                     errors += m_server.readAllStandardError();
                     errors.replace("\r\n", "\n");
                     return errors.contains(said);
                 },
                 5000),
             errors.constData());
    QCOMPARE(errors.count(said), 1);
}

void tst_Headless::twoServersAnswerOnceInAll()
{
    // Two servers on two ports, and one datagram to the first forged from
    // the second: the first answers, the second sees an answer and does
    // not answer it. Each shows one arrival; without the rule they would
    // answer each other until the answers outgrew a datagram.
#ifndef Q_OS_LINUX
    QSKIP("forges a datagram's source with a raw socket of Linux's: runs on Linux only");
#else
    const quint16 first = start({QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY2(first, m_said.constData());
    QProcess second;
    second.setProcessEnvironment(m_server.processEnvironment());
    second.start(program(), serverOptions() + QStringList {QStringLiteral("--port"), QStringLiteral("0")});
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    QByteArray said;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += second.readAllStandardError();
                     return listening.match(QString::fromLocal8Bit(said)).hasMatch();
                 },
                 20000),
             said.constData());
    const quint16 secondPort = quint16(listening.match(QString::fromLocal8Bit(said)).captured(1).toUInt());
    if (!sendForged(QHostAddress(QStringLiteral("127.0.0.1")), secondPort, first, "forged"))
        QSKIP("forging a source needs a raw socket: tst_headless_forged runs this in a network namespace (unshare)");
    QVERIFY2(nextLine().endsWith(" 6 bytes forged"), "the first server did not show the forged datagram");
    QTRY_VERIFY2(second.canReadLine(), "the second server showed no line");
    const QByteArray answer = second.readLine();
    QVERIFY2(answer.contains(" bytes Return Time: ") && answer.endsWith("\\r\\nforged\n"), answer.constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += second.readAllStandardError();
                     return said.contains("Not answered: the datagram is an answer itself");
                 },
                 5000),
             said.constData());
    // A datagram sent to each after them comes after anything they could
    // still bring: the next line of each is its own.
    LoopbackPeer peer;
    QVERIFY(peer.send("after", first));
    QVERIFY(peer.send("after", secondPort));
    QVERIFY2(nextLine().endsWith(" 5 bytes after"), "the first server showed more");
    QTRY_VERIFY2(second.canReadLine(), "the second server showed nothing more");
    const QByteArray next = second.readLine();
    QVERIFY2(next.endsWith(" 5 bytes after\n"), next.constData());
    second.kill();
    second.waitForFinished();
#endif
}

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
