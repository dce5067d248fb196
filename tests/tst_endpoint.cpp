#include "datagramendpoint.h"
#include "fakeresolver.h"
#ifdef Q_OS_LINUX
#include "forgeddatagram.h"
#endif
#include "hostlookup.h"
#include "netaddress.h"
#include "porttext.h"
#include "socketcalls.h"
#include "testsupport.h"
#include "udppeer.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScopedValueRollback>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace {

struct Arrival {
    QString text;
    QString host;
    qint32 port;
};

// Records every arrival the way the windows read them.
class ArrivalLog : public QObject
{
public:
    explicit ArrivalLog(DatagramEndpoint &endpoint)
    {
        QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, this, [this, &endpoint](qint32) {
            Arrival arrival;
            endpoint.GetData(arrival.text);
            arrival.host = endpoint.RemoteHost();
            arrival.port = endpoint.RemotePort();
            arrivals.push_back(arrival);
        });
    }
    // Where they do not come in time, it says how many did.
    bool waitFor(qsizetype count, int timeoutMs = 5000)
    {
        if (QTest::qWaitFor([&] { return arrivals.size() >= count; }, timeoutMs))
            return true;
        qWarning("awaited %lld arrivals for %d ms; %lld came", qlonglong(count), timeoutMs, qlonglong(arrivals.size()));
        return false;
    }
    QList<Arrival> arrivals;
};

} // namespace

class tst_Endpoint : public QObject
{
    Q_OBJECT

private slots:
    void portText_data();
    void portText();
    void addressFamilyIsKept_data();
    void addressFamilyIsKept();
    void quotedTextIsCut_data();
    void quotedTextIsCut();
    void bindText_data();
    void bindText();
    void closeAndRebind();
    void portInUse_data();
    void portInUse();
    void remotePortRange_data();
    void remotePortRange();
    void receive_data();
    void receive();
    void send_data();
    void send();
    void tooLarge_data();
    void tooLarge();
    void sendWithoutDestination();
    void sendBeforeBind();
    void senderRecorded_data();
    void senderRecorded();
    void answerLeavesFromTheAddressSentTo();
    void bracketedAddress_data();
    void bracketedAddress();
    void hostName();
    void nameIsReusedAfterArrivals();
    void addressDoesNotWaitBehindAName();
    void unreachableDestinationIsTold_data();
    void unreachableDestinationIsTold();
    void unknownHostName_data();
    void unknownHostName();
    void failureNamesWhatItConcerns_data();
    void failureNamesWhatItConcerns();
    void destroyedWhileLookingUp();
    void arrivalsPerTurnAreBounded();
    void slowHandlersYieldTheLoop();
    void arrivalsDuringSlowHandlersAreNotLeftBehind();
    void steadyExchangeNeverStalls_data();
    void steadyExchangeNeverStalls();
    void burstIsKeptWhole();
    void nestedLoopInAHandler();
    void closeInAHandler();
    void quietEndpointRestsAfterTraffic();
    void ipv6ScopeIsKept_data();
    void ipv6ScopeIsKept();
    void errorsHaveTheirOwnWords_data();
    void errorsHaveTheirOwnWords();
    void withoutNetwork();
    void listenAddressText_data();
    void listenAddressText();
    void listensOnOneAddress_data();
    void listensOnOneAddress();
    void listensToAGroup_data();
    void listensToAGroup();
    void answersThatCouldStormAreRefused_data();
    void answersThatCouldStormAreRefused();
};

void tst_Endpoint::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("value");

    QTest::newRow("digits") << "3001" << 0 << 3001;
    QTest::newRow("blanks around") << " \t3001  " << 0 << 3001;
    QTest::newRow("plus sign") << "+80" << 0 << 80;
    QTest::newRow("minus sign") << "-1" << 0 << -1;
    QTest::newRow("leading zeros") << "0002000" << 0 << 2000;
    QTest::newRow("port 0") << "0" << 0 << 0;
    QTest::newRow("port 1") << "1" << 0 << 1;
    QTest::newRow("largest port") << "65535" << 0 << 65535;
    QTest::newRow("one past the largest port") << "65536" << 0 << 65536;
    QTest::newRow("largest") << "2147483647" << 0 << 2147483647;
    QTest::newRow("smallest") << "-2147483648" << 0 << int(-2147483648LL);
    QTest::newRow("empty") << "" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("blanks only") << "   " << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("sign only") << "-" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("two signs") << "+-1" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("fraction") << "3001.5" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("exponent") << "3e3" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("hexadecimal") << "0x10" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("blank inside") << "30 01" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("letters") << "port" << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("other digits") << QString::fromUtf8("\u0663\u0660\u0660\u0661") << int(EndpointError::TypeMismatch) << 0;
    QTest::newRow("above 32 bits") << "2147483648" << int(EndpointError::Overflow) << 0;
    QTest::newRow("below 32 bits") << "-2147483649" << int(EndpointError::Overflow) << 0;
    QTest::newRow("beyond 64 bits") << "123456789012345678901234567890" << int(EndpointError::Overflow) << 0;
}

void tst_Endpoint::portText()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(int, value);
    try {
        const qint32 port = portFromText(text);
        QCOMPARE(error, 0);
        QCOMPARE(port, value);
    } catch (const EndpointError &e) {
        QCOMPARE(e.number(), error);
        QCOMPARE(e.source(), EndpointError::Source::Program); // 13 here is no permission error
        QVERIFY2(e.description().contains(QLatin1Char('"') + text + QLatin1Char('"')), qPrintable(e.description()));
        QCOMPARE(QString::fromUtf8(e.what()), e.description());
    }
    // The forms with an error value say the same, without throwing; as a
    // port from 1, the text is one where it is a number from 1 to 65535.
    std::optional<EndpointError> told;
    const qint32 read = portFromText(text, told);
    QCOMPARE(told ? told->number() : 0, error);
    QCOMPARE(read, error == 0 ? value : 0);
    const qint32 port = portInRange(text, 1, QStringLiteral("To Port"), told);
    const bool isPort = error == 0 && value >= 1 && value <= 65535;
    QCOMPARE(port, isPort ? value : -1);
    QCOMPARE(told.has_value(), !isPort);
    if (told) {
        QCOMPARE(told->number(), error == 0 ? int(EndpointError::InvalidPort) : error);
        QCOMPARE(told->description(),
                 QStringLiteral("To Port: %1 is not a port number (1 to 65535)").arg(EndpointError::quoted(text)));
    }
}

void tst_Endpoint::addressFamilyIsKept_data()
{
    // An address as the endpoint keeps it: IPv4, also where it comes
    // IPv4-mapped; every other IPv6 address as IPv6, the unspecified one
    // too (which QHostAddress would give as 0.0.0.0).
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ipv4");
    QTest::addColumn<QString>("text");
    QTest::newRow("IPv4") << "192.0.2.7" << true << "192.0.2.7";
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.7" << true << "192.0.2.7";
    QTest::newRow("IPv4-mapped unspecified") << "::ffff:0.0.0.0" << true << "0.0.0.0";
    QTest::newRow("IPv6 unspecified") << "::" << false << "::";
    QTest::newRow("IPv6 loopback") << "::1" << false << "::1";
    QTest::newRow("IPv4-compatible, an IPv6 address") << "::192.0.2.7" << false << "::192.0.2.7";
}

void tst_Endpoint::addressFamilyIsKept()
{
    QFETCH(QString, address);
    QFETCH(bool, ipv4);
    QFETCH(QString, text);
    const NetAddress kept = NetAddress::fromHostAddress(QHostAddress(address));
    QCOMPARE(kept.family, ipv4 ? NetAddress::IPv4 : NetAddress::IPv6);
    QCOMPARE(kept.text(), text);
}

void tst_Endpoint::quotedTextIsCut_data()
{
    // What a report quotes of a typed text: 40 characters whole, a longer
    // text cut there with its length, never inside a surrogate pair.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("quoted");
    const QString pair = QStringLiteral("\U0001F600");
    QTest::newRow("40, whole") << QString(40, u'a') << QStringLiteral("\"%1\"").arg(QString(40, u'a'));
    QTest::newRow("41, cut") << QString(41, u'a') << QStringLiteral("\"%1\u2026\" (41 characters)").arg(QString(40, u'a'));
    QTest::newRow("a pair across the cut") << QString(39, u'a') + pair + u'b'
                                           << QStringLiteral("\"%1\u2026\" (42 characters)").arg(QString(39, u'a'));
    QTest::newRow("a pair just before the cut")
        << QString(38, u'a') + pair + u'b' << QStringLiteral("\"%1\u2026\" (41 characters)").arg(QString(38, u'a') + pair);
}

