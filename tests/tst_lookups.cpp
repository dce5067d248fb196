// The endpoint's name lookups against a resolver that the test works: which
// names are asked and when, how many at once, which go first, what the
// sends that wait for them cost, and how they are released. Nothing here
// needs root or a network of its own: the names are answered with loopback
// addresses.

#include "datagramendpoint.h"
#include "fakeresolver.h"
#include "steppedtime.h"
#include "testsupport.h"
#include "udppeer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QString Slow = QStringLiteral("slow.example");

// Names that the resolver holds, each To Ip for one send in turn.
void sendToHangingNames(DatagramEndpoint &endpoint, int count, const QString &pattern = QStringLiteral("hang-%1.example"))
{
    for (int i = 0; i < count; ++i) {
        endpoint.setRemoteHost(pattern.arg(i));
        endpoint.SendData(QStringLiteral("edit %1").arg(i));
    }
}

QString askedText(const FakeResolver &resolver)
{
    return QStringLiteral("asked: ") + resolver.asked().join(u' ');
}

} // namespace

class tst_Lookups : public QObject
{
    Q_OBJECT

private slots:
    void failedNameIsLookedUpAgain();
    void waitingSendsThatGoAreTold();
    void nameIsNotAskedAgainWhileItIsLookedUp_data();
    void nameIsNotAskedAgainWhileItIsLookedUp();
    void addressDoesNotWaitForAHangingName();
    void nextNameIsSentTo();
    void lookupsAreBounded();
    void destinationNameGoesAhead_data();
    void destinationNameGoesAhead();
    void queuedNameTypedAgainStartsAtOnce();
    void unwantedQueuedNameIsNotAskedFor();
    void lookupGivesUpAtItsBound();
    void waitingSendsSurviveStartListen_data();
    void waitingSendsSurviveStartListen();
    void waitingSendsAreBounded_data();
    void waitingSendsAreBounded();
    void boundDropsTheOldestSends();
    void boundDropsTheOldestOfBothQueues_data();
    void boundDropsTheOldestOfBothQueues();
    void releasedSendsGiveTheirCostBack();
    void droppedSendsAreToldAgainAfterTheQueueEmptied();
    void arrivalMakesTheSenderTheDestination();
    void releasedSendsLetArrivalsIn();
    void deletedWhileASendWaitsFreesThePort();
};

void tst_Lookups::failedNameIsLookedUpAgain()
{
    // A name that failed is asked again by the next send: it may be known now.
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(QStringLiteral("later.example"));
    endpoint.SendData(QStringLiteral("too early"));
    resolver.fail(QStringLiteral("later.example"));
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::HostNotFound));

    endpoint.setRemoteHost(QStringLiteral("later.example")); // To Ip unchanged, as every edit writes it
    endpoint.SendData(QStringLiteral("now known"));
    QCOMPARE(resolver.asked(QStringLiteral("later.example")), 2);
    resolver.answer(QStringLiteral("later.example"), {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(peer, "now known");
    QCOMPARE(errors.size(), 1);
}

void tst_Lookups::waitingSendsThatGoAreTold()
{
    // Sends that waited for a name are told once they went out, with the
    // name as written, the port and their bytes, in order; those of a name
    // that failed are not (they fail through Error).
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy went(&endpoint, &DatagramEndpoint::WaitingSendsWentOut);
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(QStringLiteral("held.example"));
    for (const char *text : {"one", "two", "three"})
        endpoint.SendData(QString::fromLatin1(text));
    QVERIFY(!endpoint.lastSendWentOut());
    endpoint.setRemoteHost(QStringLiteral("gone.example"));
    endpoint.SendData(QStringLiteral("lost"));
    resolver.fail(QStringLiteral("gone.example"));
    resolver.answer(QStringLiteral("held.example"), {QStringLiteral("127.0.0.1")});
    for (const char *text : {"one", "two", "three"})
        QCOMPARE_NEXT_DATAGRAM(peer, text);
    QTRY_VERIFY2(!endpoint.isWaitingForLookup(), "sends still wait");
    QList<QByteArray> told;
    for (const QList<QVariant> &notification : went) {
        QCOMPARE(notification.at(0).toString(), QStringLiteral("held.example"));
        QCOMPARE(notification.at(1).value<quint16>(), peer.port());
        told += notification.at(2).value<QList<QByteArray>>();
    }
    QCOMPARE(told, (QList<QByteArray> {"one", "two", "three"}));
}

void tst_Lookups::nameIsNotAskedAgainWhileItIsLookedUp_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("arrivals make the sender the destination") << QStringLiteral("arrivals");
    QTest::newRow("To Ip to another name and back") << QStringLiteral("another name");
}

