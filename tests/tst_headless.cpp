// The server without a window (--server): started as a person starts it
// from a shell with no display, answered and watched by a peer on the
// loopback, ended by a signal.

#include "endpointerror.h"
#include "testsupport.h"
#include "udppeer.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <csignal>

class tst_Headless : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void answersAndShowsEachArrival_data();
    void answersAndShowsEachArrival();
    void noAnswers();
    void defaultPortIs3001();
    void signalEndsIt_data();
    void signalEndsIt();
    void portInUseEndsWithTheReport();
    void receiveFailureEndsItWithTheReport();

private:
    // Starts the server with these options and no display, and these
    // variables beside the caller's: the port it says it listens on, or 0.
    quint16 start(const QStringList &options, const QStringList &variables = {});
    // The next line of its standard output, without its line end; empty if
    // none came in time, or it did not end as lines end on the system.
    QByteArray nextLine();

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
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_GB.UTF-8")); // the answers' date and time as dd/MM/yyyy HH:mm:ss
    m_server.setProcessEnvironment(environment);
    m_server.start(QStringLiteral(UDP_PEERS_BINARY), QStringList{QStringLiteral("--server")} + options);
    if (!m_server.waitForStarted())
        return 0;
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    m_said.clear();
    const bool started = QTest::qWaitFor([&] {
        m_said += m_server.readAllStandardError();
        return listening.match(QString::fromLocal8Bit(m_said)).hasMatch() || m_server.state() == QProcess::NotRunning;
    }, 20000);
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
    QTest::newRow("UTF-8, line separators")
        << QHostAddress::LocalHost << QByteArray("\xc3\xa9t\xc3\xa9\xe2\x80\xa8\xc2\x85") << QByteArray("\xc3\xa9t\xc3\xa9\\u2028\\u0085");
    QTest::newRow("no UTF-8") << QHostAddress::LocalHost << QByteArray("\xff\xc3(\xed\xa0\x80") << QByteArray("\\xff\\xc3(\\xed\\xa0\\x80");
    QTest::newRow("from IPv6") << QHostAddress::LocalHostIPv6 << QByteArray("six") << QByteArray("six");
}

void tst_Headless::answersAndShowsEachArrival()
{
    // The answer is the server window's (as the window decodes the text,
    // bytes that are no UTF-8 come back as U+FFFD); the line shows the
    // arrival exactly, on one line.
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
    const QByteArray expectedText = QString::fromUtf8(sent).toUtf8();
    const QByteArray head = answer->bytes.left(answer->bytes.size() - expectedText.size());
    QCOMPARE(answer->bytes.mid(head.size()), expectedText);
    const QDateTime stamped = QDateTime::fromString(QString::fromLatin1(head), QStringLiteral("'Return Time: 'dd/MM/yyyy HH:mm:ss'\r\n'"));
    QVERIFY2(stamped.isValid(), head.constData());
    QVERIFY2(stamped.toMSecsSinceEpoch() >= before / 1000 * 1000 - 1000
                 && stamped.toMSecsSinceEpoch() <= QDateTime::currentMSecsSinceEpoch(),
             head.constData());

    const QByteArray line = nextLine();
    static const QRegularExpression form(QStringLiteral("^(\\S+) (\\S+) port (\\d+) (\\d+) bytes (.*)$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(line));
    QVERIFY2(match.hasMatch(), line.constData());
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
    {
        const LoopbackPeer probe(QHostAddress::AnyIPv4, 3001);
        if (!probe.isBound())
            QSKIP("port 3001 is in use here");
    }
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

void tst_Headless::portInUseEndsWithTheReport()
{
    const LoopbackPeer holder(QHostAddress::AnyIPv4);
    QCOMPARE(start({QStringLiteral("--port"), QString::number(holder.port())}), quint16(0));
    QVERIFY(m_server.state() == QProcess::NotRunning || m_server.waitForFinished(5000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 1);
    const QByteArray said = m_said + m_server.readAllStandardError();
    const QByteArray report = QStringLiteral("udp-peers: Error %1 (").arg(EndpointError::systemNumber(EADDRINUSE)).toUtf8();
    QVERIFY2(said.contains(report) && said.contains(QStringLiteral("(port %1)").arg(holder.port()).toUtf8()),
             said.constData());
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
    const quint16 port = start({QStringLiteral("--port"), QStringLiteral("0")},
                               {QStringLiteral("LD_PRELOAD=" UDP_PEERS_FAIL_RECEIVE), QStringLiteral("ASAN_OPTIONS=") + sanitizers});
    QVERIFY2(port, m_said.constData());
    LoopbackPeer peer;
    QVERIFY(peer.send("unread", port));
    QVERIFY2(m_server.waitForFinished(5000), "the server went on without receiving");
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 1);
    const QByteArray said = m_said + m_server.readAllStandardError();
#ifdef UDP_PEERS_LINUX_SOCKETS
    const QByteArray report = QStringLiteral("udp-peers: Error %1 (EFAULT): Bad address").arg(EFAULT).toUtf8();
#else
    // Qt's socket keeps no errno of a failed read.
    const QByteArray report = QStringLiteral("udp-peers: Error %1 (EIO): Input/output error").arg(EIO).toUtf8();
#endif
    QVERIFY2(said.contains(report) && said.contains(QStringLiteral("no longer listening on port %1\n").arg(port).toUtf8()),
             said.constData());
    QVERIFY(peer.staysQuiet()); // and it answered nothing
#endif
}

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