void tst_Endpoint::quotedTextIsCut()
{
    QFETCH(QString, typed);
    QFETCH(QString, quoted);
    QCOMPARE(EndpointError::quoted(typed), quoted);
}

void tst_Endpoint::bindText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");

    QTest::newRow("free port") << "0" << 0;
    QTest::newRow("free port with blanks") << " 0 " << 0;
    QTest::newRow("above range") << "65536" << int(EndpointError::InvalidPort);
    QTest::newRow("negative") << "-1" << int(EndpointError::InvalidPort);
    QTest::newRow("not a number") << "two thousand" << int(EndpointError::TypeMismatch);
    QTest::newRow("empty") << "" << int(EndpointError::TypeMismatch);
    QTest::newRow("overflow") << "99999999999" << int(EndpointError::Overflow);
}

void tst_Endpoint::bindText()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    DatagramEndpoint endpoint;
    QCOMPARE(errorOf([&] { endpoint.Bind(text); }), error);
    if (error == 0)
        QVERIFY(endpoint.LocalPort() > 0);
    else
        QCOMPARE(endpoint.LocalPort(), 0);
}

void tst_Endpoint::closeAndRebind()
{
    DatagramEndpoint endpoint;
    endpoint.Close(); // never bound: nothing to do
    endpoint.Close();
    endpoint.Bind(QStringLiteral("0"));
    const qint32 port = endpoint.LocalPort();
    QVERIFY(port > 0);
    QCOMPARE(errorOf([&] { endpoint.Bind(QStringLiteral("0")); }), int(EndpointError::InvalidState));

    endpoint.Close();
    QCOMPARE(endpoint.LocalPort(), 0);
    LoopbackPeer taker(QHostAddress::AnyIPv4, port); // the port is free at once
    QVERIFY2(taker.isBound(), qPrintable(QString::number(taker.bindError())));
    QCOMPARE(systemErrorOf([&] { endpoint.Bind(QString::number(port)); }), EndpointError::systemNumber(EADDRINUSE));
}

void tst_Endpoint::portInUse_data()
{
    QTest::addColumn<int>("holder");
    QTest::addColumn<bool>("shareable");
    QTest::newRow("IPv4 wildcard") << int(QHostAddress::AnyIPv4) << false;
    QTest::newRow("IPv4 loopback") << int(QHostAddress::LocalHost) << false;
    QTest::newRow("IPv6 loopback") << int(QHostAddress::LocalHostIPv6) << false;
    // Holders that would share their port with a socket that asks to share.
    QTest::newRow("shareable IPv4 wildcard") << int(QHostAddress::AnyIPv4) << true;
    QTest::newRow("shareable IPv4 loopback") << int(QHostAddress::LocalHost) << true;
    QTest::newRow("shareable IPv6 loopback") << int(QHostAddress::LocalHostIPv6) << true;
    QTest::newRow("another endpoint") << -1 << false;
}

void tst_Endpoint::portInUse()
{
    QFETCH(int, holder);
    QFETCH(bool, shareable);
    DatagramEndpoint other;
    std::unique_ptr<LoopbackPeer> peer;
    quint16 port;
    if (holder < 0) {
        other.Bind(QStringLiteral("0"));
        port = other.LocalPort();
    } else {
        peer = std::make_unique<LoopbackPeer>(QHostAddress::SpecialAddress(holder), 0,
                                              shareable ? UdpPeer::Shareable : UdpPeer::Exclusive);
        QSKIP_WITHOUT_LOOPBACK(*peer);
        port = peer->port();
    }
    DatagramEndpoint endpoint;
    try {
        endpoint.Bind(QString::number(port));
        QFAIL("a second bind of the port succeeded");
    } catch (const EndpointError &e) {
        QCOMPARE(e.number(), EndpointError::systemNumber(EADDRINUSE));
        QCOMPARE(e.source(), EndpointError::Source::System);
        QVERIFY2(e.description().contains(QString::number(port)), qPrintable(e.description()));
    }
    QCOMPARE(endpoint.LocalPort(), 0);
}

void tst_Endpoint::remotePortRange_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("lowest") << 1 << true;
    QTest::newRow("highest") << 65535 << true;
    QTest::newRow("zero") << 0 << false;
    QTest::newRow("negative") << -3001 << false;
    QTest::newRow("above") << 65536 << false;
    QTest::newRow("far above") << 2147483647 << false;
}

void tst_Endpoint::remotePortRange()
{
    QFETCH(int, port);
    QFETCH(bool, accepted);
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(3001);
    QCOMPARE(errorOf([&] { endpoint.setRemotePort(port); }), accepted ? 0 : int(EndpointError::InvalidPort));
    QCOMPARE(endpoint.RemotePort(), accepted ? port : 3001);
}

void tst_Endpoint::receive_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("hello") << QStringLiteral("hello");
    QTest::newRow("CR LF") << QByteArray("one\r\ntwo") << QStringLiteral("one\r\ntwo");
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << QStringView(u"a\0b", 3).toString();
    QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e \xf0\x9f\x98\x80")
                           << QString::fromUtf8("Grüße 😀");
    QTest::newRow("invalid UTF-8") << QByteArray("a\xff\xfe"
                                                 "b")
                                   << QStringView(u"a\uFFFD\uFFFDb").toString();
    QTest::newRow("cut sequence") << QByteArray("end\xe2\x82") << QStringView(u"end\uFFFD\uFFFD").toString();
    QTest::newRow("largest IPv4") << QByteArray(65507, 'x') << QString(65507, u'x');
}

void tst_Endpoint::receive()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    QVERIFY(peer.send(bytes, endpoint.LocalPort()));
    QVERIFY(log.waitFor(1));
    QCOMPARE(log.arrivals.front().text, text);
    QVERIFY(peer.staysQuiet(50));
    QCOMPARE(log.arrivals.size(), 1);
}

void tst_Endpoint::send_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ipv6");

    QTest::newRow("empty") << QString() << QByteArray() << false;
    QTest::newRow("line") << QStringLiteral("Text1") << QByteArray("Text1") << false;
    QTest::newRow("NUL inside") << QStringView(u"a\0b", 3).toString() << QByteArray("a\0b", 3) << false;
    QTest::newRow("UTF-8") << QString::fromUtf8("Grüße 😀")
                           << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e \xf0\x9f\x98\x80")
                           << false;
    QTest::newRow("largest IPv4") << QString(65507, u'y') << QByteArray(65507, 'y') << false;
    QTest::newRow("IPv6 line") << QStringLiteral("over six") << QByteArray("over six") << true;
    QTest::newRow("largest IPv6") << QString(65527, u'z') << QByteArray(65527, 'z') << true;
}

void tst_Endpoint::send()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ipv6);
    LoopbackPeer peer(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    QSKIP_WITHOUT_LOOPBACK(peer);
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(ipv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    endpoint.setRemotePort(peer.port());
    endpoint.SendData(text);
    const std::optional<Datagram> got = peer.receive();
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->bytes, bytes);
    QCOMPARE(got->fromPort, endpoint.LocalPort());
    QVERIFY(peer.staysQuiet(50));
}

void tst_Endpoint::tooLarge_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one byte over") << QString(65508, u'x');
    QTest::newRow("over in UTF-8 only") << QString(40000, u'é');
    QTest::newRow("far over") << QString(1 << 20, u'x');
}

void tst_Endpoint::tooLarge()
{
    QFETCH(QString, text);
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    endpoint.setRemotePort(peer.port());
    QCOMPARE(systemErrorOf([&] { endpoint.SendData(text); }), EndpointError::systemNumber(EMSGSIZE));
    QVERIFY(peer.staysQuiet());
    endpoint.SendData(QStringLiteral("after")); // the endpoint goes on working
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("after"));
}

void tst_Endpoint::sendWithoutDestination()
{
    DatagramEndpoint endpoint;
    QCOMPARE(systemErrorOf([&] { endpoint.SendData(QStringLiteral("x")); }), EndpointError::systemNumber(EDESTADDRREQ));
    endpoint.setRemotePort(9);
    QCOMPARE(systemErrorOf([&] { endpoint.SendData(QStringLiteral("x")); }), EndpointError::systemNumber(EDESTADDRREQ));
    QCOMPARE(endpoint.LocalPort(), 0); // a send that cannot go binds no port
}

