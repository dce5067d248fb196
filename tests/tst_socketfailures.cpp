// The Linux sockets when a system call fails: each failure is an error with
// its source, never a silent change of what the endpoint does. The calls
// are made to fail here, in this program, by wrappers around the C
// library's: the endpoint is linked into the test, so its calls reach them.

#include "datagramendpoint.h"
#include "testsupport.h"
#include "udppeer.h"
#include "windowdriver.h"

#include <QHash>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

int failFamily = -1; // the socket() family that the system refuses, -1 for none
int failLevel = -1;  // the setsockopt level and option to fail, -1 for none
int failOption = -1;
int failReceive = 0;   // the errno that recvmmsg fails with, 0 for none
bool failOnce = false; // only the next recvmmsg
int receiveCalls = 0;
int cutFrom = -1;          // recvmmsg marks the packet information of this and later datagrams
int datagramsReceived = 0; // (counted from 0) as cut short; -1 for none
// While tracked: the sockets opened, and how often each was closed.
bool trackSockets = false;
QList<int> socketsOpened;
QHash<int, int> socketsClosed;
int sendCalls = 0;    // sendmsg and sendto
int failNextSend = 0; // the errno that the next sendmsg or sendto fails with, 0 for none
int sendsToFail = 0;  // and how many sends from then on do

} // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    using Real = ssize_t (*)(int, const msghdr *, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendmsg"));
    ++sendCalls;
    if (failNextSend != 0 && sendsToFail > 0) {
        --sendsToFail;
        errno = failNextSend;
        return -1;
    }
    return real(fd, message, flags);
}

extern "C" ssize_t sendto(int fd, const void *data, size_t size, int flags, const sockaddr *to, socklen_t length)
{
    using Real = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendto"));
    ++sendCalls;
    if (failNextSend != 0 && sendsToFail > 0) {
        --sendsToFail;
        errno = failNextSend;
        return -1;
    }
    return real(fd, data, size, flags, to, length);
}

extern "C" int socket(int family, int type, int protocol)
{
    using Real = int (*)(int, int, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "socket"));
    if (family == failFamily) {
        errno = EAFNOSUPPORT; // as on a kernel started with IPv6 off
        return -1;
    }
    const int fd = real(family, type, protocol);
    if (trackSockets && fd >= 0)
        socketsOpened.push_back(fd);
    return fd;
}

extern "C" int close(int fd)
{
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "close"));
    if (trackSockets && socketsOpened.contains(fd))
        ++socketsClosed[fd];
    return real(fd);
}

extern "C" int setsockopt(int fd, int level, int option, const void *value, socklen_t length)
{
    using Real = int (*)(int, int, int, const void *, socklen_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setsockopt"));
    if (level == failLevel && option == failOption) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return real(fd, level, option, value, length);
}

extern "C" int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    using Real = int (*)(int, mmsghdr *, unsigned int, int, timespec *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recvmmsg"));
    ++receiveCalls;
    if (failReceive != 0) {
        errno = failReceive;
        if (failOnce)
            failReceive = 0;
        return -1;
    }
    const int received = real(fd, messages, count, flags, timeout);
    for (int i = 0; i < received; ++i, ++datagramsReceived) {
        if (cutFrom >= 0 && datagramsReceived >= cutFrom)
            messages[i].msg_hdr.msg_flags |= MSG_CTRUNC;
    }
    return received;
}

class tst_SocketFailures : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void failedOptionFailsBind_data();
    void failedOptionFailsBind();
    void failedRebindShowsTheWindowNoLongerListens_data();
    void failedRebindShowsTheWindowNoLongerListens();
    void withoutIPv6_data();
    void withoutIPv6();
    void withoutIPv6TheWindowSaysWhy_data();
    void withoutIPv6TheWindowSaysWhy();
    void sendThatGoesOutEndsToIpsSign_data();
    void sendThatGoesOutEndsToIpsSign();
    void lastingReceiveErrorIsReported();
    void lastingReceiveErrorIsShownInTheWindow_data();
    void lastingReceiveErrorIsShownInTheWindow();
    void passingReceiveErrorIsNot_data();
    void passingReceiveErrorIsNot();
    void cutPacketInformationIsAnsweredByRouting_data();
    void cutPacketInformationIsAnsweredByRouting();
    void unroutableDestinationCostsOneSend();
};

void tst_SocketFailures::init()
{
    failFamily = failLevel = failOption = -1;
    failReceive = 0;
    failOnce = false;
    failNextSend = sendsToFail = 0;
    cutFrom = -1;
    datagramsReceived = 0;
}

