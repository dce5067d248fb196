// The endpoint between two computers: this test runs on host A of the
// two-host bed (tests/twohost-bed), its peers on host B.

#include "datagramendpoint.h"
#include "netns.h"
#include "testsupport.h"
#include "udppeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <dlfcn.h>
#include <sys/socket.h>
#include <cerrno>
#include <thread>
#include <memory>

namespace {

std::unique_ptr<UdpPeer> peerOnB(const QString &address, quint16 port = 0)
{
    return onHostB([&] { return std::make_unique<UdpPeer>(address, port); });
}

// An endpoint that answers every arrival the way the server window does:
// with no new destination, to the sender.
class AnsweringEndpoint : public DatagramEndpoint
{
public:
    AnsweringEndpoint()
    {
        Bind(QStringLiteral("0"));
        connect(this, &DatagramEndpoint::DataArrival, this, [this] {
            GetData(lastText);
            lastSender = RemoteHost();
            SendData(QStringLiteral("answer to ") + lastText);
        });
    }
    QString lastText;
    QString lastSender;
};

// The endpoint's reads of its socket's error queue, counted by a wrapper of
// the C library's recvmsg: all of them, and the most in a row without a
// read of datagrams between them.
std::atomic<int> errorQueueReads = 0;
std::atomic<int> errorQueueRun = 0;
std::atomic<int> longestErrorQueueRun = 0;

} // namespace

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    using Real = ssize_t (*)(int, msghdr *, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recvmsg"));
    if (flags & MSG_ERRQUEUE) {
        ++errorQueueReads;
        longestErrorQueueRun = std::max(longestErrorQueueRun.load(), ++errorQueueRun);
    }
    return real(fd, message, flags);
}

extern "C" int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    using Real = int (*)(int, mmsghdr *, unsigned int, int, timespec *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recvmmsg"));
    errorQueueRun = 0;
    return real(fd, messages, count, flags, timeout);
}

class tst_TwoHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectedPeerIsAnsweredFromTheAddressItSentTo_data();
    void connectedPeerIsAnsweredFromTheAddressItSentTo();
    void otherDestinationsKeepTheRoutingsChoice();
    void broadcastReachesTheOtherHost();
    void groupIsHeardFromTheOtherHost_data();
    void groupIsHeardFromTheOtherHost();
    void unreachableHostIsTold_data();
    void unreachableHostIsTold();
    void stormOfForgedUnreachablesIsDropped();
    void hostNames_data();
    void hostNames();
    void linkLocalDestinationWithItsScope_data();
    void linkLocalDestinationWithItsScope();
    void lookupsAreBounded();
    void largerThanTheLink_data();
    void largerThanTheLink();
};

void tst_TwoHosts::initTestCase()
{
    QString why;
    if (!inTwoHostBed(&why))
        QSKIP(qPrintable(why));
}

void tst_TwoHosts::connectedPeerIsAnsweredFromTheAddressItSentTo_data()
{
    QTest::addColumn<QString>("peerAddress"); // on B
    QTest::addColumn<QString>("target");      // A's address, as B writes it
    QTest::addColumn<QString>("sender");      // B, as A's endpoint sees it
    QTest::newRow("first IPv4") << Bed::B << Bed::A1 << Bed::B;
    QTest::newRow("second IPv4") << Bed::B << Bed::A2 << Bed::B;
    QTest::newRow("first IPv6") << Bed::Bv6 << Bed::A1v6 << Bed::Bv6;
    QTest::newRow("second IPv6") << Bed::Bv6 << Bed::A2v6 << Bed::Bv6;
    QTest::newRow("link-local") << Bed::BLinkLocal + u'%' + Bed::InterfaceB << Bed::ALinkLocal + u'%' + Bed::InterfaceB
                                << Bed::BLinkLocal + u'%' + Bed::InterfaceA;
}

