#pragma once

// The two-host test bed (tests/twohost-bed): this test runs on host A, and
// the other host is a network namespace of its own, joined to A by a veth
// pair. Its name comes in TWOHOST_PEER_NS.

#include <QByteArray>
#include <QString>
#include <QHash>
#include <QStringList>

#include <utility>

// The addresses of the bed, as tests/twohost-bed sets them up.
namespace Bed {
inline const QString A1 = QStringLiteral("10.77.0.1");
inline const QString A2 = QStringLiteral("10.77.0.2");
inline const QString A1v6 = QStringLiteral("fd77::1");
inline const QString A2v6 = QStringLiteral("fd77::2");
inline const QString ALinkLocal = QStringLiteral("fe80::a");
inline const QString B = QStringLiteral("10.77.0.9");
inline const QString Bv6 = QStringLiteral("fd77::9");
inline const QString BLinkLocal = QStringLiteral("fe80::b");
inline const QString Broadcast = QStringLiteral("10.77.0.255");
inline const QString InterfaceA = QStringLiteral("veth-a"); // on host A, towards B
inline const QString InterfaceB = QStringLiteral("veth-b"); // on host B, towards A
// A second link between the hosts, with link-local addresses only.
inline const QString ALinkLocal2 = QStringLiteral("fe80::a2");
inline const QString BLinkLocal2 = QStringLiteral("fe80::b2");
inline const QString InterfaceA2 = QStringLiteral("veth-a2");
inline const QString InterfaceB2 = QStringLiteral("veth-b2");
inline const char *HostsFile = "/etc/hosts";                    // host A's own, from the bed
inline const QByteArray HostsEntry = "10.77.0.9 host-b";        // a line of it
inline const QString SlowName = QStringLiteral("slow.example"); // asked of A's resolver on B
} // namespace Bed

// Whether this runs on host A of the bed (its hosts file is the bed's); if
// not, why.
bool inTwoHostBed(QString *why);
// Skips the test, with the reason, where it does not run in the bed.
#define QSKIP_OUTSIDE_TWO_HOST_BED()                                                                                             \
    do {                                                                                                                         \
        QString notInBed_;                                                                                                       \
        if (!inTwoHostBed(&notInBed_))                                                                                           \
            QSKIP(qPrintable(notInBed_));                                                                                        \
    } while (false)

// While it lives, the calling thread is on host B: sockets made then stay
// there. Keep it short: the program's own sockets must be made on host A.
class OnHostB
{
public:
    OnHostB();
    ~OnHostB();
    OnHostB(const OnHostB &) = delete;
    OnHostB &operator=(const OnHostB &) = delete;
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

// f() on host B.
template <typename F> auto onHostB(F &&f)
{
    const OnHostB visit;
    return std::forward<F>(f)();
}

class UdpPeer;

// From host B, `count` ICMP "port unreachable" errors, as fast as they go,
// each about a datagram that host A's `port` at Bed::A1 never sent (to
// B's link's addresses and ports, a different one each). The number sent.
int sendForgedUnreachables(quint16 port, int count);
// One, about a datagram from host A's `port` at Bed::A1 to that IPv4
// address and port; whether it went.
bool sendForgedUnreachable(quint16 port, const QString &to, quint16 toPort);

// While it lives, host A's resolver waits this long for an answer before it
// gives up (the bed's own is 3 s).
class ResolverTimeout
{
public:
    explicit ResolverTimeout(int seconds);
    ~ResolverTimeout();
    ResolverTimeout(const ResolverTimeout &) = delete;
    ResolverTimeout &operator=(const ResolverTimeout &) = delete;

private:
    QByteArray m_saved;
};

// A's resolver, on host B, that reads every query and answers none unless
// told: a lookup then takes the resolver's whole timeout.
class SilentResolver
{
public:
    SilentResolver();
    ~SilentResolver();
    bool isListening() const;
    int queries();                    // read so far, with those waiting now
    int queries(const QString &name); // of them, those for this name
    QStringList names();              // the names asked for so far, each once
    // Answers the queries read and not yet answered, and those waiting now,
    // in the order they came (at most `most` of them, -1 for all), with "no
    // such name".
    void answerAll(int most = -1);
    // Answers the queries read and not yet answered, and those waiting now:
    // a query for an IPv4 address with `ipv4`, any other with no records.
    void resolveAll(const QString &ipv4);

private:
    struct Query {
        QByteArray bytes;
        QString from;
        quint16 port;
    };
    void read();
    void answer(qsizetype most, const QByteArray &ipv4);

    UdpPeer *m_socket;
    int m_queries = 0;
    QStringList m_names;
    QHash<QString, int> m_queriesFor;
    QList<Query> m_unanswered;
};