void tst_SocketFailures::failedOptionFailsBind_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("name");
    QTest::newRow("IPv4 too") << int(IPPROTO_IPV6) << int(IPV6_V6ONLY) << "IPV6_V6ONLY";
    QTest::newRow("IPv6 packet information") << int(IPPROTO_IPV6) << int(IPV6_RECVPKTINFO) << "IPV6_RECVPKTINFO";
    QTest::newRow("IPv4 packet information") << int(IPPROTO_IP) << int(IP_PKTINFO) << "IP_PKTINFO";
    QTest::newRow("broadcast") << int(SOL_SOCKET) << int(SO_BROADCAST) << "SO_BROADCAST";
}

void tst_SocketFailures::failedOptionFailsBind()
{
    // Without the option the endpoint would work otherwise than it says
    // (no IPv4, answers from the wrong address, no broadcasts): Bind fails.
    QFETCH(int, level);
    QFETCH(int, option);
    QFETCH(QString, name);
    failLevel = level;
    failOption = option;
    DatagramEndpoint endpoint;
    socketsOpened.clear();
    socketsClosed.clear();
    trackSockets = true;
    try {
        endpoint.Bind(QStringLiteral("0"));
        trackSockets = false;
        QFAIL("Bind succeeded without the option");
    } catch (const EndpointError &error) {
        trackSockets = false;
        QCOMPARE(error.source(), EndpointError::Source::System);
        QCOMPARE(error.number(), ENOPROTOOPT);
        QVERIFY2(error.description().contains(name), qPrintable(error.description()));
    }
    QCOMPARE(endpoint.LocalPort(), 0);
    // The socket that the failed Bind opened is closed, once.
    QCOMPARE(socketsOpened.size(), 1);
    QCOMPARE(socketsClosed.value(socketsOpened.front()), 1);
    failLevel = failOption = -1;
    endpoint.Bind(QStringLiteral("0"));
    QVERIFY(endpoint.LocalPort() != 0);
}

void tst_SocketFailures::failedRebindShowsTheWindowNoLongerListens_data()
{
    bothWindowsData();
}

void tst_SocketFailures::failedRebindShowsTheWindowNoLongerListens()
{
    // Start Listen on the port listened on releases it first; when the bind
    // then fails, the report says so, and Listen Port no longer shows the
    // window listening.
    QFETCH(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.listen(9);
    const quint16 port = driver.localPort();
    driver.box("Text2")->setText(QString::number(port)); // (it shows the port that 0 picked already)
    QVERIFY(driver.box("Text2")->font().bold());
    failLevel = SOL_SOCKET;
    failOption = SO_BROADCAST;
    driver.press("Command1");
    QTRY_VERIFY2(driver.errorBox(), "awaited the report that the port was released");
    QVERIFY2(driver.errorBox()->text().contains(QStringLiteral("This window no longer listens: port %1 was released").arg(port)),
             qPrintable(driver.errorBox()->text()));
    QVERIFY(!driver.box("Text2")->font().bold());
    QVERIFY2(driver.box("Text2")->toolTip().startsWith(QStringLiteral("Not listening")),
             qPrintable(driver.box("Text2")->toolTip()));
    driver.errorBox()->accept();
}

void tst_SocketFailures::withoutIPv6_data()
{
    QTest::addColumn<QString>("toIp");
    QTest::addColumn<bool>("sent"); // else refused: an IPv6 destination
    QTest::newRow("IPv4 address") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("name with IPv4 and IPv6 addresses") << QStringLiteral("localhost") << true;
    QTest::newRow("IPv6 address") << QStringLiteral("::1") << false;
    QTest::newRow("IPv6 address in brackets") << QStringLiteral("[::1]") << false;
}

void tst_SocketFailures::withoutIPv6()
{
    // Where the system refuses IPv6 sockets the endpoint's socket is IPv4
    // alone: IPv4 destinations are sent to, IPv6 ones refused, never sent
    // to some IPv4 address made of their first bytes.
    QFETCH(QString, toIp);
    QFETCH(bool, sent);
    failFamily = AF_INET6;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.Bind(QStringLiteral("0"));
    QVERIFY(endpoint.LocalPort() != 0);
    UdpPeer any(QStringLiteral("0.0.0.0"));
    endpoint.setRemoteHost(toIp);
    endpoint.setRemotePort(any.port());
    try {
        endpoint.SendData(QStringLiteral("over IPv4"));
        QVERIFY2(sent || endpoint.isWaitingForLookup(), "an IPv6 destination was taken");
    } catch (const EndpointError &error) {
        QVERIFY2(!sent, error.what());
        QCOMPARE(error.number(), EAFNOSUPPORT);
        QVERIFY(any.staysQuiet());
        return;
    }
    const std::optional<Datagram> got = any.receive();
    QVERIFY2(got, "nothing arrived over IPv4");
    QCOMPARE(got->bytes, QByteArray("over IPv4"));
    QCOMPARE(got->fromAddress, QStringLiteral("127.0.0.1"));
    QVERIFY(errors.isEmpty());
}

void tst_SocketFailures::withoutIPv6TheWindowSaysWhy_data()
{
    bothWindowsData();
}

void tst_SocketFailures::withoutIPv6TheWindowSaysWhy()
{
    QFETCH(QString, caption);
    failFamily = AF_INET6;
    OPEN_WINDOW(driver, caption);
    driver.listen(9);
    driver.retype("Text4", QStringLiteral("::1"));
    driver.retype("Text1", QStringLiteral("x"));
    const QString tip = driver.box("Text4")->toolTip();
    QVERIFY2(tip.startsWith(QStringLiteral("Error %1 (EAFNOSUPPORT): ").arg(EAFNOSUPPORT)), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("::1")), qPrintable(tip));
}