void tst_Endpoint::sendBeforeBind()
{
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    endpoint.setRemotePort(peer.port());
    endpoint.SendData(QStringLiteral("first"));
    const std::optional<Datagram> got = peer.receive();
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->bytes, QByteArray("first"));
    QVERIFY(got->fromPort != 0);
    QCOMPARE(endpoint.LocalPort(), got->fromPort);

    QVERIFY(peer.send("answer", got->fromPort)); // answers reach the free port
    QVERIFY(log.waitFor(1));
    QCOMPARE(log.arrivals.front().text, QStringLiteral("answer"));
}

void tst_Endpoint::senderRecorded_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4") << int(QHostAddress::LocalHost) << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << int(QHostAddress::LocalHostIPv6) << QStringLiteral("::1");
}

void tst_Endpoint::senderRecorded()
{
    QFETCH(int, address);
    QFETCH(QString, host);
    LoopbackPeer peer(QHostAddress::SpecialAddress(address), 0);
    QSKIP_WITHOUT_LOOPBACK(peer);
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(QStringLiteral("192.0.2.1"));
    endpoint.setRemotePort(7);
    QVERIFY(peer.send("ping", endpoint.LocalPort()));
    QVERIFY(log.waitFor(1));
    QCOMPARE(log.arrivals.front().host, host);
    QCOMPARE(log.arrivals.front().port, qint32(peer.port()));

    // An answer without a new destination goes back to the sender.
    endpoint.SendData(QStringLiteral("pong"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("pong"));
}

void tst_Endpoint::hostName()
{
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemoteHost(QStringLiteral("localhost"));
    QCOMPARE(endpoint.RemoteHost(), QStringLiteral("localhost"));
    endpoint.setRemotePort(peer.port());
    // Sends wait for the lookup and then go out in order.
    for (const char *text : {"one", "two", "three"})
        endpoint.SendData(QString::fromLatin1(text));
    for (const char *text : {"one", "two", "three"}) {
        const std::optional<Datagram> got = peer.receive();
        QVERIFY2(got, "no datagram came in time");
        QCOMPARE(got->bytes, QByteArray(text));
    }
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    endpoint.SendData(QStringLiteral("four"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("four"));
}

void tst_Endpoint::answerLeavesFromTheAddressSentTo()
{
    // A connected peer takes datagrams only from the address it sent to:
    // on loopback, 127.0.0.2, which is not the address the routing picks
    // (127.0.0.1). A send elsewhere leaves from the routing's choice.
    if (SocketCalls::underWine())
        QSKIP("under Wine, WSASendMsg drops the control data that Qt's writeDatagram gives it for "
              "QNetworkDatagram::setSender (IPV6_PKTINFO): an arrival's packet information comes "
              "(its datagram's destination 127.0.0.2 is read right), but the answer leaves from 127.0.0.1, "
              "the routing's choice");
    DatagramEndpoint endpoint;
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] {
        QString text;
        endpoint.GetData(text);
        endpoint.SendData(QStringLiteral("answer to ") + text);
    });
    endpoint.Bind(QStringLiteral("0"));
    UdpPeer peer(QStringLiteral("127.0.0.1"));
    QVERIFY(peer.connectTo(QStringLiteral("127.0.0.2"), quint16(endpoint.LocalPort())));
    for (const QByteArray text : {"one", "two"}) {
        QVERIFY(peer.send(text));
        const std::optional<Datagram> answer = peer.receive();
        QVERIFY2(answer, "the answer did not come from 127.0.0.2");
        QCOMPARE(answer->bytes, "answer to " + text);
        QCOMPARE(answer->fromAddress, QStringLiteral("127.0.0.2"));
    }
    LoopbackPeer other;
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    endpoint.setRemotePort(other.port());
    endpoint.SendData(QStringLiteral("elsewhere"));
    const std::optional<Datagram> got = other.receive();
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->fromAddress, QStringLiteral("127.0.0.1"));
}

void tst_Endpoint::bracketedAddress_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ipv6");
    QTest::newRow("IPv6") << QStringLiteral("[::1]") << true;
    QTest::newRow("IPv4-mapped") << QStringLiteral("[::ffff:127.0.0.1]") << false;
}

void tst_Endpoint::bracketedAddress()
{
    // As copied from a URL: the address inside the brackets, with no lookup.
    QFETCH(QString, host);
    QFETCH(bool, ipv6);
    LoopbackPeer peer(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    QSKIP_WITHOUT_LOOPBACK(peer);
    DatagramEndpoint endpoint;
    endpoint.setRemoteHost(host);
    QCOMPARE(endpoint.RemoteHost(), host);
    endpoint.setRemotePort(peer.port());
    endpoint.SendData(QStringLiteral("bracketed"));
    const std::optional<Datagram> got = peer.receive(0); // sent at once: no lookup to wait for
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->bytes, QByteArray("bracketed"));
}

void tst_Endpoint::nameIsReusedAfterArrivals()
{
    // An arrival makes the sender the destination; the next edit writes the
    // name back, whose lookup is done already: the send goes at once,
    // without a new lookup (which would wait for the event loop).
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(QStringLiteral("localhost"));
    endpoint.setRemotePort(peer.port());
    endpoint.SendData(QStringLiteral("first"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("first"));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(peer.send("back", quint16(endpoint.LocalPort())));
        QVERIFY(log.waitFor(i + 1));
        QCOMPARE(endpoint.RemoteHost(), QStringLiteral("127.0.0.1"));
        endpoint.setRemoteHost(QStringLiteral("localhost"));
        endpoint.setRemotePort(peer.port());
        endpoint.SendData(QStringLiteral("again %1").arg(i));
        const std::optional<Datagram> got = peer.receive(0);
        QVERIFY2(got, "the name was looked up again");
        QCOMPARE(got->bytes, QStringLiteral("again %1").arg(i).toUtf8());
    }
}

void tst_Endpoint::addressDoesNotWaitBehindAName()
{
    // Sends to a name wait for its lookup; a send to an address meanwhile
    // goes at once, and the name's sends follow in their order.
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(QStringLiteral("localhost"));
    endpoint.SendData(QStringLiteral("named 1"));
    endpoint.SendData(QStringLiteral("named 2"));
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    endpoint.SendData(QStringLiteral("fast"));
    const std::optional<Datagram> first = peer.receive(0);
    QVERIFY2(first, "the send to an address waited");
    QCOMPARE(first->bytes, QByteArray("fast"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("named 1"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("named 2"));
    QVERIFY(peer.staysQuiet(50));
}

void tst_Endpoint::destroyedWhileLookingUp()
{
    // Closing a window deletes its endpoint, whenever its lookup ends: an
    // endpoint deleted just as its lookup's result comes must not be
    // reached by it. Deleted within 0 to 120 us of the send, a lookup in the
    // hosts file ends about then.
    LoopbackPeer peer;
    // The system's resolver, its lookups counted as they start and end.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    setHostLookupStarter([started, ended](std::string name, std::function<void(HostLookupResult)> done) {
        ++*started;
        startSystemHostLookup(std::move(name), [ended, done = std::move(done)](HostLookupResult result) {
            done(std::move(result));
            ++*ended;
        });
    });
    const auto restore = qScopeGuard([] { setHostLookupStarter({}); });
    QElapsedTimer clock;
    clock.start();
    int rounds = 0;
    for (; rounds < 4000 && clock.elapsed() < 20000; ++rounds) {
        auto *endpoint = new DatagramEndpoint;
        endpoint->setRemoteHost(QStringLiteral("localhost"));
        endpoint->setRemotePort(peer.port());
        endpoint->SendData(QStringLiteral("x"));
        QElapsedTimer wait;
        wait.start();
        const qint64 until = (rounds * 7919) % 120'000;
        while (wait.nsecsElapsed() < until)
            QCoreApplication::processEvents();
        delete endpoint;
    }
    // What holds: no crash (the sanitizers' build sees a result reaching a
    // deleted endpoint), and nothing sent once every endpoint is gone.
    int sent = 0;
    while (peer.receive(0))
        ++sent;
    // Once every lookup has ended and the event loop has taken what they
    // posted: nothing more was sent.
    QTRY_VERIFY2_WITH_TIMEOUT(
        *ended == *started,
        qPrintable(QStringLiteral("awaited the end of %1 lookups; %2 ended").arg(int(*started)).arg(int(*ended))), 20000);
    runEventLoopTurns();
    QVERIFY2(!peer.receive(0), "a datagram was sent after its endpoint was deleted");
    QVERIFY(sent <= rounds);
    qInfo("%d endpoints deleted while looking up; %d sent before they went", rounds, sent);
}

