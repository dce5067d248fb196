#pragma once

#include "endpointerror.h"
#include "endpointfailure.h"
#include "listenaddress.h"
#include "netaddress.h"

#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QString>

#include <memory>
#include <utility>

class QElapsedTimer;
struct HostLookupResult;

// One UDP endpoint: a local port to receive on and a destination to send to.
// The operations that the windows use keep the datagram control's names
// (RemoteHost, Bind, SendData, DataArrival, ...); the additions are in Qt's
// style.
//
// Texts travel as UTF-8, one text per datagram. Every operation either
// completes or throws EndpointError. Arrivals are announced one at a time on
// the thread that owns the endpoint, in order; at most MaxArrivalsPerTurn of
// them per turn of the event loop, and no more once the handlers have taken
// TurnBudgetMs, so that a flood never starves the user interface.
class DatagramEndpoint : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxArrivalsPerTurn = 64;
    static constexpr int TurnBudgetMs = 4;
    // The most that one UDP datagram carries (over IPv6; IPv4 carries 20
    // bytes less, and the OS refuses those sends).
    static constexpr int LargestDatagram = 65527;
    // Host names that only older sends wait for, looked up at once; the
    // next ones wait their turn. The name of the destination now does not
    // wait behind them: it is looked up at once, or first when a thread is
    // free.
    static constexpr int MaxLookupsInFlight = 4;
    // Threads of the endpoint's lookups, those given up on included, which
    // go on until the resolver returns: four for older names, the rest for
    // the names that the destination took in turn.
    static constexpr int MaxLookupThreads = 9;
    // A lookup that has not answered by then gives its place back: its
    // waiting sends fail as a failed lookup's do. The time runs from the
    // send that asked for the name, also while it waits for a thread. The
    // system's resolver asks a name server again after 5 s by default.
    static constexpr int LookupTimeoutMs = 5000;
    // What sends waiting for a name's lookup may hold: their bytes, and for
    // each its record and allocations, counted as WaitingSendBookkeeping.
    static constexpr qsizetype MaxWaitingBytes = 1 << 20;
    static constexpr qsizetype WaitingSendBookkeeping = 128;

    explicit DatagramEndpoint(QObject *parent = nullptr);
    ~DatagramEndpoint() override;

    // Destination of every send: an IPv4 or IPv6 literal (a link-local one
    // with its %interface, in [brackets] or not), or a host name, which is
    // looked up in the background; a name with IPv4 and IPv6 addresses is
    // sent to over IPv4. A name once looked up is used again until its
    // lookup fails; a failed one is looked up again at the next send. Sends
    // to a name wait for its lookup, in order, also across Close and Bind;
    // others go at once. Once the name answers, its sends go out (or fail)
    // in turns of the event loop, at most MaxArrivalsPerTurn a turn.
    // An arrival sets both to the sender, and sends to the sender's address
    // and port then leave from the local address its datagram was sent to.
    QString RemoteHost() const;
    void setRemoteHost(const QString &host);
    qint32 RemotePort() const;
    void setRemotePort(qint32 port); // 1..65535

    qint32 LocalPort() const; // 0 while unbound

    void Close(); // releases the port, if any
    // Listen Port's text as typed: a port (0..65535), or an address of this
    // computer or a multicast group with the port (ListenAddress).
    void Bind(const QString &localPort);
    // Binds the port first and only then releases the one bound now, so that
    // a port in use leaves the endpoint as it was. Not for the port bound now.
    void Rebind(const QString &localPort);
    // Where the endpoint listens, with the port it was given; the port 0
    // while unbound.
    ListenAddress listening() const;
    // The interfaces that it joined its group on, by name.
    QStringList joinedInterfaces() const;
    // Bound, and datagrams that arrive are announced: false once receiving
    // has failed for good, until the next Bind.
    bool isReceiving() const;
    // Sends wait: for their name's lookup, or for their turn to go.
    bool isWaitingForLookup() const;
    // The last SendData went out at once (else it waits, or fails later
    // through Error).
    bool lastSendWentOut() const;
    // RemoteHost is a name whose lookup is under way, or waits for a thread.
    bool isLookingUp() const;
    // Where the last send that went out went (not an answer to a sender),
    // with its port; invalid before one did.
    NetAddress lastDestination() const;
    // That destination reaches many: a broadcast or multicast address.
    bool lastDestinationIsShared() const;
    void SendData(const QString &text); // binds a free port when unbound
    // The same for bytes that go out as they are, text or not (an answer
    // that carries what arrived).
    void SendBytes(QByteArrayView bytes);
    void GetData(QString &data); // only while DataArrival runs
    // The same, as the bytes came: UTF-8 or not.
    void GetData(QByteArray &bytes);
    // The bytes of the datagram that DataArrival announces, as they came,
    // until GetData takes it; empty otherwise.
    QByteArrayView arrivedBytes() const;
    // Who sent the datagram being announced (or the last one announced).
    NetAddress senderAddress() const;
    // The multicast group it was sent to, if it was; else invalid.
    NetAddress arrivalGroup() const;

    int receiveBufferSize() const; // what the OS granted, 0 while unbound
    // What an error that SendData threw just now is about, as the Error
    // notification tells a later failure, so that both reach one handler.
    EndpointFailure failureOf(const EndpointError &error) const;
    // Reports of unreachable destinations read in one turn at most.
    static constexpr int MaxUnreachablePerTurn = 64;

    // Where this computer can be reached: the addresses of its interfaces
    // that are up, by interface name, in the form To Ip takes (link-local
    // ones with their interface as scope); IPv4 first, then global IPv6,
    // then link-local; loopback only when there is no other. Read afresh at
    // each call.
    static QList<std::pair<QString, QStringList>> localAddresses();