void tst_SocketFailures::sendThatGoesOutEndsToIpsSign_data()
{
    bothWindowsData();
}

void tst_SocketFailures::sendThatGoesOutEndsToIpsSign()
{
    // A send to To Ip's address fails, as when a route is down for a
    // moment: To Ip shows why. The next key's send goes out, To Ip
    // unchanged, and its sign is over.
    QFETCH(QString, caption);
    LoopbackPeer peer;
    OPEN_WINDOW(driver, caption);
    driver.sendTo(peer.port());
    driver.retype("Text4", QStringLiteral("127.0.0.1"));
    failNextSend = ENETUNREACH;
    sendsToFail = 1;
    driver.retype("Text1", QStringLiteral("a"));
    QCOMPARE(sendsToFail, 0);
    QVERIFY2(driver.failureIn("Text4").startsWith(QStringLiteral("Error %1 (ENETUNREACH): ").arg(ENETUNREACH)),
             qPrintable(driver.box("Text4")->toolTip()));
    QVERIFY(driver.showsSign("Text4"));
    driver.retype("Text1", QStringLiteral("b"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("b"));
    QVERIFY2(!driver.showsSign("Text4"), qPrintable(driver.box("Text4")->toolTip()));
    QVERIFY2(driver.showsOwnDescription("Text4"), qPrintable(driver.box("Text4")->toolTip()));
}

void tst_SocketFailures::lastingReceiveErrorIsReported()
{
    // A receive error that would come again at every try is reported once,
    // and the endpoint stops reading instead of spinning on it, until the
    // next Bind.
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    int arrivals = 0;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] { ++arrivals; });
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    failReceive = EFAULT;
    QVERIFY(peer.send("unread", quint16(endpoint.LocalPort())));
    QVERIFY(errors.wait(5000));
    QCOMPARE(failureIn(errors.front()).error.number(), EFAULT);
    QCOMPARE(failureIn(errors.front()).error.source(), EndpointError::Source::System);
    QCOMPARE(failureIn(errors.front()).kind, EndpointFailure::Kind::Receiving);
    QCOMPARE(failureIn(errors.front()).concerns, EndpointFailure::Concerns::Receiving);
    const int callsAfterError = receiveCalls;
    runEventLoopTurns();                     // the datagram still waits in the socket
    QCOMPARE(receiveCalls, callsAfterError); // not read again: no spin
    QCOMPARE(errors.size(), 1);

    failReceive = 0;
    endpoint.Close();
    endpoint.Bind(QStringLiteral("0"));
    QVERIFY(peer.send("read again", quint16(endpoint.LocalPort())));
    QTRY_COMPARE(arrivals, 1);
}

void tst_SocketFailures::lastingReceiveErrorIsShownInTheWindow_data()
{
    bothWindowsData();
}