void tst_Endpoint::unknownHostName_data()
{
    QTest::addColumn<QString>("name");
    // Fails before any resolver is asked: the lookup has ended by the time
    // the send looks at it. (A well-formed name that is unknown would ask
    // this machine's resolver, and its servers; the two-host bed asks a
    // resolver of its own: tst_twohost.)
    QTest::newRow("malformed") << QStringLiteral("bad..name");
}

void tst_Endpoint::unknownHostName()
{
    QFETCH(QString, name);
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemoteHost(name);
    endpoint.setRemotePort(9);
    QCOMPARE(errorOf([&] { endpoint.SendData(QStringLiteral("lost")); }), 0);
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::HostNotFound));
    QVERIFY(failureIn(errors.front()).error.description().contains(name));
    QCOMPARE(failureIn(errors.front()).error.source(), EndpointError::Source::Program);
    // The next send asks again, and fails again the same way.
    QCOMPARE(errorOf([&] { endpoint.SendData(QStringLiteral("again")); }), 0);
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.size(), 2);
    QCOMPARE(failureIn(errors.back()).error.number(), int(EndpointError::HostNotFound));
}

// How a failure is brought about, in failureNamesWhatItConcerns.
enum class Provoke {
    Lookup,         // a name that the resolver fails
    Malformed,      // a text that is no host name
    Dropped,        // sends past the bound of those that wait
    WaitingTooLong, // a waiting text too long for the address it resolves to
    AtOnce,         // a text too long, refused at once
    NoHost,         // no host written
    NoPort,         // a host, no port
    Answer,         // an answer too long for its sender
    Unreachable,    // a port where nothing listens
};

void tst_Endpoint::failureNamesWhatItConcerns_data()
{
    using Kind = EndpointFailure::Kind;
    using Concerns = EndpointFailure::Concerns;
    QTest::addColumn<Provoke>("provoke");
    QTest::addColumn<EndpointFailure::Kind>("kind");
    QTest::addColumn<EndpointFailure::Concerns>("concerns");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("host");        // as the failure names it
    QTest::addColumn<QString>("destination"); // where it says the send went; %1 the peer's port
    const int tooLong = EndpointError::systemNumber(EMSGSIZE);
    QTest::newRow("a name that fails") << Provoke::Lookup << Kind::Lookup << Concerns::Destination
                                       << int(EndpointError::HostNotFound) << "slow.test"
                                       << "slow.test port %1";
    QTest::newRow("no host name") << Provoke::Malformed << Kind::Lookup << Concerns::Destination
                                  << int(EndpointError::HostNotFound) << "no such host"
                                  << "no such host port %1";
    QTest::newRow("sends dropped past the bound")
        << Provoke::Dropped << Kind::DroppedSends << Concerns::Destination << int(EndpointError::SendsDropped) << "slow.test"
        << "slow.test port %1";
    QTest::newRow("a waiting text too long for IPv4")
        << Provoke::WaitingTooLong << Kind::WaitingSend << Concerns::Text << tooLong << "slow.test"
        << "127.0.0.1 port %1";
    QTest::newRow("a text refused at once") << Provoke::AtOnce << Kind::Send << Concerns::Text << tooLong << "127.0.0.1"
                                            << "127.0.0.1 port %1";
    QTest::newRow("no host written") << Provoke::NoHost << Kind::Send << Concerns::Destination
                                     << EndpointError::systemNumber(EDESTADDRREQ) << ""
                                     << "";
    QTest::newRow("a host but no port") << Provoke::NoPort << Kind::Send << Concerns::Port
                                        << EndpointError::systemNumber(EDESTADDRREQ) << "127.0.0.1"
                                        << "127.0.0.1";
    QTest::newRow("an answer too long for its sender")
        << Provoke::Answer << Kind::Send << Concerns::Answer << tooLong << "127.0.0.1"
        << "127.0.0.1 port %1";
    QTest::newRow("nothing listens there") << Provoke::Unreachable << Kind::Unreachable << Concerns::Port
                                           << EndpointError::systemNumber(ECONNREFUSED) << "127.0.0.1"
                                           << "127.0.0.1 port %1";
}

void tst_Endpoint::failureNamesWhatItConcerns()
{
    // Each failure, told later or thrown at once, says what failed, which
    // part of the destination or the text it is about, and the send's
    // destination as written and as resolved: what a window needs to put
    // it on the right box, or on none.
    QFETCH(Provoke, provoke);
    QFETCH(EndpointFailure::Kind, kind);
    QFETCH(EndpointFailure::Concerns, concerns);
    QFETCH(int, number);
    QFETCH(QString, host);
    QFETCH(QString, destination);
    if (provoke == Provoke::Unreachable)
        QSKIP_WITHOUT_UNREACHABLE();
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy told(&endpoint, &DatagramEndpoint::Error);
    std::optional<EndpointFailure> failure;
    const auto send = [&](const QString &text) {
        try {
            endpoint.SendData(text);
        } catch (const EndpointError &error) {
            failure = endpoint.failureOf(error);
        }
    };
    const QString tooLongForIPv4(65508, u'x');
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(provoke == Provoke::NoHost ? QString() : host);
    quint16 port = peer.port();
    if (provoke == Provoke::Unreachable)
        port = portNobodyHolds();
    if (provoke != Provoke::NoPort)
        endpoint.setRemotePort(port);

    switch (provoke) {
    case Provoke::Lookup:
        send(QStringLiteral("x"));
        QCOMPARE(resolver.waiting(host), 1);
        resolver.fail(host);
        break;
    case Provoke::Dropped:
        for (int i = 0; !failure && told.isEmpty() && i < 20; ++i) {
            send(QString(64000, u'd'));
            QCoreApplication::processEvents();
        }
        break;
    case Provoke::WaitingTooLong:
        send(tooLongForIPv4);
        resolver.answer(host, {QStringLiteral("127.0.0.1")});
        break;
    case Provoke::Answer:
        QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] { send(tooLongForIPv4); });
        QVERIFY(peer.send("answer me", quint16(endpoint.LocalPort())));
        QTRY_VERIFY2(failure, "the answer to the arrival was not refused");
        break;
    case Provoke::AtOnce:
        send(tooLongForIPv4);
        break;
    case Provoke::Malformed:
    case Provoke::NoHost:
    case Provoke::NoPort:
    case Provoke::Unreachable:
        send(QStringLiteral("x"));
        break;
    }
    if (!failure) {
        QTRY_VERIFY2(!told.isEmpty(), "no failure was told");
        failure = failureIn(told.front());
    }
    QCOMPARE(failure->kind, kind);
    QCOMPARE(failure->concerns, concerns);
    QCOMPARE(failure->error.number(), number);
    QCOMPARE(failure->host, host);
    QCOMPARE(failure->destinationText(), destination.contains(u'%') ? destination.arg(port) : destination);
    // Only a failure about the text carries it, to tell it from an edit.
    QCOMPARE(failure->text, provoke == Provoke::WaitingTooLong ? tooLongForIPv4.toUtf8() : QByteArray());
}

void tst_Endpoint::unreachableDestinationIsTold_data()
{
    QTest::addColumn<QHostAddress::SpecialAddress>("loopback");
    QTest::newRow("IPv4") << QHostAddress::LocalHost;
    QTest::newRow("IPv6") << QHostAddress::LocalHostIPv6;
}