void tst_TwoHosts::connectedPeerIsAnsweredFromTheAddressItSentTo()
{
    QFETCH(QString, peerAddress);
    QFETCH(QString, target);
    QFETCH(QString, sender);
    AnsweringEndpoint endpoint;
    const auto peer = peerOnB(peerAddress);
    QVERIFY(peer->isBound());
    // A connected socket takes datagrams from the address it sent to only.
    QVERIFY(onHostB([&] { return peer->connectTo(target, quint16(endpoint.LocalPort())); }));
    for (const QByteArray text : {"one", "two"}) {
        QVERIFY(peer->send(text));
        const std::optional<Datagram> answer = peer->receive();
        QVERIFY2(answer, "no answer reached the connected peer");
        QCOMPARE(answer->bytes, "answer to " + text);
        QCOMPARE(answer->fromAddress, target.section(u'%', 0, 0));
        QCOMPARE(answer->fromPort, quint16(endpoint.LocalPort()));
    }
    QCOMPARE(endpoint.lastSender, sender);
}

void tst_TwoHosts::otherDestinationsKeepTheRoutingsChoice()
{
    // An arrival at A's second address; then a send to another port of the
    // same host leaves from the address the routing picks, A's first.
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    QString text;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] { endpoint.GetData(text); });
    const auto sender = peerOnB(Bed::B);
    const auto other = peerOnB(Bed::B);
    QVERIFY(onHostB([&] { return sender->sendTo("hello", Bed::A2, quint16(endpoint.LocalPort())); }));
    QTRY_COMPARE(text, QStringLiteral("hello"));
    endpoint.setRemotePort(other->port());
    endpoint.SendData(QStringLiteral("elsewhere"));
    const std::optional<Datagram> got = other->receive();
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->bytes, QByteArray("elsewhere"));
    QCOMPARE(got->fromAddress, Bed::A1);
}

void tst_TwoHosts::broadcastReachesTheOtherHost()
{
    const auto peer = peerOnB(QStringLiteral("0.0.0.0"));
    QVERIFY(peer->isBound());
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(Bed::Broadcast);
    endpoint.setRemotePort(peer->port());
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("to all")));
    const std::optional<Datagram> got = peer->receive();
    QVERIFY2(got, "the broadcast did not reach host B");
    QCOMPARE(got->bytes, QByteArray("to all"));
    QCOMPARE(got->fromAddress, Bed::A1);
    QVERIFY(errors.isEmpty());
}

void tst_TwoHosts::groupIsHeardFromTheOtherHost_data()
{
    QTest::addColumn<QString>("listen");   // host A's Listen Port, %1 for the port
    QTest::addColumn<QString>("group");    // where host B sends
    QTest::addColumn<QString>("from");     // host B's peer
    QTest::addColumn<QString>("answerer"); // host A's address that answers
    QTest::newRow("IPv4, every interface") << "239.1.2.5:%1"
                                           << "239.1.2.5" << Bed::B << Bed::A1;
    QTest::newRow("IPv6 link-local, on the link named") << "[ff02::1:5%" + Bed::InterfaceA + "]:%1"
                                                        << "ff02::1:5%" + Bed::InterfaceB << "::" << Bed::ALinkLocal;
}

void tst_TwoHosts::groupIsHeardFromTheOtherHost()
{
    // Host A listens to a group; host B sends to it: A hears it, named as
    // the group's, and answers from its own address on the link; once A
    // listens on a plain port again, the group's datagrams no longer come.
    QFETCH(QString, listen);
    QFETCH(QString, group);
    QFETCH(QString, from);
    QFETCH(QString, answerer);
    const auto peer = peerOnB(from);
    QVERIFY(peer->isBound());
    if (!group.contains(u':'))
        QVERIFY(peer->setMulticastInterface(Bed::B));
    DatagramEndpoint endpoint;
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Bind(listen.arg(0)));
    const quint16 port = quint16(endpoint.LocalPort());
    QVERIFY2(endpoint.joinedInterfaces().contains(Bed::InterfaceA), qPrintable(endpoint.joinedInterfaces().join(u',')));
    QList<QByteArray> arrivals;
    QString sentTo;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] {
        QByteArray bytes;
        sentTo = endpoint.arrivalGroup().text();
        endpoint.GetData(bytes);
        arrivals << bytes;
        endpoint.SendBytes("answer to " + bytes);
    });
    // Sent from host B, where the group's interface has its name.
    const auto sendFromB
        = [&](const QByteArray &bytes, const QString &to) { return onHostB([&] { return peer->sendTo(bytes, to, port); }); };
    QVERIFY(sendFromB("to the group", group));
    const std::optional<Datagram> answer = peer->receive();
    QVERIFY2(answer, "no answer came from host A");
    QCOMPARE(answer->bytes, QByteArray("answer to to the group"));
    QCOMPARE(answer->fromAddress.section(u'%', 0, 0), answerer);
    QCOMPARE(sentTo, group.section(u'%', 0, 0));

    endpoint.Close();
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Bind(QString::number(port)));
    QVERIFY(sendFromB("to the group again", group));
    QVERIFY(sendFromB("direct", answerer.contains(u':') ? Bed::A1v6 : Bed::A1));
    QVERIFY2(peer->receive(), "no answer came to a datagram sent to the port");
    QCOMPARE(arrivals, (QList<QByteArray> {"to the group", "direct"}));
}