void tst_SocketFailures::lastingReceiveErrorIsShownInTheWindow()
{
    // Reported once, as a failed Start Listen is, with the note that the
    // window no longer listens; Listen Port no longer shows it listening.
    // Start Listen listens again.
    QFETCH(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.listen(9);
    const quint16 port = driver.localPort();
    QVERIFY(driver.box("Text2")->font().bold());
    LoopbackPeer peer;
    failReceive = EFAULT;
    QVERIFY(peer.send("unread", port));
    QTRY_VERIFY2(driver.errorBox(), "awaited the report that receiving failed");
    QMessageBox *report = driver.errorBox();
    QVERIFY2(report->text().startsWith(QStringLiteral("Error %1 (EFAULT): ").arg(EFAULT)), qPrintable(report->text()));
    QVERIFY2(report->text().endsWith(
                 QStringLiteral("This window no longer listens on port %1: Start Listen listens again.").arg(port)),
             qPrintable(report->text()));
    QVERIFY(!driver.box("Text2")->font().bold());
    QVERIFY2(driver.box("Text2")->toolTip().startsWith(QStringLiteral("Not listening")),
             qPrintable(driver.box("Text2")->toolTip()));
    report->accept();
    QTRY_VERIFY2(!driver.errorBox(), "awaited the report's end once accepted");
    QVERIFY(peer.send("unread too", port));
    runEventLoopTurns();
    QVERIFY(!driver.errorBox()); // once

    failReceive = 0;
    driver.press("Command1");
    QVERIFY(!driver.errorBox());
    QVERIFY(driver.box("Text2")->font().bold());
    QVERIFY(peer.send("heard again", driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("heard again"));
}

void tst_SocketFailures::passingReceiveErrorIsNot_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("ICMP error of an earlier send") << ECONNREFUSED;
    QTest::newRow("signal") << EINTR;
}

void tst_SocketFailures::passingReceiveErrorIsNot()
{
    // An ICMP error of an earlier send comes once, with the receive that
    // takes it off the socket; a signal interrupts one receive. Reading
    // goes on, and the datagram that waited is read next.
    QFETCH(int, error);
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    QString text;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] { endpoint.GetData(text); });
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    failReceive = error;
    failOnce = true;
    QVERIFY(peer.send("after the error", quint16(endpoint.LocalPort())));
    QTRY_COMPARE(text, QStringLiteral("after the error"));
    QCOMPARE(failReceive, 0); // the failing receive came first
    QCOMPARE(errors.size(), 0);
}

void tst_SocketFailures::cutPacketInformationIsAnsweredByRouting_data()
{
    QTest::addColumn<int>("whole"); // datagrams with whole packet information first
    QTest::newRow("first datagram") << 0;
    QTest::newRow("after a whole one") << 1;
}

void tst_SocketFailures::cutPacketInformationIsAnsweredByRouting()
{
    // Without its packet information a datagram is still announced and
    // answered, from the address that the routing picks; never from where
    // an earlier datagram came to.
    QFETCH(int, whole);
    cutFrom = whole;
    DatagramEndpoint endpoint;
    QString text;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] {
        endpoint.GetData(text);
        endpoint.SendData(QStringLiteral("answer"));
    });
    endpoint.Bind(QStringLiteral("0"));
    UdpPeer peer(QStringLiteral("127.0.0.1"));
    for (int i = 0; i <= whole; ++i) {
        const bool cut = i == whole;
        QVERIFY(peer.sendTo("to the second address", QStringLiteral("127.0.0.2"), quint16(endpoint.LocalPort())));
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(answer, "no answer came in time");
        QCOMPARE(text, QStringLiteral("to the second address"));
        QCOMPARE(answer->bytes, QByteArray("answer"));
        QCOMPARE(answer->fromAddress, cut ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2"));
    }
}

void tst_SocketFailures::unroutableDestinationCostsOneSend()
{
    // A destination that this computer has no route to fails the send
    // itself (ENETUNREACH), which is no earlier send's error to try again
    // after: one send, and the failure. (An answer to a sender forged from
    // such an address meets the same.) A send after one whose error came
    // back by ICMP still goes out: tst_endpoint holds that.
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(QStringLiteral("192.0.2.7"));
    endpoint.setRemotePort(9);
    sendCalls = 0;
    const int error = systemErrorOf([&] { endpoint.SendData(QStringLiteral("x")); });
    if (error == 0)
        QSKIP("this computer has a route to 192.0.2.7: tst_socketfailures_unroutable runs this in a network namespace "
              "with none (unshare)");
    QCOMPARE(error, ENETUNREACH);
    QCOMPARE(sendCalls, 1);
    // The next one costs one send too.
    QCOMPARE(systemErrorOf([&] { endpoint.SendData(QStringLiteral("y")); }), ENETUNREACH);
    QCOMPARE(sendCalls, 2);
}

QTEST_MAIN(tst_SocketFailures)
#include "tst_socketfailures.moc"
