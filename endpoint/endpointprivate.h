#pragma once

// What the endpoint keeps, shared by its parts: datagramendpoint.cpp (the
// socket, sending and the failures), lookups.cpp (the name lookups and the
// sends that wait for them) and arrivals.cpp (the arrival loop).

#include "datagramendpoint.h"
#include "programtime.h"
#include "datagramsocket.h"
#include "listenaddress.h"
#include "lookahead.h"

#include <QElapsedTimer>
#include <QStringEncoder>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A destination: an address written as such, a host name and what its
// lookup found, or the sender of an arrival.
struct DatagramEndpoint::Host {
    enum class State { Resolving, Resolved, Failed };
    State state = State::Resolved;
    QString name;                      // as written; empty for a sender
    std::string ace;                   // the name as the resolver takes it
    std::vector<NetAddress> addresses; // the first one is used
    NetAddress sender;                 // for a sender: its address and port,
    NetAddress replyFrom;              // and where its datagram came to
    QString failure;
    int waiting = 0;       // its sends that wait, to be looked up or to go
    qint64 deadlineMs = 0; // of its lookup (ProgramTime): from when it was asked for

    bool isSender() const { return sender.isValid(); }
};

// Asked of the OS at bind time so that bursts are not dropped; the OS grants
// what its limits allow.
inline constexpr int SocketBufferRequest = 4 << 20;

// What the endpoint and its lookup threads share; it outlives whichever
// goes last.
struct LookupChannel {
    std::mutex mutex;
    bool gone = false; // the endpoint is deleted
    int threads = 0;   // lookup threads that have not returned
};

struct DatagramEndpoint::Private {
    struct PendingSend {
        std::shared_ptr<Host> host;
        quint16 port;
        QByteArray bytes;
        quint64 order;
    };
    struct Lookup {
        std::shared_ptr<Host> host;
        quint64 id;
        qint64 deadlineMs;
    };

    std::unique_ptr<DatagramSocket> socket;
    quint64 generation = 0; // changes at every Close
    bool dispatching = false;
    bool continuing = false;    // a turn goes on at the next one
    bool receiveFailed = false; // no reading until the next Bind

    std::shared_ptr<Host> host;    // the destination
    std::shared_ptr<Host> written; // the last one written by name or address
    std::shared_ptr<Host> sender;  // the last sender
    NetAddress arrivalGroup;       // the group the last arrival was sent to, if any
    ListenAddress listening;       // where the socket is bound, with the port it got
    quint16 remotePort = 0;
    std::deque<PendingSend> pending;   // sends waiting for their name's lookup
    std::deque<PendingSend> releasing; // sends whose name has answered, to go in turns
    qsizetype waitingCost = 0;         // of both, counted against MaxWaitingBytes
    quint64 nextOrder = 0;
    bool releaseScheduled = false;
    bool dropReported = false;
    bool lastSendOut = false;                      // the last SendData went out at once
    std::deque<Lookup> lookingUp;                  // lookups under way
    std::deque<std::shared_ptr<Host>> lookupQueue; // names waiting for a free lookup
    quint64 nextLookup = 0;
    ProgramTimer lookupTimer; // at the first lookup's deadline
    std::shared_ptr<LookupChannel> lookups = std::make_shared<LookupChannel>();

    QStringEncoder encoder {QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    QByteArray sendBuffer;

    int batchCount = 0; // datagrams read and not yet all announced
    int batchNext = 0;
    const ReceivedDatagram *current = nullptr; // the datagram being announced

    // This computer's addresses and its IPv4 networks' broadcast addresses,
    // read again at most once a second, for the answers that are refused.
    struct LocalNetworks {
        QElapsedTimer read;
        std::vector<NetAddress> own, broadcasts;
    } networks;
    void readNetworks();
    static bool hasIPv6Address(); // any interface, loopback too
    void refuseStormingAnswer(const NetAddress &to, quint16 localPort);
    // The name of the answering service whose port this is, or null.
    static const char *answeringService(quint16 port);

    LookAhead lookAhead;
    QElapsedTimer drainedAt; // when the socket last ran dry
    NetAddress lastSentTo;   // the last send's destination, not a sender's; with its port
    QString lastSentHost;    // and its host as written
    void takeSender(const ReceivedDatagram &datagram);
    void sendTo(const Host &host, quint16 port, const char *data, qsizetype size);
    // Wanted: the destination, or the name of a send that waits.
    bool wants(const Host &name) const { return &name == host.get() || &name == written.get() || name.waiting > 0; }
    int lookupThreads() const
    {
        const std::lock_guard lock(lookups->mutex);
        return lookups->threads;
    }
    static qsizetype cost(const PendingSend &send) { return send.bytes.size() + WaitingSendBookkeeping; }
    // In the checking builds: the counts kept by hand (each name's
    // waiting sends and their cost) agree with the queues.
    void checkCounts() const;
};

// What one turn of readPending keeps between its batches.
struct DatagramEndpoint::ReadTurn {
    QElapsedTimer clock;     // since the turn began
    QElapsedTimer looking;   // while looking for the next datagram
    QElapsedTimer sinceRead; // since the last read that found some
    int arrivals = 0;
    bool drained = false; // the socket had nothing more to read
    bool emptied = false; // the last read took all there was
};