void tst_TwoHosts::hostNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("overIPv4");
    QTest::newRow("IPv4 only") << QStringLiteral("host-b") << true;
    QTest::newRow("IPv4 and IPv6: IPv4") << QStringLiteral("dual-b") << true;
    QTest::newRow("IPv6 only") << QStringLiteral("six-b") << false;
}

void tst_TwoHosts::hostNames()
{
    QFETCH(QString, name);
    QFETCH(bool, overIPv4);
    const auto ipv4 = peerOnB(Bed::B);
    const auto ipv6 = peerOnB(Bed::Bv6, ipv4->port());
    QVERIFY(ipv4->isBound() && ipv6->isBound());
    DatagramEndpoint endpoint;
    endpoint.setRemoteHost(name);
    endpoint.setRemotePort(ipv4->port());
    endpoint.SendData(QStringLiteral("by name"));
    UdpPeer &expected = overIPv4 ? *ipv4 : *ipv6;
    UdpPeer &other = overIPv4 ? *ipv6 : *ipv4;
    const std::optional<Datagram> got = expected.receive();
    QVERIFY2(got, overIPv4 ? "nothing over IPv4" : "nothing over IPv6");
    QCOMPARE(got->bytes, QByteArray("by name"));
    QVERIFY(other.staysQuiet(100));
}

void tst_TwoHosts::linkLocalDestinationWithItsScope_data()
{
    // Both links have link-local routes: the interface named picks one.
    QTest::addColumn<QString>("peerAddress"); // on B
    QTest::addColumn<QString>("toIp");        // as written on A
    QTest::addColumn<QString>("from");
    QTest::newRow("first link") << Bed::BLinkLocal + u'%' + Bed::InterfaceB << Bed::BLinkLocal + u'%' + Bed::InterfaceA
                                << Bed::ALinkLocal;
    QTest::newRow("second link") << Bed::BLinkLocal2 + u'%' + Bed::InterfaceB2 << Bed::BLinkLocal2 + u'%' + Bed::InterfaceA2
                                 << Bed::ALinkLocal2;
    QTest::newRow("second link, in brackets") << Bed::BLinkLocal2 + u'%' + Bed::InterfaceB2
                                              << u'[' + Bed::BLinkLocal2 + u'%' + Bed::InterfaceA2 + u']' << Bed::ALinkLocal2;
}

void tst_TwoHosts::linkLocalDestinationWithItsScope()
{
    QFETCH(QString, peerAddress);
    QFETCH(QString, toIp);
    QFETCH(QString, from);
    const auto peer = peerOnB(peerAddress);
    QVERIFY(peer->isBound());
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemoteHost(toIp);
    endpoint.setRemotePort(peer->port());
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("next door")));
    const std::optional<Datagram> got = peer->receive();
    QVERIFY2(got, "nothing came over the link named");
    QCOMPARE(got->bytes, QByteArray("next door"));
    QCOMPARE(got->fromAddress.section(u'%', 0, 0), from);
    QVERIFY(errors.isEmpty());
}