void tst_Endpoint::unreachableDestinationIsTold()
{
    // Sends to a port where nothing listens: the computer's "port
    // unreachable" is told once for the destination, as no lasting failure.
    // Every send after it goes out, to a peer that listens, and datagrams
    // still arrive.
    QFETCH(QHostAddress::SpecialAddress, loopback);
    LoopbackPeer peer(loopback);
    QSKIP_WITHOUT_LOOPBACK(peer);
    const quint16 nobody = portNobodyHolds(loopback);
    const QString address = QHostAddress(loopback).toString();
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemoteHost(address);
    endpoint.setRemotePort(nobody);
    for (int i = 0; i < 3; ++i)
        QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QStringLiteral("nobody")));
    if (SocketsTellUnreachable) {
        QVERIFY2(errors.wait(5000), "no word that nothing listens there");
        QCOMPARE(failureIn(errors.front()).error.number(), EndpointError::systemNumber(ECONNREFUSED));
        QCOMPARE(
            failureIn(errors.front()).error.description(),
            QStringLiteral("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(address).arg(nobody));
        QCOMPARE(failureIn(errors.front()).kind, EndpointFailure::Kind::Unreachable);
        QCOMPARE(failureIn(errors.front()).destinationText(), QStringLiteral("%1 port %2").arg(address).arg(nobody));
    } else {
        QVERIFY(!errors.wait(300));
    }

    endpoint.setRemotePort(peer.port());
    for (int i = 0; i < 5; ++i) {
        const QByteArray text = "after " + QByteArray::number(i);
        QVERIFY_NO_ENDPOINT_ERROR(endpoint.SendData(QString::fromLatin1(text)));
        QCOMPARE_NEXT_DATAGRAM(peer, text);
    }
    QVERIFY(peer.send("still here", endpoint.LocalPort()));
    QVERIFY(log.waitFor(1));
    QCOMPARE(log.arrivals.back().text, QStringLiteral("still here"));
    // The answers told of the port where nothing listened, and nothing else.
    for (const QList<QVariant> &error : std::as_const(errors))
        QCOMPARE(failureIn(error).kind, EndpointFailure::Kind::Unreachable);
}

void tst_Endpoint::arrivalsPerTurnAreBounded()
{
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    const int total = 5 * DatagramEndpoint::MaxArrivalsPerTurn;
    for (int i = 0; i < total; ++i)
        QVERIFY(peer.send(QByteArray::number(i), endpoint.LocalPort()));

    qsizetype before = 0;
    for (int turn = 0; turn < 1000 && log.arrivals.size() < total; ++turn) {
        QCoreApplication::processEvents();
        QVERIFY(log.arrivals.size() - before <= DatagramEndpoint::MaxArrivalsPerTurn);
        before = log.arrivals.size();
    }
    QCOMPARE(log.arrivals.size(), total);
    for (int i = 0; i < total; ++i)
        QCOMPARE(log.arrivals[i].text, QString::number(i));
}

void tst_Endpoint::slowHandlersYieldTheLoop()
{
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(DatagramEndpoint::TurnBudgetMs - 1)); });
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    const int total = 10;
    for (int i = 0; i < total; ++i)
        QVERIFY(peer.send(QByteArray::number(i), endpoint.LocalPort()));
    QVERIFY(log.waitFor(1));
    QVERIFY2(log.arrivals.size() <= 2, qPrintable(QString::number(log.arrivals.size()))); // one turn's budget
    QVERIFY(log.waitFor(total));
    for (int i = 0; i < total; ++i)
        QCOMPARE(log.arrivals[i].text, QString::number(i));
}