signals:
    void DataArrival(qint32 bytesTotal);
    // A failure that no call could report, because it happened later in
    // the event loop: a socket that can no longer receive (it does again
    // after the next Bind), a send whose name did not resolve, a send that
    // waited and then failed, waiting sends dropped, or the last send's
    // destination unreachable. Each with the send it concerns.
    void Error(const EndpointFailure &failure);
    // A host name's lookup ended: it answered, failed or was given up on.
    void HostLookedUp(const QString &name);
    // Sends that waited for `host`'s lookup went out, to `port`, with these
    // bytes (those that failed are told through Error).
    void WaitingSendsWentOut(const QString &host, quint16 port, const QList<QByteArray> &bytes);

private:
    struct Host; // a destination, as the endpoint keeps it
    struct Private;
    struct ReadTurn;
    enum class Refill { Read, Again, Sleep, Failed }; // what refillBatch did

    void open(const ListenAddress &where);
    // Throws where SendData has no destination, or would answer a sender
    // that could start a storm.
    void checkDestination() const;
    void send(QByteArrayView bytes); // checked, within a datagram's size
    void readPending();
    Refill refillBatch(ReadTurn &turn);
    void announceBatch(ReadTurn &turn);
    void continueReading();
    bool takeUnreachable();    // false when a handler closed the endpoint
    void lookUp(QString name); // a copy: the caller may pass the name of the host it replaces
    void startLookups();
    void startLookup(const std::shared_ptr<Host> &host);
    void lookedUp(quint64 lookup, const HostLookupResult &result);
    void giveUpLookups();
    void armLookupTimer();
    void sendWaiting(const std::shared_ptr<Host> &host);
    void queueSend(QByteArray bytes, bool released);
    void scheduleRelease(); // a turn of releaseWaiting, once
    void releaseWaiting();
    // The failure of a send to `host` (null: none written) and `port`.
    EndpointFailure failure(EndpointFailure::Kind kind, const EndpointError &error, const Host *host, quint16 port,
                            const QByteArray &bytes = {}) const;
    void report(const EndpointFailure &failure);

    std::unique_ptr<Private> d;
};