namespace {

qsizetype threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

void tst_TwoHosts::lookupsAreBounded()
{
    // Names against a resolver that does not answer: only a few are looked
    // up at once, each on a thread of its own; the next names wait their
    // turn and are asked as the earlier ones are answered.
    SilentResolver resolver;
    QVERIFY(resolver.isListening());
    const auto peer = peerOnB(Bed::B);
    const qsizetype before = threadCount();
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(peer->port());
    const int names = 3 * DatagramEndpoint::MaxLookupThreads;
    for (int i = 0; i < names; ++i) {
        endpoint.setRemoteHost(QStringLiteral("name-%1.example").arg(i));
        endpoint.SendData(QStringLiteral("edit %1").arg(i));
        endpoint.SendData(QStringLiteral("edit %1 again").arg(i)); // the same lookup
    }
    // (A lookup of an earlier test may still ask the resolver for its own names.)
    const auto asked = [&] { return resolver.names().filter(QStringLiteral("name-")); };
    QTRY_COMPARE(asked().size(), DatagramEndpoint::MaxLookupThreads);
    // A lookup of another endpoint's, asked after them: once the resolver
    // has it, it has what they asked for before.
    DatagramEndpoint marker;
    marker.setRemoteHost(QStringLiteral("marker.example"));
    QTRY_VERIFY2(resolver.names().contains(QStringLiteral("marker.example")),
                 qPrintable(QStringLiteral("awaited the marker's lookup; came: ") + resolver.names().join(u' ')));
    QStringList first = asked();
    first.sort();
    QStringList expected;
    for (int i = 0; i < DatagramEndpoint::MaxLookupThreads; ++i)
        expected << QStringLiteral("name-%1.example").arg(i);
    expected.sort();
    QCOMPARE(first, expected); // the first names, in any order
    // A thread for each, and the marker's.
    QVERIFY2(threadCount() <= before + DatagramEndpoint::MaxLookupThreads + 1,
             qPrintable(QStringLiteral("%1 threads, %2 before").arg(threadCount()).arg(before)));

    // Answered, the next ones are asked, in turn, until every send has
    // failed as its name did.
    QTRY_VERIFY2_WITH_TIMEOUT((resolver.answerAll(), errors.size() == 2 * names),
                              qPrintable(QStringLiteral("awaited %1 failed sends; %2 came").arg(2 * names).arg(errors.size())),
                              30000);
    for (const QList<QVariant> &error : std::as_const(errors))
        QCOMPARE(failureIn(error).error.number(), int(EndpointError::HostNotFound));
    QCOMPARE(asked().size(), names);
    QVERIFY(peer->staysQuiet(50));
}

void tst_TwoHosts::largerThanTheLink_data()
{
    QTest::addColumn<QString>("peerAddress");
    QTest::addColumn<QString>("target");
    QTest::newRow("IPv4") << Bed::B << Bed::A2;
    QTest::newRow("IPv6") << Bed::Bv6 << Bed::A2v6;
}

void tst_TwoHosts::largerThanTheLink()
{
    QFETCH(QString, peerAddress);
    QFETCH(QString, target);
    AnsweringEndpoint endpoint;
    const auto peer = peerOnB(peerAddress);
    QVERIFY(onHostB([&] { return peer->connectTo(target, quint16(endpoint.LocalPort())); }));
    const QByteArray large(60000, 'f'); // 40 frames of the 1,500-byte link
    QVERIFY(peer->send(large));
    const std::optional<Datagram> answer = peer->receive();
    QVERIFY2(answer, "no answer came in time");
    QCOMPARE(endpoint.lastText.size(), large.size());
    QCOMPARE(answer->bytes, "answer to " + large);
}

QTEST_GUILESS_MAIN(tst_TwoHosts)
void tst_TwoHosts::unreachableHostIsTold_data()
{
    QTest::addColumn<QString>("address"); // on host B's link, where no host answers
    QTest::newRow("IPv4") << QStringLiteral("10.77.0.50");
    QTest::newRow("IPv6") << QStringLiteral("fd77::50");
}

void tst_TwoHosts::unreachableHostIsTold()
{
    // A destination on the link that nobody has: the neighbour lookup
    // fails, and host A's own stack answers "host unreachable" (after its
    // retries, about 3 s). The endpoint tells it, naming who answered, and
    // goes on sending.
    QSKIP_WITHOUT_UNREACHABLE();
    QFETCH(QString, address);
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(address);
    endpoint.setRemotePort(9);
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("anyone?")));
    QVERIFY2(errors.wait(15000), "no word that the host cannot be reached");
    QCOMPARE(failureIn(errors.front()).error.number(), EndpointError::systemNumber(EHOSTUNREACH));
    const QString said = failureIn(errors.front()).error.description();
    QVERIFY2(said == QStringLiteral("This computer found no way to %1 on its network (host unreachable)").arg(address)
                 || (said.startsWith(QStringLiteral("%1 cannot be reached (").arg(address))
                     && said.endsWith(QStringLiteral(" answered: host unreachable)"))),
             qPrintable(said));
    QCOMPARE(failureIn(errors.front()).kind, EndpointFailure::Kind::Unreachable);
    QCOMPARE(failureIn(errors.front()).destinationText(), QStringLiteral("%1 port 9").arg(address));
    // The next send goes out (to host B, which is there).
    const auto peer = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
    endpoint.setRemoteHost(Bed::B);
    endpoint.setRemotePort(peer->port());
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("B?")));
    QCOMPARE_NEXT_DATAGRAM(*peer, QByteArray("B?"));
}