void tst_Endpoint::arrivalsDuringSlowHandlersAreNotLeftBehind()
{
    // Datagrams that come while slow handlers work through a batch, over
    // several turns, are all read in the end.
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    LoopbackPeer peer;
    const int first = 10, later = 20;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, [&] {
        if (log.arrivals.size() == 1) {
            for (int i = first; i < first + later; ++i)
                peer.send(QByteArray::number(i), quint16(endpoint.LocalPort()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(DatagramEndpoint::TurnBudgetMs - 1));
    });
    endpoint.Bind(QStringLiteral("0"));
    for (int i = 0; i < first; ++i)
        QVERIFY(peer.send(QByteArray::number(i), endpoint.LocalPort()));
    QVERIFY2(log.waitFor(first + later), qPrintable(QString::number(log.arrivals.size())));
    for (int i = 0; i < first + later; ++i)
        QCOMPARE(log.arrivals[i].text, QString::number(i));
}

void tst_Endpoint::steadyExchangeNeverStalls_data()
{
    QTest::addColumn<int>("inFlight");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("32 in flight") << 32;
}

void tst_Endpoint::steadyExchangeNeverStalls()
{
    // A peer that sends its next request as soon as an answer comes, as
    // fast as it can: every request is answered, none waits for long.
    QFETCH(int, inFlight);
    DatagramEndpoint endpoint;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, [&] {
        QString text;
        endpoint.GetData(text);
        endpoint.SendData(text);
    });
    endpoint.Bind(QStringLiteral("0"));
    const int requests = 5000;
    std::atomic<int> answered = 0;
    QEventLoop loop; // the real one: QTest::qWait sleeps between its turns
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    std::thread load([&, port = quint16(endpoint.LocalPort())] {
        LoopbackPeer peer;
        const auto sendOne = [&] { peer.send("request", port); };
        for (int i = 0; i < inFlight; ++i)
            sendOne();
        // An answer missing for 2 s: stalled.
        while (answered < requests && peer.receiveHere(2000)) {
            if (++answered <= requests - inFlight)
                sendOne();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    load.join();
    QCOMPARE(answered.load(), requests);
}

void tst_Endpoint::burstIsKeptWhole()
{
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    const int burst = 2000;
    // Small datagrams take about 1 KiB of receive buffer each on loopback.
    const QString limit = systemBufferLimit(endpoint.receiveBufferSize(), burst * 1280);
    if (!limit.isEmpty())
        QSKIP(qPrintable(limit));
    QVERIFY2(endpoint.receiveBufferSize() >= burst * 1280, qPrintable(QString::number(endpoint.receiveBufferSize())));
    LoopbackPeer peer;
    for (int i = 0; i < burst; ++i)
        QVERIFY(peer.send(QByteArray::number(i), endpoint.LocalPort()));
    QVERIFY(log.waitFor(burst, 10000));
    for (int i = 0; i < burst; ++i)
        QCOMPARE(log.arrivals[i].text, QString::number(i));
}

void tst_Endpoint::nestedLoopInAHandler()
{
    // A handler that runs a nested event loop (a modal dialog does) while
    // datagrams wait is never entered again while it runs; every datagram
    // is still announced once, in order.
    DatagramEndpoint endpoint;
    LoopbackPeer peer;
    QStringList texts;
    bool inHandler = false;
    bool reentered = false;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, [&] {
        reentered = reentered || inHandler;
        const QScopedValueRollback running(inHandler, true);
        QString text;
        endpoint.GetData(text);
        texts.push_back(text);
        if (texts.size() == 1) {
            // More come while the nested loop runs.
            for (int i = 1; i < 5; ++i)
                peer.send(QByteArray::number(i), quint16(endpoint.LocalPort()));
            QEventLoop nested;
            QTimer::singleShot(200, &nested, &QEventLoop::quit);
            nested.exec();
        }
    });
    endpoint.Bind(QStringLiteral("0"));
    const int total = 5;
    QVERIFY(peer.send("0", endpoint.LocalPort()));
    QTRY_COMPARE(texts.size(), total);
    QVERIFY(!reentered);
    QCOMPARE(texts, (QStringList {"0", "1", "2", "3", "4"}));
    QVERIFY(peer.send("after", endpoint.LocalPort()));
    QTRY_COMPARE(texts.size(), total + 1);
    QCOMPARE(texts.back(), QStringLiteral("after"));
}

void tst_Endpoint::closeInAHandler()
{
    // A handler that closes the endpoint while more datagrams wait: none of
    // them is announced, and nothing reads the closed socket's buffers.
    DatagramEndpoint endpoint;
    QStringList texts;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, [&] {
        QString text;
        endpoint.GetData(text);
        texts.push_back(text);
        if (text == QLatin1String("close"))
            endpoint.Close();
    });
    endpoint.Bind(QStringLiteral("0"));
    const quint16 port = quint16(endpoint.LocalPort());
    LoopbackPeer peer;
    for (const char *text : {"close", "one", "two", "three"})
        QVERIFY(peer.send(text, port));
    QTRY_VERIFY2(!texts.isEmpty(), "awaited the first arrival, \"close\"");
    QCOMPARE(endpoint.LocalPort(), 0);
    // Bound again: the next arrival is the next datagram sent, and none of
    // the closed socket's.
    endpoint.Bind(QString::number(port));
    QVERIFY(peer.send("bound again", port));
    QTRY_VERIFY2(texts.size() >= 2, qPrintable(QStringLiteral("awaited a second arrival; came: ") + texts.join(u' ')));
    QCOMPARE(texts, (QStringList {"close", "bound again"}));
}

void tst_Endpoint::quietEndpointRestsAfterTraffic()
{
    // Once the datagrams stop, the endpoint waits to be woken: over a quiet
    // second nothing is delivered to it, no turn of its own and no socket
    // notification.
    DatagramEndpoint endpoint;
    ArrivalLog log(endpoint);
    endpoint.Bind(QStringLiteral("0"));
    LoopbackPeer peer;
    for (int i = 0; i < 200; ++i)
        QVERIFY(peer.send(QByteArray::number(i), endpoint.LocalPort()));
    QVERIFY(log.waitFor(200));
    QTest::qWait(50);

    struct EventCount : QObject {
        QObject *endpoint = nullptr;
        int events = 0;
        bool eventFilter(QObject *watched, QEvent *) override
        {
            for (QObject *o = watched; o; o = o->parent()) {
                if (o == endpoint) {
                    ++events;
                    break;
                }
            }
            return false;
        }
    } count;
    count.endpoint = &endpoint;
    qApp->installEventFilter(&count);
    QEventLoop quiet;
    QTimer::singleShot(1000, &quiet, &QEventLoop::quit);
    quiet.exec();
    qApp->removeEventFilter(&count);
    QVERIFY2(count.events <= 2, qPrintable(QStringLiteral("%1 events in a quiet second").arg(count.events)));
}

void tst_Endpoint::ipv6ScopeIsKept_data()
{
    // A looked-up link-local address names its interface by name or number.
    QTest::addColumn<QString>("scope");
    QTest::newRow("by name") << QStringLiteral("lo");
    QTest::newRow("by number") << QString::number(QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo")));
}

void tst_Endpoint::ipv6ScopeIsKept()
{
    QFETCH(QString, scope);
    const int index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    if (index <= 0)
        QSKIP("this machine has no interface named lo");
    QHostAddress found(QStringLiteral("fe80::1"));
    found.setScopeId(scope);
    const NetAddress address = NetAddress::fromHostAddress(found, 7);
    QCOMPARE(address.family, NetAddress::IPv6);
    QCOMPARE(address.scopeId, quint32(index));
    QCOMPARE(address.port, quint16(7));
    QCOMPARE(address.text(), QStringLiteral("fe80::1%lo"));
    QCOMPARE(NetAddress::fromHostAddress(address.toHostAddress()).scopeId, quint32(index));
    QCOMPARE(NetAddress::fromHostAddress(QHostAddress(QStringLiteral("::ffff:10.1.2.3"))).text(), QStringLiteral("10.1.2.3"));
}

void tst_Endpoint::errorsHaveTheirOwnWords_data()
{
    // Each error that sockets and lookups give, by its number: its name and
    // its own words, the same on every system.
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("report");
    QTest::newRow("EACCES") << EACCES << QStringLiteral("Error %1 (EACCES): Permission denied (context)").arg(EACCES);
    QTest::newRow("EADDRINUSE") << EADDRINUSE
                                << QStringLiteral("Error %1 (EADDRINUSE): Address already in use (context)").arg(EADDRINUSE);
    QTest::newRow("EADDRNOTAVAIL")
        << EADDRNOTAVAIL
        << QStringLiteral("Error %1 (EADDRNOTAVAIL): Cannot assign requested address (context)").arg(EADDRNOTAVAIL);
    QTest::newRow("EAFNOSUPPORT")
        << EAFNOSUPPORT
        << QStringLiteral("Error %1 (EAFNOSUPPORT): Address family not supported by protocol (context)").arg(EAFNOSUPPORT);
    QTest::newRow("EAGAIN") << EAGAIN
                            << QStringLiteral("Error %1 (EAGAIN): Resource temporarily unavailable (context)").arg(EAGAIN);
    QTest::newRow("EBADF") << EBADF << QStringLiteral("Error %1 (EBADF): Bad file descriptor (context)").arg(EBADF);
    QTest::newRow("ECONNREFUSED") << ECONNREFUSED
                                  << QStringLiteral("Error %1 (ECONNREFUSED): Connection refused (context)").arg(ECONNREFUSED);
    QTest::newRow("ECONNRESET") << ECONNRESET
                                << QStringLiteral("Error %1 (ECONNRESET): Connection reset by peer (context)").arg(ECONNRESET);
    QTest::newRow("EDESTADDRREQ")
        << EDESTADDRREQ << QStringLiteral("Error %1 (EDESTADDRREQ): Destination address required (context)").arg(EDESTADDRREQ);
    QTest::newRow("EFAULT") << EFAULT << QStringLiteral("Error %1 (EFAULT): Bad address (context)").arg(EFAULT);
    QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH
                                  << QStringLiteral("Error %1 (EHOSTUNREACH): No route to host (context)").arg(EHOSTUNREACH);
    QTest::newRow("EINTR") << EINTR << QStringLiteral("Error %1 (EINTR): Interrupted system call (context)").arg(EINTR);
    QTest::newRow("EINVAL") << EINVAL << QStringLiteral("Error %1 (EINVAL): Invalid argument (context)").arg(EINVAL);
    QTest::newRow("EIO") << EIO << QStringLiteral("Error %1 (EIO): Input/output error (context)").arg(EIO);
    QTest::newRow("EMFILE") << EMFILE << QStringLiteral("Error %1 (EMFILE): Too many open files (context)").arg(EMFILE);
    QTest::newRow("EMSGSIZE") << EMSGSIZE << QStringLiteral("Error %1 (EMSGSIZE): Message too long (context)").arg(EMSGSIZE);
    QTest::newRow("ENETDOWN") << ENETDOWN << QStringLiteral("Error %1 (ENETDOWN): Network is down (context)").arg(ENETDOWN);
    QTest::newRow("ENETUNREACH") << ENETUNREACH
                                 << QStringLiteral("Error %1 (ENETUNREACH): Network is unreachable (context)").arg(ENETUNREACH);
    QTest::newRow("ENFILE") << ENFILE << QStringLiteral("Error %1 (ENFILE): Too many open files in system (context)").arg(ENFILE);
    QTest::newRow("ENOBUFS") << ENOBUFS << QStringLiteral("Error %1 (ENOBUFS): No buffer space available (context)").arg(ENOBUFS);
    QTest::newRow("ENOMEM") << ENOMEM << QStringLiteral("Error %1 (ENOMEM): Cannot allocate memory (context)").arg(ENOMEM);
    QTest::newRow("ENOPROTOOPT") << ENOPROTOOPT
                                 << QStringLiteral("Error %1 (ENOPROTOOPT): Protocol not available (context)").arg(ENOPROTOOPT);
    QTest::newRow("ENOTSOCK") << ENOTSOCK
                              << QStringLiteral("Error %1 (ENOTSOCK): Socket operation on non-socket (context)").arg(ENOTSOCK);
    QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP
                                << QStringLiteral("Error %1 (EOPNOTSUPP): Operation not supported (context)").arg(EOPNOTSUPP);
    QTest::newRow("EPERM") << EPERM << QStringLiteral("Error %1 (EPERM): Operation not permitted (context)").arg(EPERM);
    QTest::newRow("EPROTONOSUPPORT")
        << EPROTONOSUPPORT << QStringLiteral("Error %1 (EPROTONOSUPPORT): Protocol not supported (context)").arg(EPROTONOSUPPORT);
}

void tst_Endpoint::errorsHaveTheirOwnWords()
{
    QFETCH(int, number);
    QFETCH(QString, report);
    const EndpointError error = EndpointError::system(number, QStringLiteral("context"));
#ifdef _WIN32
    // Winsock's number and name, and Windows' own words, where Winsock has one.
    const QString name = EndpointError::symbolicName(error.number());
    if (name.startsWith(u"WSA")) {
        const QLatin1String tag(QTest::currentDataTag());
        QCOMPARE(name, tag == QLatin1String("EAGAIN") ? QStringLiteral("WSAEWOULDBLOCK") : QStringLiteral("WSA") + tag);
        QVERIFY2(error.number() > 10000 && error.number() < 11000, qPrintable(error.report()));
        QVERIFY2(!error.description().isEmpty() && error.description().endsWith(u" (context)"), qPrintable(error.report()));
        QVERIFY2(!error.description().contains(u"\n") && !error.description().contains(u". ("), qPrintable(error.report()));
        return;
    }
#endif
    QCOMPARE(error.report(), report);
}

void tst_Endpoint::withoutNetwork()
{
    // On a computer with no network at all (tst_endpoint_without_network
    // runs it in a network namespace of its own, not even loopback up): a
    // send to another address fails at once with the system's error, and a
    // name does not resolve, with the resolver's words in the report.
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces()) {
        if (link.flags().testFlag(QNetworkInterface::IsUp) && !link.addressEntries().isEmpty())
            QSKIP("this computer has a network interface that is up (a loopback too), where a send could go: "
                  "tst_endpoint_without_network runs this in a network namespace with none up (unshare)");
    }
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemoteHost(QStringLiteral("192.0.2.1"));
    endpoint.setRemotePort(9);
    try {
        endpoint.SendData(QStringLiteral("nowhere"));
        QFAIL("a send without a network went out");
    } catch (const EndpointError &error) {
        QCOMPARE(error.source(), EndpointError::Source::System);
        QCOMPARE(error.number(), EndpointError::systemNumber(ENETUNREACH));
        QVERIFY2(error.report().startsWith(EndpointError::system(ENETUNREACH, {}).report()), qPrintable(error.report()));
    }
    endpoint.setRemoteHost(QStringLiteral("no-such-name.example"));
    endpoint.SendData(QStringLiteral("to a name"));
    QVERIFY(errors.wait(20000));
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::HostNotFound));
    const QString description = failureIn(errors.front()).error.description();
    QVERIFY2(QRegularExpression(QStringLiteral("^Host not found: \"no-such-name.example\" \\(\\S.*\\S\\)$"))
                 .match(description)
                 .hasMatch(),
             qPrintable(description));
}