void tst_Lookups::nameIsNotAskedAgainWhileItIsLookedUp()
{
    // Each arrival makes the sender the destination and each edit writes the
    // name back; or To Ip goes to another hanging name and back: the name's
    // one lookup, still under way, serves all its sends.
    QFETCH(QString, meanwhile);
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy arrivals(&endpoint, &DatagramEndpoint::DataArrival);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(Slow);
    endpoint.SendData(QStringLiteral("first"));
    QCOMPARE(resolver.asked(Slow), 1);
    for (int i = 1; i <= 10; ++i) {
        if (meanwhile == u"arrivals") {
            QVERIFY(peer.send("arrival", quint16(endpoint.LocalPort())));
            QTRY_COMPARE(arrivals.size(), i);
        } else {
            endpoint.setRemoteHost(QStringLiteral("other-%1.example").arg(i));
            endpoint.SendData(QStringLiteral("elsewhere"));
        }
        endpoint.setRemoteHost(Slow);
        endpoint.SendData(QStringLiteral("edit %1").arg(i));
    }
    QVERIFY2(resolver.asked(Slow) == 1, qPrintable(askedText(resolver)));
    resolver.answer(Slow, {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(peer, "first");
    for (int i = 1; i <= 10; ++i)
        QCOMPARE_NEXT_DATAGRAM(peer, QStringLiteral("edit %1").arg(i).toUtf8());
}

void tst_Lookups::addressDoesNotWaitForAHangingName()
{
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(Slow);
    for (const char *text : {"s", "sl", "slo"})
        endpoint.SendData(QString::fromLatin1(text));
    endpoint.setRemoteHost(QStringLiteral("127.0.0.1"));
    for (const char *text : {"f", "fa", "fas", "fast"})
        endpoint.SendData(QString::fromLatin1(text));
    for (const char *text : {"f", "fa", "fas", "fast"})
        QCOMPARE_NEXT_DATAGRAM(peer, text);
    QCOMPARE(resolver.waiting(Slow), 1);
}

void tst_Lookups::nextNameIsSentTo()
{
    // To Ip changed from one name to another: the next send goes to the
    // new name's address, never to the old one's.
    FakeResolver resolver;
    LoopbackPeer ipv4;
    UdpPeer ipv6(QStringLiteral("::1"), ipv4.port());
    if (!ipv6.isBound())
        QSKIP("no IPv6 loopback on this computer");
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(ipv4.port());
    endpoint.setRemoteHost(QStringLiteral("four.example"));
    endpoint.SendData(QStringLiteral("to four"));
    resolver.answer(QStringLiteral("four.example"), {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(ipv4, "to four");
    for (const char *text : {"to six", "to six again"}) {
        endpoint.setRemoteHost(QStringLiteral("six.example"));
        endpoint.SendData(QString::fromLatin1(text));
        resolver.answer(QStringLiteral("six.example"), {QStringLiteral("::1")}); // if it was asked again
        QCOMPARE_NEXT_DATAGRAM(ipv6, text);
    }
    QVERIFY(ipv4.staysQuiet(50));
}

void tst_Lookups::lookupsAreBounded()
{
    // Names that hang: at most MaxLookupThreads are asked at once. When one
    // answers, the name in To Ip goes first; the names that only older
    // sends wait for follow in order, at most MaxLookupsInFlight at once,
    // until every send has failed as its name did.
    FakeResolver resolver;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(9);
    const int names = 3 * DatagramEndpoint::MaxLookupThreads;
    QStringList expected;
    for (int i = 0; i < names; ++i) {
        endpoint.setRemoteHost(QStringLiteral("name-%1.example").arg(i));
        endpoint.SendData(QStringLiteral("edit %1").arg(i));
        endpoint.SendData(QStringLiteral("edit %1 again").arg(i)); // the same lookup
        if (i < DatagramEndpoint::MaxLookupThreads)
            expected << QStringLiteral("name-%1.example").arg(i);
    }
    QCOMPARE(resolver.asked(), expected);

    resolver.fail(QStringLiteral("name-0.example"));
    expected << QStringLiteral("name-%1.example").arg(names - 1); // To Ip's
    QTRY_COMPARE(resolver.asked(), expected);
    // Still more than MaxLookupsInFlight under way: nothing else starts.
    QSignalSpy lookedUp(&endpoint, &DatagramEndpoint::HostLookedUp);
    resolver.fail(QStringLiteral("name-1.example"));
    QTRY_COMPARE(lookedUp.size(), 1);
    QCOMPARE(resolver.asked(), expected);

    for (int i = DatagramEndpoint::MaxLookupThreads; i < names - 1; ++i)
        expected << QStringLiteral("name-%1.example").arg(i);
    int mostAtOnce = 0;
    QElapsedTimer clock;
    clock.start();
    while (errors.size() < 2 * names && clock.elapsed() < 10000) {
        resolver.failAll();
        QTest::qWait(1);
        if (resolver.asked().size() > DatagramEndpoint::MaxLookupThreads + 1)
            mostAtOnce = std::max(mostAtOnce, resolver.waiting());
    }
    QCOMPARE(errors.size(), 2 * names);
    for (const QList<QVariant> &error : std::as_const(errors))
        QCOMPARE(failureIn(error).error.number(), int(EndpointError::HostNotFound));
    QCOMPARE(resolver.asked(), expected);
    QVERIFY2(mostAtOnce <= DatagramEndpoint::MaxLookupsInFlight,
             qPrintable(QStringLiteral("%1 lookups at once for names that only older sends wait for").arg(mostAtOnce)));
}

void tst_Lookups::destinationNameGoesAhead_data()
{
    QTest::addColumn<int>("hanging"); // names before it that the resolver holds
    QTest::newRow("behind four") << 4;
    QTest::newRow("behind eight") << 8;
    QTest::newRow("behind as many as there are threads") << DatagramEndpoint::MaxLookupThreads;
    QTest::newRow("behind more than there are threads") << 3 * DatagramEndpoint::MaxLookupThreads;
}

void tst_Lookups::destinationNameGoesAhead()
{
    // The name that To Ip holds now is looked up ahead of the names that
    // only older sends wait for: at once while a thread is free, else as
    // the first thread returns.
    QFETCH(int, hanging);
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(peer.port());
    sendToHangingNames(endpoint, hanging);
    const QString wanted = QStringLiteral("wanted.example");
    endpoint.setRemoteHost(wanted);
    endpoint.SendData(QStringLiteral("to wanted"));
    if (hanging >= DatagramEndpoint::MaxLookupThreads) {
        QVERIFY2(resolver.asked(wanted) == 0, qPrintable(askedText(resolver)));                       // every thread is held
        resolver.fail(QStringLiteral("hang-%1.example").arg(DatagramEndpoint::MaxLookupThreads / 2)); // one under way
        QTRY_VERIFY2(resolver.asked(wanted) == 1, qPrintable(askedText(resolver)));
    }
    QVERIFY2(resolver.asked(wanted) == 1, qPrintable(askedText(resolver)));
    resolver.answer(wanted, {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(peer, "to wanted");
}

void tst_Lookups::queuedNameTypedAgainStartsAtOnce()
{
    // A name that waits for its turn behind older lookups while threads are
    // free is asked at once when To Ip names it again.
    FakeResolver resolver;
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(9);
    sendToHangingNames(endpoint, DatagramEndpoint::MaxLookupThreads);
    const QString first = QStringLiteral("first.example");
    const QString second = QStringLiteral("second.example");
    for (const QString &name : {first, second}) {
        endpoint.setRemoteHost(name);
        endpoint.SendData(name);
    }
    // Three threads free: To Ip's name goes; the other waits, as more than
    // MaxLookupsInFlight are under way.
    QSignalSpy lookedUp(&endpoint, &DatagramEndpoint::HostLookedUp);
    for (int i = 0; i < 3; ++i)
        resolver.fail(QStringLiteral("hang-%1.example").arg(i));
    QTRY_COMPARE(lookedUp.size(), 3);
    QVERIFY2(resolver.asked(second) == 1 && resolver.asked(first) == 0, qPrintable(askedText(resolver)));
    endpoint.setRemoteHost(first);
    QVERIFY2(resolver.asked(first) == 1, qPrintable(askedText(resolver)));
}

void tst_Lookups::unwantedQueuedNameIsNotAskedFor()
{
    // A name that waits for a thread, whose sends were dropped and which To
    // Ip no longer holds, is not looked up at all.
    FakeResolver resolver;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    QSignalSpy lookedUp(&endpoint, &DatagramEndpoint::HostLookedUp);
    endpoint.setRemotePort(9);
    sendToHangingNames(endpoint, DatagramEndpoint::MaxLookupThreads, QStringLiteral("busy-%1.example"));
    endpoint.setRemoteHost(QStringLiteral("forgotten.example"));
    endpoint.SendData(QStringLiteral("dropped"));
    endpoint.setRemoteHost(QStringLiteral("wanted.example"));
    const QString text(60000, u'w');
    for (int i = 0; i < 18; ++i) // past the bound: every older send is dropped
        endpoint.SendData(text);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::SendsDropped));
    resolver.failAll();
    QTRY_COMPARE(lookedUp.size(), DatagramEndpoint::MaxLookupThreads); // every busy name's answer is in
    QVERIFY2(resolver.asked(QStringLiteral("wanted.example")) == 1, qPrintable(askedText(resolver)));
    QVERIFY2(resolver.asked(QStringLiteral("forgotten.example")) == 0, qPrintable(askedText(resolver)));
}

void tst_Lookups::lookupGivesUpAtItsBound()
{
    // A name that does not answer: the lookup gives up at the bound, not a
    // millisecond before, its sends fail as a failed lookup's do, and the
    // next send asks again.
    FakeResolver resolver;
    SteppedTime time;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(9);
    endpoint.setRemoteHost(Slow);
    endpoint.SendData(QStringLiteral("s"));
    endpoint.SendData(QStringLiteral("sl"));
    time.step(DatagramEndpoint::LookupTimeoutMs - 1);
    QCoreApplication::processEvents();
    QVERIFY(errors.isEmpty());
    QVERIFY(endpoint.isLookingUp());
    time.step(1);
    QTRY_COMPARE(errors.size(), 2);
    for (const QList<QVariant> &error : std::as_const(errors)) {
        QCOMPARE(failureIn(error).error.number(), int(EndpointError::HostNotFound));
        QCOMPARE(failureIn(error).error.description(), QStringLiteral("Host not found: \"slow.example\" (no answer within 5 s)"));
    }
    endpoint.setRemoteHost(Slow);
    endpoint.SendData(QStringLiteral("slo"));
    QCOMPARE(resolver.asked(Slow), 2);
}

void tst_Lookups::waitingSendsSurviveStartListen_data()
{
    QTest::addColumn<bool>("samePort"); // Close and Bind, or Rebind to another
    QTest::newRow("the same port") << true;
    QTest::newRow("another port") << false;
}

void tst_Lookups::waitingSendsSurviveStartListen()
{
    // Start Listen while sends wait for a name: once it answers, they go,
    // from the port bound now.
    QFETCH(bool, samePort);
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(Slow);
    for (const char *text : {"a", "ab", "abc"})
        endpoint.SendData(QString::fromLatin1(text));
    if (samePort) {
        const QString port = QString::number(endpoint.LocalPort());
        endpoint.Close();
        endpoint.Bind(port);
    } else {
        endpoint.Rebind(QStringLiteral("0"));
    }
    resolver.answer(Slow, {QStringLiteral("127.0.0.1")});
    for (const char *text : {"a", "ab", "abc"}) {
        const std::optional<Datagram> got = peer.receive();
        QVERIFY2(got, text);
        QCOMPARE(got->bytes, QByteArray(text));
        QCOMPARE(got->fromPort, quint16(endpoint.LocalPort()));
    }
    QVERIFY(errors.isEmpty());
}

void tst_Lookups::waitingSendsAreBounded_data()
{
    // The bound counts what a waiting send costs: its bytes and its record.
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("size");
    QTest::newRow("large texts") << 40 << 60000;
    QTest::newRow("empty texts") << 100000 << 0;
}

void tst_Lookups::waitingSendsAreBounded()
{
    // Sends that wait for a name are bounded: past the bound the oldest go,
    // and that is reported once. A text that cannot be one datagram does
    // not wait at all.
    QFETCH(int, sends);
    QFETCH(int, size);
    FakeResolver resolver;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(9);
    endpoint.setRemoteHost(Slow);
    QCOMPARE(errorOf([&] { endpoint.SendData(QString(40000, QChar(0xe9))); }),
             EndpointError::systemNumber(EMSGSIZE)); // 80,000 bytes
    const QString text(size, u'w');
    for (int i = 0; i < sends; ++i)
        endpoint.SendData(text);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::SendsDropped));
    const qsizetype kept = DatagramEndpoint::MaxWaitingBytes / (size + DatagramEndpoint::WaitingSendBookkeeping);
    resolver.fail(Slow);
    // Once no send waits, every failure has been told.
    QTRY_VERIFY2_WITH_TIMEOUT(!endpoint.isWaitingForLookup(), qPrintable(QStringLiteral("%1 failures so far").arg(errors.size())),
                              10000);
    QCOMPARE(errors.size(), 1 + kept);
    for (qsizetype i = 1; i < errors.size(); ++i)
        QCOMPARE(failureIn(errors.at(i)).error.number(), int(EndpointError::HostNotFound));
}

void tst_Lookups::boundDropsTheOldestSends()
{
    // Numbered sends past the bound: the first that goes out once the name
    // answers is the oldest of those kept.
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(Slow);
    const int sends = 40;
    const int size = 60000;
    for (int i = 0; i < sends; ++i)
        endpoint.SendData(QString::number(i).leftJustified(size, u'.'));
    resolver.answer(Slow, {QStringLiteral("127.0.0.1")});
    const std::optional<Datagram> got = peer.receive();
    QVERIFY2(got, "no datagram came in time");
    const qsizetype kept = DatagramEndpoint::MaxWaitingBytes / (size + DatagramEndpoint::WaitingSendBookkeeping);
    QCOMPARE(got->bytes.left(got->bytes.indexOf('.')), QByteArray::number(sends - kept));
}

void tst_Lookups::boundDropsTheOldestOfBothQueues_data()
{
    // Sends wait for two names: those of the name that answered are being
    // released, a turn at a time, while the others' name is looked up.
    // Sends past the bound drop the oldest of either queue.
    QTest::addColumn<bool>("releasedFirst"); // the name that answers was sent to first
    QTest::newRow("the oldest wait for their name") << false;
    QTest::newRow("the oldest are being released") << true;
}

void tst_Lookups::boundDropsTheOldestOfBothQueues()
{
    QFETCH(bool, releasedFirst);
    const QString answers = QStringLiteral("answers.example");
    const QString later = QStringLiteral("later.example");
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(peer.port());
    // Numbered texts of one size, as many as the bound holds.
    const auto text = [](char name, int i) { return QString(QLatin1Char(name) + QString::number(i).rightJustified(6, u'0')); };
    const qsizetype fit = DatagramEndpoint::MaxWaitingBytes / (7 + DatagramEndpoint::WaitingSendBookkeeping);
    const int first = 4000;
    const auto sendTexts = [&](const QString &name, char label, int from, int to) {
        endpoint.setRemoteHost(name);
        for (int i = from; i < to; ++i)
            endpoint.SendData(text(label, i));
    };
    const char firstLabel = releasedFirst ? 'r' : 'w';
    const char secondLabel = releasedFirst ? 'w' : 'r';
    sendTexts(releasedFirst ? answers : later, firstLabel, 0, first);
    sendTexts(releasedFirst ? later : answers, secondLabel, 0, int(fit) - first);
    QVERIFY(errors.isEmpty());
    // After the first turn of the release, three more than went out then.
    QSet<QByteArray> wentOut;
    int released = 0;
    int firstTurn = 0;
    int more = 0;
    QObject::connect(&endpoint, &DatagramEndpoint::WaitingSendsWentOut, &endpoint,
                     [&](const QString &, quint16, const QList<QByteArray> &bytes) {
                         for (const QByteArray &sent : bytes)
                             wentOut.insert(sent);
                         if (released++ > 0)
                             return;
                         firstTurn = int(bytes.size());
                         more = firstTurn + 3;
                         for (int i = 0; i < more; ++i)
                             endpoint.SendData(text(secondLabel, int(fit) - first + i));
                     });
    resolver.answer(answers, {QStringLiteral("127.0.0.1")});
    QTRY_VERIFY2(released > 0, "awaited the first turn of the release");
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(failureIn(errors.front()).error.number(), int(EndpointError::SendsDropped));
    resolver.answer(later, {QStringLiteral("127.0.0.1")});
    QTRY_VERIFY2_WITH_TIMEOUT(!endpoint.isWaitingForLookup(), "awaited the release of every send", 20000);
    // The three oldest that waited then are the ones that never went: the
    // first name's first three, or, where its sends were being released,
    // the three after those of the first turn.
    QSet<QByteArray> sent;
    for (int i = 0; i < first; ++i)
        sent.insert(text(firstLabel, i).toLatin1());
    for (int i = 0; i < int(fit) - first + more; ++i)
        sent.insert(text(secondLabel, i).toLatin1());
    const QSet<QByteArray> dropped = sent - wentOut;
    const int from = releasedFirst ? firstTurn : 0;
    const QSet<QByteArray> oldest {text(firstLabel, from).toLatin1(), text(firstLabel, from + 1).toLatin1(),
                                   text(firstLabel, from + 2).toLatin1()};
    QCOMPARE(dropped, oldest);
    QCOMPARE(wentOut - sent, QSet<QByteArray>());
}

void tst_Lookups::releasedSendsGiveTheirCostBack()
{
    // Sends up to the bound, released once their name answers: as many
    // again wait for the next name, and none is dropped.
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    endpoint.setRemotePort(peer.port());
    const int size = 60000;
    const qsizetype fit = DatagramEndpoint::MaxWaitingBytes / (size + DatagramEndpoint::WaitingSendBookkeeping);
    const QString text(size, u'c');
    for (const QString &name : {QStringLiteral("one.example"), QStringLiteral("two.example")}) {
        endpoint.setRemoteHost(name);
        for (qsizetype i = 0; i < fit; ++i)
            endpoint.SendData(text);
        resolver.answer(name, {QStringLiteral("127.0.0.1")});
        QTRY_VERIFY2(!endpoint.isWaitingForLookup(), qPrintable(QStringLiteral("awaited the release of %1's sends").arg(name)));
    }
    const QString told = errors.isEmpty() ? QString() : failureIn(errors.front()).report();
    QVERIFY2(errors.isEmpty(), qPrintable(told));
}

void tst_Lookups::droppedSendsAreToldAgainAfterTheQueueEmptied()
{
    // Past the bound once: told once, however many are dropped. Past it
    // again after every send has gone: told again.
    FakeResolver resolver;
    DatagramEndpoint endpoint;
    QSignalSpy errors(&endpoint, &DatagramEndpoint::Error);
    LoopbackPeer peer; // it reads nothing: the datagrams that do not fit its buffer are lost
    endpoint.setRemotePort(peer.port());
    const int size = 60000;
    const qsizetype fit = DatagramEndpoint::MaxWaitingBytes / (size + DatagramEndpoint::WaitingSendBookkeeping);
    const QString text(size, u'd');
    int told = 0;
    for (const QString &name : {QStringLiteral("one.example"), QStringLiteral("two.example")}) {
        endpoint.setRemoteHost(name);
        for (qsizetype i = 0; i < fit + 5; ++i)
            endpoint.SendData(text);
        resolver.answer(name, {QStringLiteral("127.0.0.1")});
        QTRY_VERIFY2(!endpoint.isWaitingForLookup(), "awaited the release of the kept sends");
        ++told;
        int dropped = 0;
        for (const QList<QVariant> &error : std::as_const(errors))
            dropped += failureIn(error).error.number() == int(EndpointError::SendsDropped);
        QCOMPARE(dropped, told);
    }
}

void tst_Lookups::arrivalMakesTheSenderTheDestination()
{
    // While a name is looked up, a datagram arrives: the sender is the
    // destination now, and nothing is being looked up for it; the name's
    // send still waits, and goes once the name answers.
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    endpoint.setRemotePort(peer.port());
    endpoint.setRemoteHost(Slow);
    endpoint.SendData(QStringLiteral("to the name"));
    QVERIFY(endpoint.isLookingUp());
    QSignalSpy arrivals(&endpoint, &DatagramEndpoint::DataArrival);
    QVERIFY(peer.send("arrival", quint16(endpoint.LocalPort())));
    QTRY_COMPARE(arrivals.size(), 1);
    QVERIFY(!endpoint.isLookingUp());
    QCOMPARE(endpoint.RemoteHost(), QStringLiteral("127.0.0.1"));
    QVERIFY(endpoint.isWaitingForLookup());
    endpoint.SendData(QStringLiteral("to the sender"));
    QVERIFY(endpoint.lastSendWentOut());
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("to the sender"));
    resolver.answer(Slow, {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("to the name"));
}

void tst_Lookups::releasedSendsLetArrivalsIn()
{
    // Thousands of sends that waited fail once the name does: in turns,
    // between other events. A datagram that comes as the first failure is
    // told is announced before the last is.
    FakeResolver resolver;
    LoopbackPeer peer;
    DatagramEndpoint endpoint;
    endpoint.Bind(QStringLiteral("0"));
    int errors = 0;
    int errorsAtArrival = -1;
    connect(&endpoint, &DatagramEndpoint::Error, this, [&] {
        if (++errors == 1)
            peer.send("arrival", quint16(endpoint.LocalPort()));
    });
    connect(&endpoint, &DatagramEndpoint::DataArrival, this, [&] { errorsAtArrival = errors; });
    endpoint.setRemotePort(9);
    endpoint.setRemoteHost(Slow);
    const int sends = int(DatagramEndpoint::MaxWaitingBytes / DatagramEndpoint::WaitingSendBookkeeping);
    for (int i = 0; i < sends; ++i)
        endpoint.SendData(QString());
    resolver.fail(Slow);
    QTRY_COMPARE_WITH_TIMEOUT(errors, sends, 10000);
    QTRY_VERIFY2(errorsAtArrival >= 0, "awaited the arrival");
    QVERIFY2(errorsAtArrival < sends,
             qPrintable(QStringLiteral("the arrival came after %1 of %2 failures").arg(errorsAtArrival).arg(sends)));
}

void tst_Lookups::deletedWhileASendWaitsFreesThePort()
{
    // The port of an endpoint deleted while a send waits for a name is
    // free at once, not when the lookup ends.
    FakeResolver resolver;
    auto endpoint = std::make_unique<DatagramEndpoint>();
    endpoint->Bind(QStringLiteral("0"));
    const quint16 port = quint16(endpoint->LocalPort());
    endpoint->setRemotePort(9);
    endpoint->setRemoteHost(Slow);
    endpoint->SendData(QStringLiteral("waits"));
    QCOMPARE(resolver.waiting(Slow), 1);
    endpoint.reset();
    UdpPeer again(QStringLiteral("0.0.0.0"), port);
    QVERIFY2(again.isBound(), qPrintable(QStringLiteral("port %1: %2").arg(port).arg(qt_error_string(again.bindError()))));
}

QTEST_GUILESS_MAIN(tst_Lookups)
#include "tst_lookups.moc"
