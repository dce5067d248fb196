// The endpoint between two computers: this test runs on host A of the
// two-host bed (tests/twohost-bed), its peers on host B.

#include "datagramendpoint.h"
#include "netns.h"
#include "udppeer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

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

} // namespace

class tst_TwoHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectedPeerIsAnsweredFromTheAddressItSentTo_data();
    void connectedPeerIsAnsweredFromTheAddressItSentTo();
    void otherDestinationsKeepTheRoutingsChoice();
    void broadcastReachesTheOtherHost();
    void hostNames_data();
    void hostNames();
    void failedNameIsLookedUpAgain();
    void hangingLookupIsNotRepeatedForArrivals();
    void addressDoesNotWaitForAHangingName();
    void linkLocalDestinationWithItsScope();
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
    QTest::newRow("link-local") << Bed::BLinkLocal + u'%' + Bed::InterfaceB
                                << Bed::ALinkLocal + u'%' + Bed::InterfaceB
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
    QVERIFY(got);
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
    try {
        endpoint.SendData(QStringLiteral("to all"));
    } catch (const EndpointError &error) {
        QFAIL(error.what());
    }
    const std::optional<Datagram> got = peer->receive();
    QVERIFY2(got, "the broadcast did not reach host B");
    QCOMPARE(got->bytes, QByteArray("to all"));
    QCOMPARE(got->fromAddress, Bed::A1);
    QVERIFY(errors.isEmpty());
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

void tst_TwoHosts::failedNameIsLookedUpAgain()
{
    const auto peer = peerOnB(Bed::B);
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemoteHost(QStringLiteral("later-b"));
    endpoint.setRemotePort(peer->port());
    endpoint.SendData(QStringLiteral("too early"));
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.front().at(0).toInt(), int(EndpointError::HostNotFound));

    QFile hosts(QString::fromLatin1(Bed::HostsFile));
    QVERIFY(hosts.open(QIODevice::Append));
    hosts.write(Bed::B.toLatin1() + " later-b\n");
    hosts.close();
    endpoint.setRemoteHost(QStringLiteral("later-b")); // To Ip unchanged, as every edit writes it
    endpoint.SendData(QStringLiteral("now known"));
    const std::optional<Datagram> got = peer->receive(20000);
    QVERIFY2(got, "the name that became known was not looked up again");
    QCOMPARE(got->bytes, QByteArray("now known"));
    QCOMPARE(errors.size(), 1);
}

void tst_TwoHosts::hangingLookupIsNotRepeatedForArrivals()
{
    // Each arrival makes the sender the destination, and each edit writes
    // the name back: the name's one lookup serves them all.
    SilentResolver resolver;
    QVERIFY(resolver.isListening());
    const auto peer = peerOnB(Bed::B);
    DatagramEndpoint endpoint;
    int arrivals = 0;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] { ++arrivals; });
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemotePort(peer->port());
    endpoint.setRemoteHost(Bed::SlowName);
    endpoint.SendData(QStringLiteral("first"));
    QTRY_VERIFY(resolver.queries() > 0);
    QTest::qWait(200);
    const int oneLookup = resolver.queries();
    for (int i = 1; i <= 10; ++i) {
        QVERIFY(onHostB([&] { return peer->sendTo("arrival", Bed::A1, quint16(endpoint.LocalPort())); }));
        QTRY_COMPARE(arrivals, i);
        endpoint.setRemoteHost(Bed::SlowName);
        endpoint.SendData(QStringLiteral("edit %1").arg(i));
    }
    QTest::qWait(300);
    QCOMPARE(resolver.queries(), oneLookup);
}

void tst_TwoHosts::addressDoesNotWaitForAHangingName()
{
    SilentResolver resolver;
    QVERIFY(resolver.isListening());
    const auto peer = peerOnB(Bed::B);
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(peer->port());
    endpoint.setRemoteHost(Bed::SlowName);
    for (const char *text : {"s", "sl", "slo"})
        endpoint.SendData(QString::fromLatin1(text));
    endpoint.setRemoteHost(Bed::B);
    for (const char *text : {"f", "fa", "fas", "fast"})
        endpoint.SendData(QString::fromLatin1(text));
    for (const char *text : {"f", "fa", "fas", "fast"}) {
        const std::optional<Datagram> got = peer->receive(1000); // well within the resolver's 3 s
        QVERIFY2(got, "the sends to an address waited for the name's lookup");
        QCOMPARE(got->bytes, QByteArray(text));
    }
}

void tst_TwoHosts::linkLocalDestinationWithItsScope()
{
    const auto peer = peerOnB(Bed::BLinkLocal + u'%' + Bed::InterfaceB);
    QVERIFY(peer->isBound());
    DatagramEndpoint endpoint;
    endpoint.setRemoteHost(Bed::BLinkLocal + u'%' + Bed::InterfaceA);
    endpoint.setRemotePort(peer->port());
    endpoint.SendData(QStringLiteral("next door"));
    const std::optional<Datagram> got = peer->receive();
    QVERIFY(got);
    QCOMPARE(got->bytes, QByteArray("next door"));
    QCOMPARE(got->fromAddress.section(u'%', 0, 0), Bed::ALinkLocal);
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
    QVERIFY(answer);
    QCOMPARE(endpoint.lastText.size(), large.size());
    QCOMPARE(answer->bytes, "answer to " + large);
}

QTEST_GUILESS_MAIN(tst_TwoHosts)
#include "tst_twohost.moc"