void tst_Endpoint::answersThatCouldStormAreRefused_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("sourcePort"); // -1: the endpoint's own
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("said");
    QTest::newRow("the limited broadcast address") << "255.255.255.255" << 5000 << int(EndpointError::NotAnsweredBroadcast)
                                                   << "Not answered: 255.255.255.255 is a broadcast address";
    QTest::newRow("a network's broadcast address") << "10.77.0.255" << 5000 << int(EndpointError::NotAnsweredBroadcast)
                                                   << "Not answered: 10.77.0.255 is a broadcast address";
    QTest::newRow("a multicast address") << "224.0.0.1" << 5000 << int(EndpointError::NotAnsweredMulticast)
                                         << "Not answered: 224.0.0.1 is a multicast address";
    QTest::newRow("port 0") << "127.0.0.1" << 0 << int(EndpointError::NotAnsweredPortZero)
                            << "Not answered: the datagram came from port 0 of 127.0.0.1";
    QTest::newRow("the echo service's port") << "127.0.0.1" << 7 << int(EndpointError::NotAnsweredServicePort)
                                             << "Not answered: the datagram came from port 7 of 127.0.0.1, the echo "
                                                "service's, which answers every datagram";
    QTest::newRow("the endpoint itself") << "127.0.0.1" << -1 << int(EndpointError::NotAnsweredItself)
                                         << "Not answered: the datagram came from this endpoint itself (127.0.0.1 port %1)";
    QTest::newRow("another address of this computer")
        << "10.77.0.1" << -1 << int(EndpointError::NotAnsweredItself)
        << "Not answered: the datagram came from this endpoint itself (10.77.0.1 port %1)";
    // (An IPv4 source of 0.0.0.0 cannot be forged so: Linux writes its own
    // address in its place.)
    QTest::newRow("the unspecified IPv6 address")
        << "::" << 5000 << int(EndpointError::NotAnsweredUnspecified) << "Not answered: :: is the unspecified address";
    QTest::newRow("the endpoint itself, over IPv6") << "::1" << -1 << int(EndpointError::NotAnsweredItself)
                                                    << "Not answered: the datagram came from this endpoint itself (::1 port %1)";
    QTest::newRow("the IPv6 echo service's port") << "::1" << 7 << int(EndpointError::NotAnsweredServicePort)
                                                  << "Not answered: the datagram came from port 7 of ::1, the echo "
                                                     "service's, which answers every datagram";
    QTest::newRow("the limited broadcast address, IPv4-mapped")
        << "::ffff:255.255.255.255" << 5000 << int(EndpointError::NotAnsweredBroadcast)
        << "Not answered: 255.255.255.255 is a broadcast address";
}

void tst_Endpoint::answersThatCouldStormAreRefused()
{
    // A datagram whose source is forged (from a raw socket, in the network
    // namespace that tst_endpoint_forged_sources makes, where lo also has
    // 10.77.0.1/24) arrives as any other; an answer to it, which would go to
    // many or come back to the endpoint, is refused with a report of its
    // own, and a real sender is answered after it.
#ifndef Q_OS_LINUX
    QSKIP("forges the datagrams' sources with a raw socket of Linux's: runs on Linux only");
#else
    bool inTheNamespace = false;
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : link.addressEntries())
            inTheNamespace |= entry.broadcast() == QHostAddress(QStringLiteral("10.77.0.255"));
    }
    if (!inTheNamespace)
        QSKIP("runs in the network namespace of tst_endpoint_forged_sources");
    QFETCH(QString, source);
    QFETCH(int, sourcePort);
    QFETCH(int, number);
    QFETCH(QString, said);
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    const quint16 port = quint16(endpoint.LocalPort());
    QList<QString> arrivals;
    std::optional<EndpointFailure> refused;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] {
        QString text;
        endpoint.GetData(text);
        arrivals << text;
        try {
            endpoint.SendData(QStringLiteral("answer to ") + text);
        } catch (const EndpointError &error) {
            refused = endpoint.failureOf(error);
        }
    });
    QVERIFY2(sendForged(QHostAddress(source), quint16(sourcePort < 0 ? port : sourcePort), port, "forged"), "no raw socket here");
    QTRY_VERIFY2(refused, qPrintable(QStringLiteral("the answer was not refused; arrivals: %1").arg(arrivals.join(u','))));
    QCOMPARE(arrivals, QList<QString> {QStringLiteral("forged")});
    QCOMPARE(refused->concerns, EndpointFailure::Concerns::Answer);
    QCOMPARE(refused->error.number(), number);
    QCOMPARE(refused->error.description(), said.contains(u'%') ? said.arg(port) : said);
    LoopbackPeer peer;
    QVERIFY(peer.send("real", port));
    QCOMPARE_NEXT_DATAGRAM(peer, "answer to real");
#endif
}

void tst_Endpoint::listenAddressText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("shown");     // as Listen Port shows it once bound
    QTest::addColumn<QString>("described"); // in a person's words
    QTest::addColumn<bool>("group");
    const int none = 0;
    QTest::newRow("a port") << " 3001 " << none << "3001"
                            << "port 3001" << false;
    QTest::newRow("the largest port") << "65535" << none << "65535"
                                      << "port 65535" << false;
    QTest::newRow("past the largest port") << "65536" << int(EndpointError::InvalidPort) << ""
                                           << "" << false;
    QTest::newRow("an IPv4 address") << "192.0.2.10:3001" << none << "192.0.2.10:3001"
                                     << "192.0.2.10 port 3001" << false;
    QTest::newRow("an IPv4 address, port 0") << "127.0.0.1:0" << none << "127.0.0.1:0"
                                             << "127.0.0.1 port 0" << false;
    QTest::newRow("an IPv6 address") << "[2001:db8::10]:3001" << none << "[2001:db8::10]:3001"
                                     << "2001:db8::10 port 3001" << false;
    QTest::newRow("an IPv4 group") << "239.255.255.250:1900" << none << "239.255.255.250:1900"
                                   << "group 239.255.255.250 port 1900" << true;
    QTest::newRow("an IPv6 group") << "[ff02::fb]:5353" << none << "[ff02::fb]:5353"
                                   << "group ff02::fb port 5353" << true;
    QString loopback; // this computer's loopback interface, by its name here
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces()) {
        if (link.flags().testFlag(QNetworkInterface::IsLoopBack))
            loopback = link.name();
    }
    if (!loopback.isEmpty())
        QTest::newRow("an IPv6 group on an interface")
            << QStringLiteral("[ff02::fb%%1]:5353").arg(loopback) << none << QStringLiteral("[ff02::fb%%1]:5353").arg(loopback)
            << QStringLiteral("group ff02::fb%%1 port 5353").arg(loopback) << true;
    QTest::newRow("an address, past the largest port") << "192.0.2.10:65536" << int(EndpointError::InvalidPort) << ""
                                                       << "" << false;
    QTest::newRow("an address, no port") << "192.0.2.10:" << int(EndpointError::TypeMismatch) << ""
                                         << "" << false;
    QTest::newRow("an address, a word for a port") << "192.0.2.10:http" << int(EndpointError::TypeMismatch) << ""
                                                   << "" << false;
    QTest::newRow("IPv6 without brackets") << "2001:db8::10:3001" << int(EndpointError::TypeMismatch) << ""
                                           << "" << false;
    QTest::newRow("IPv4 in brackets") << "[192.0.2.10]:3001" << int(EndpointError::TypeMismatch) << ""
                                      << "" << false;
    QTest::newRow("no closing bracket") << "[ff02::fb:5353" << int(EndpointError::TypeMismatch) << ""
                                        << "" << false;
    QTest::newRow("a host name") << "localhost:3001" << int(EndpointError::TypeMismatch) << ""
                                 << "" << false;
    QTest::newRow("an interface this computer lacks") << "[ff02::fb%nosuch0]:5353" << int(EndpointError::TypeMismatch) << ""
                                                      << "" << false;
    QTest::newRow("a word") << "port" << int(EndpointError::TypeMismatch) << ""
                            << "" << false;
}