void tst_TwoHosts::stormOfForgedUnreachablesIsDropped()
{
    // Host B floods host A's port with ICMP errors about datagrams that A
    // never sent. None is told, and datagrams keep coming in and going out
    // during the storm. Some time after it, a real "port unreachable" is
    // told again. (What the storm costs: bench_flood.)
    QSKIP_WITHOUT_UNREACHABLE();
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    int arrivals = 0;
    connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] { ++arrivals; });
    endpoint.Bind(QStringLiteral("0"));
    const auto peer = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
    endpoint.setRemoteHost(Bed::B);
    endpoint.setRemotePort(peer->port());
    const quint16 port = quint16(endpoint.LocalPort());

    std::atomic<int> forged = 0;
    errorQueueReads = 0;
    longestErrorQueueRun = 0;
    QElapsedTimer stormClock;
    stormClock.start();
    std::jthread storm([&] { forged = sendForgedUnreachables(port, 200000); });
    int exchanged = 0;
    for (; exchanged < 200 && !(exchanged > 20 && forged > 0); ++exchanged) {
        const QByteArray text = QByteArray::number(exchanged);
        QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QString::fromLatin1(text)));
        const std::optional<Datagram> got = peer->receive();
        QVERIFY2(got && got->bytes == text, got ? got->bytes.constData() : "a send did not reach host B during the storm");
        QVERIFY(peer->sendTo(text, Bed::A1, port));
        QVERIFY2(QTest::qWaitFor([&] { return arrivals == exchanged + 1; }, 5000), "an arrival did not come in during the storm");
    }
    storm.join();
    QVERIFY2(forged > 100000, qPrintable(QStringLiteral("%1 forged errors sent").arg(int(forged))));
    // What is left of the storm on the way: a datagram sent after it came
    // the same way, and once it is announced the event loop has turned. (The
    // system may drop the first ones: the socket's buffer holds the errors
    // that wait to be read too, until the storm's pause lets them go.)
    bool after = false;
    for (int i = 0; i < 25 && !after; ++i) {
        QVERIFY(peer->sendTo("after the storm", Bed::A1, port));
        after = QTest::qWaitFor([&] { return arrivals > exchanged; }, 200);
    }
    QVERIFY2(after, "no datagram sent after the storm came in 5 s");
    runEventLoopTurns();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : failureIn(errors.front()).error.description()));
    // The storm pauses the error queue: a few hundred reads in a second,
    // then none for two, while the system drops the rest. And a turn reads
    // at most MaxUnreachablePerTurn of them, and one that finds none.
    const qint64 pauses = stormClock.elapsed() / 2000 + 1;
    QVERIFY2(errorQueueReads <= pauses * 1200,
             qPrintable(QStringLiteral("%1 reads of the error queue in %2 ms, %3 errors forged")
                            .arg(int(errorQueueReads))
                            .arg(stormClock.elapsed())
                            .arg(int(forged))));
    QVERIFY2(longestErrorQueueRun <= DatagramEndpoint::MaxUnreachablePerTurn + 1,
             qPrintable(QStringLiteral("%1 reads of the error queue in a row").arg(int(longestErrorQueueRun))));

    // A real one, once the storm is some seconds past.
    quint16 nobody = 0;
    {
        const auto gone = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
        nobody = gone->port(); // free again once it goes
    }
    endpoint.setRemoteHost(Bed::B); // as written, no longer the last sender
    endpoint.setRemotePort(nobody);
    bool told = false;
    for (int i = 0; i < 20 && !told; ++i) {
        QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("nobody?")));
        told = errors.wait(500);
    }
    QVERIFY2(told, "no word that nothing listens there, after the storm");
    QCOMPARE(failureIn(errors.front()).error.description(),
             QStringLiteral("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(Bed::B).arg(nobody));
}

#include "tst_twohost.moc"