void tst_Endpoint::listenAddressText()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(QString, shown);
    QFETCH(QString, described);
    QFETCH(bool, group);
    try {
        const ListenAddress where = ListenAddress::fromText(text);
        QCOMPARE(0, error);
        QCOMPARE(where.text(), shown);
        QCOMPARE(where.description(), described);
        QCOMPARE(where.isGroup(), group);
        QCOMPARE(ListenAddress::fromText(where.text()), where); // what the box shows is read back the same
        std::optional<EndpointError> told;
        QCOMPARE(ListenAddress::fromText(text, told), where); // the form with an error value, alike
        QVERIFY(!told);
    } catch (const EndpointError &e) {
        QCOMPARE(e.number(), error);
        std::optional<EndpointError> told;
        ListenAddress::fromText(text, told);
        QVERIFY2(told && told->number() == error && told->description() == e.description(),
                 qPrintable(told ? told->report() : QStringLiteral("no error told")));
        QVERIFY2(e.description().contains(EndpointError::quoted(text)), qPrintable(e.description()));
        try {
            ListenAddress::fromText(text, QStringLiteral("Listen Port"));
            QFAIL("the box's form took it");
        } catch (const EndpointError &boxed) {
            QCOMPARE(boxed.number(), error);
            QVERIFY2(boxed.description().startsWith(QStringLiteral("Listen Port: ")), qPrintable(boxed.description()));
        }
    }
}

void tst_Endpoint::listensOnOneAddress_data()
{
    QTest::addColumn<QString>("address"); // the endpoint's
    QTest::addColumn<QString>("other");   // another of this computer's, which the endpoint does not take
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.2";
    QTest::newRow("IPv6, beside IPv4") << "::1"
                                       << "127.0.0.1";
}

void tst_Endpoint::listensOnOneAddress()
{
    // Bound to one address of this computer, the endpoint takes what comes
    // to that address alone, and answers from it.
    QFETCH(QString, address);
    QFETCH(QString, other);
    UdpPeer peer(address.contains(u':') ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    QSKIP_WITHOUT_LOOPBACK(peer);
    DatagramEndpoint endpoint;
    const QString text = address.contains(u':') ? u'[' + address + QStringLiteral("]:0") : address + QStringLiteral(":0");
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Bind(text));
    const quint16 port = quint16(endpoint.LocalPort());
    QVERIFY(port != 0);
    QCOMPARE(endpoint.listening().address.text(), address);
    QList<QByteArray> arrivals;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] {
        QByteArray bytes;
        endpoint.GetData(bytes);
        arrivals << bytes;
        endpoint.SendBytes("answer to " + bytes);
    });
    UdpPeer elsewhere(other.contains(u':') ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    QVERIFY(elsewhere.sendTo("to the other address", other, port));
    QVERIFY(peer.sendTo("to its address", address, port));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came");
    QCOMPARE(answer->bytes, QByteArray("answer to to its address"));
    QCOMPARE(answer->fromAddress, address);
    QCOMPARE(arrivals, QList<QByteArray> {"to its address"}); // the other one came first, and did not arrive
}

void tst_Endpoint::listensToAGroup_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("listen");   // Listen Port's text, the port left out
    QTest::addColumn<QString>("sender");   // the peer's address
    QTest::addColumn<QString>("joinedOn"); // the interface it joins on
    QTest::newRow("IPv4, every interface") << "239.1.2.3"
                                           << "239.1.2.3:%1"
                                           << "127.0.0.1"
                                           << "lo";
    QTest::newRow("IPv6 link-local, its interface") << "ff02::1:2"
                                                    << "[ff02::1:2%mc0]:%1"
                                                    << "::"
                                                    << "mc0";
}

void tst_Endpoint::listensToAGroup()
{
    // In the network namespace of tst_endpoint_multicast: lo takes IPv4
    // multicast, and mc0 (one end of a veth pair) IPv6. A datagram to the
    // group arrives, says which group it came to, and is answered to its
    // sender from a unicast address; once the endpoint listens on a plain
    // port again, the group is left and its datagrams no longer arrive.
    bool inTheNamespace = false;
    for (const QNetworkInterface &link : QNetworkInterface::allInterfaces())
        inTheNamespace |= link.name() == QLatin1String("mc0");
    if (!inTheNamespace)
        QSKIP("runs in the network namespace of tst_endpoint_multicast, whose interfaces take multicast (unshare)");
    QFETCH(QString, group);
    QFETCH(QString, listen);
    QFETCH(QString, sender);
    QFETCH(QString, joinedOn);
    UdpPeer peer(sender);
    QVERIFY(peer.isBound());
    const quint16 port = portNobodyHolds();
    DatagramEndpoint endpoint;
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Bind(listen.arg(port)));
    QVERIFY(endpoint.listening().isGroup());
    QCOMPARE(endpoint.joinedInterfaces(), QStringList {joinedOn});
    QList<QByteArray> arrivals;
    NetAddress sentTo;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, &endpoint, [&] {
        QByteArray bytes;
        sentTo = endpoint.arrivalGroup();
        endpoint.GetData(bytes);
        arrivals << bytes;
        endpoint.SendBytes("answer to " + bytes);
    });
    // Another listener to the group on this computer shares its port.
    DatagramEndpoint other;
    QVERIFY_NO_ENDPOINT_ERROR(other.Bind(listen.arg(port)));
    QList<QByteArray> otherArrivals;
    QObject::connect(&other, &DatagramEndpoint::DataArrival, &other, [&] {
        QByteArray bytes;
        other.GetData(bytes);
        otherArrivals << bytes;
    });
    const QString to = group.contains(u':') ? group + u'%' + joinedOn : group;
    QVERIFY(peer.sendTo("to the group", to, port));
    const std::optional<Datagram> answer = peer.receive();
    QVERIFY2(answer, "no answer came to a datagram sent to the group");
    QCOMPARE(answer->bytes, QByteArray("answer to to the group"));
    QTRY_COMPARE(otherArrivals, QList<QByteArray> {"to the group"});
    other.Close();
    QVERIFY2(!QHostAddress(answer->fromAddress).isMulticast(), qPrintable(answer->fromAddress));
    QCOMPARE(sentTo.text(), group);

    // A plain port now: the group is left.
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Close());
    QVERIFY_NO_ENDPOINT_ERROR(endpoint.Bind(QString::number(port)));
    QVERIFY(peer.sendTo("to the group again", to, port));
    const QString direct = group.contains(u':') ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
    QVERIFY(peer.sendTo("direct", direct, port));
    QVERIFY2(peer.receive(), "no answer came to a datagram sent to the port");
    QCOMPARE(arrivals, (QList<QByteArray> {"to the group", "direct"}));
    QVERIFY(!endpoint.arrivalGroup().isValid());
}

QTEST_GUILESS_MAIN(tst_Endpoint)
#include "tst_endpoint.moc"
