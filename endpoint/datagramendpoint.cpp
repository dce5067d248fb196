#include "datagramendpoint.h"

#include "datagramsocket.h"
#include "hostlookup.h"
#include "lookahead.h"
#include "porttext.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QScopedValueRollback>
#include <QStringEncoder>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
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
    int waiting = 0;                   // its sends that wait, to be looked up or to go
    QDeadlineTimer deadline;           // of its lookup: from when it was asked for

    bool isSender() const { return sender.isValid(); }
};

namespace {

// Asked of the OS at bind time so that bursts are not dropped; the OS grants
// what its limits allow.
constexpr int SocketBufferRequest = 4 << 20;

// What the endpoint and its lookup threads share; it outlives whichever
// goes last.
struct LookupChannel {
    std::mutex mutex;
    bool gone = false;   // the endpoint is deleted
    int threads = 0;     // lookup threads that have not returned
};

} // namespace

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
        QDeadlineTimer deadline;
    };

    std::unique_ptr<DatagramSocket> socket;
    quint64 generation = 0;          // changes at every Close
    bool dispatching = false;
    bool continuing = false;         // a turn goes on at the next one
    bool receiveFailed = false;      // no reading until the next Bind

    std::shared_ptr<Host> host;      // the destination
    std::shared_ptr<Host> written;   // the last one written by name or address
    std::shared_ptr<Host> sender;    // the last sender
    quint16 remotePort = 0;
    std::deque<PendingSend> pending;   // sends waiting for their name's lookup
    std::deque<PendingSend> releasing; // sends whose name has answered, to go in turns
    qsizetype waitingCost = 0;         // of both, counted against MaxWaitingBytes
    quint64 nextOrder = 0;
    bool releaseScheduled = false;
    bool dropReported = false;
    bool lastSendOut = false;          // the last SendData went out at once
    std::deque<Lookup> lookingUp;                  // lookups under way
    std::deque<std::shared_ptr<Host>> lookupQueue; // names waiting for a free lookup
    quint64 nextLookup = 0;
    QTimer lookupTimer;                            // at the first lookup's deadline
    std::shared_ptr<LookupChannel> lookups = std::make_shared<LookupChannel>();

    QStringEncoder encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    QByteArray sendBuffer;

    int batchCount = 0;              // datagrams read and not yet all announced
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

    LookAhead lookAhead;
    QElapsedTimer drainedAt;         // when the socket last ran dry
    NetAddress lastSentTo;           // the last send's destination, not a sender's; with its port
    QString lastSentHost;            // and its host as written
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

void DatagramEndpoint::Private::checkCounts() const
{
#ifdef UDP_PEERS_CHECK_COUNTS
    const auto check = [](bool holds, const char *what) {
        if (!holds)
            qFatal("DatagramEndpoint: %s", what);
    };
    QHash<const Host *, int> sends;
    qsizetype counted = 0;
    for (const std::deque<PendingSend> *queue : {&pending, &releasing}) {
        for (const PendingSend &send : *queue) {
            ++sends[send.host.get()];
            counted += cost(send);
        }
    }
    check(counted == waitingCost, "the waiting sends' cost is not what they cost");
    for (auto counts = sends.cbegin(); counts != sends.cend(); ++counts)
        check(counts.key()->waiting == counts.value(), "a name's count of waiting sends is wrong");
    const auto waitsFor = [&](const std::shared_ptr<Host> &name) { return !name || name->waiting == sends.value(name.get()); };
    check(waitsFor(host) && waitsFor(written), "the destination's count of waiting sends is wrong");
    for (const Lookup &lookup : lookingUp)
        check(waitsFor(lookup.host), "a looked-up name's count of waiting sends is wrong");
    for (const std::shared_ptr<Host> &name : lookupQueue)
        check(waitsFor(name), "a queued name's count of waiting sends is wrong");
#endif
}

// What one turn of readPending keeps between its batches.
struct DatagramEndpoint::ReadTurn {
    QElapsedTimer clock;     // since the turn began
    QElapsedTimer looking;   // while looking for the next datagram
    QElapsedTimer sinceRead; // since the last read that found some
    int arrivals = 0;
    bool drained = false;    // the socket had nothing more to read
    bool emptied = false;    // the last read took all there was
};

DatagramEndpoint::DatagramEndpoint(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->lookupTimer.setSingleShot(true);
    connect(&d->lookupTimer, &QTimer::timeout, this, &DatagramEndpoint::giveUpLookups);
}

DatagramEndpoint::~DatagramEndpoint()
{
    {
        const std::lock_guard lock(d->lookups->mutex);
        d->lookups->gone = true;
    }
    Close();
}

QString DatagramEndpoint::RemoteHost() const
{
    if (!d->host)
        return {};
    return d->host->isSender() ? d->host->sender.text() : d->host->name;
}

void DatagramEndpoint::setRemoteHost(const QString &host)
{
    if (host.isEmpty()) {
        d->host.reset();
        return;
    }
    // The same text as last written: its address, or its lookup under way
    // or done, serves again.
    if (d->written && d->written->name == host) {
        d->host = d->written;
        return;
    }
    // An address copied from a URL comes in brackets.
    QStringView address = host;
    if (address.size() > 2 && address.front() == u'[' && address.back() == u']')
        address = address.mid(1, address.size() - 2);
    QHostAddress literal;
    if (literal.setAddress(address.toString())) {
        auto next = std::make_shared<Host>();
        next->name = host;
        next->addresses.push_back(NetAddress::fromHostAddress(literal));
        d->host = d->written = std::move(next);
        return;
    }
    lookUp(host);
}

void DatagramEndpoint::lookUp(QString name)
{
    // A name whose lookup is under way or waits for its turn is not asked again.
    for (const Private::Lookup &lookup : d->lookingUp) {
        if (lookup.host->name == name) {
            d->host = d->written = lookup.host;
            return;
        }
    }
    const auto queued = std::find_if(d->lookupQueue.begin(), d->lookupQueue.end(),
                                     [&](const std::shared_ptr<Host> &host) { return host->name == name; });
    if (queued != d->lookupQueue.end()) {
        d->host = d->written = *queued;
        startLookups(); // it goes first now
        return;
    }
    auto next = std::make_shared<Host>();
    next->name = name;
    d->host = d->written = next;
    const QByteArray ace = QUrl::toAce(name);
    if (ace.isEmpty()) {
        // Not a host name at all: no resolver is asked.
        next->state = Host::State::Failed;
        next->failure = QStringLiteral("Host not found: %1 (Invalid host name)").arg(EndpointError::quoted(name));
        return;
    }
    next->state = Host::State::Resolving;
    next->ace = ace.toStdString();
    // The deadline runs from now, whether or not a thread is free for it.
    next->deadline.setRemainingTime(LookupTimeoutMs);
    d->lookupQueue.push_back(std::move(next));
    startLookups();
    armLookupTimer();
}

void DatagramEndpoint::startLookups()
{
    // The destination's name first, as soon as a thread is free; the others
    // in turn while fewer than MaxLookupsInFlight are under way. A name that
    // nothing wants any more (neither a send nor the destination) is dropped.
    while (!d->lookupQueue.empty() && d->lookupThreads() < MaxLookupThreads) {
        auto next = std::find(d->lookupQueue.begin(), d->lookupQueue.end(), d->written);
        if (next == d->lookupQueue.end()) {
            if (!d->wants(*d->lookupQueue.front())) {
                d->lookupQueue.pop_front();
                continue;
            }
            if (d->lookingUp.size() >= MaxLookupsInFlight)
                return;
            next = d->lookupQueue.begin();
        }
        const std::shared_ptr<Host> host = std::move(*next);
        d->lookupQueue.erase(next);
        startLookup(host);
    }
}

void DatagramEndpoint::startLookup(const std::shared_ptr<Host> &host)
{
    // The thread gets the name and the lookup's number; its answer is posted
    // only while the endpoint lives (its destructor sets `gone` under the
    // same lock). A resolver that does not answer holds neither the endpoint
    // nor the end of the program.
    const quint64 id = ++d->nextLookup;
    {
        const std::lock_guard lock(d->lookups->mutex);
        ++d->lookups->threads;
    }
    try {
        startHostLookup(host->ace, [channel = d->lookups, endpoint = this, id](HostLookupResult result) {
            const std::lock_guard lock(channel->mutex);
            --channel->threads;
            if (channel->gone)
                return;
            QMetaObject::invokeMethod(endpoint, [endpoint, id, result = std::move(result)] {
                endpoint->lookedUp(id, result);
            }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        {
            const std::lock_guard lock(d->lookups->mutex);
            --d->lookups->threads;
        }
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (no thread to look it up: %2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(error.what()));
        QMetaObject::invokeMethod(this, [this, host] {
            emit HostLookedUp(host->name);
            sendWaiting(host);
        }, Qt::QueuedConnection);
        return;
    }
    d->lookingUp.push_back({host, id, host->deadline});
    armLookupTimer();
}

void DatagramEndpoint::lookedUp(quint64 lookup, const HostLookupResult &result)
{
    // A thread has returned, whether or not its lookup was given up on.
    const auto found = std::find_if(d->lookingUp.begin(), d->lookingUp.end(),
                                    [&](const Private::Lookup &entry) { return entry.id == lookup; });
    if (found == d->lookingUp.end()) {
        startLookups();
        return;
    }
    const std::shared_ptr<Host> host = found->host;
    d->lookingUp.erase(found);
    host->addresses = result.addresses;
    if (host->addresses.empty()) {
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (%2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(result.failure.c_str()));
    } else {
        host->state = Host::State::Resolved;
    }
    startLookups();
    armLookupTimer();
    emit HostLookedUp(host->name);
    sendWaiting(host);
}

void DatagramEndpoint::armLookupTimer()
{
    // At the first deadline of the lookups under way and of the names that
    // wait for a thread.
    QDeadlineTimer first = QDeadlineTimer::Forever;
    for (const Private::Lookup &lookup : d->lookingUp)
        first = std::min(first, lookup.deadline);
    for (const std::shared_ptr<Host> &host : d->lookupQueue)
        first = std::min(first, host->deadline);
    if (first.isForever())
        d->lookupTimer.stop();
    else
        d->lookupTimer.start(std::max<qint64>(1, first.remainingTime()));
}

void DatagramEndpoint::giveUpLookups()
{
    // Lookups past their deadline fail; their threads go on until the
    // resolver returns, and count until then. A name that waited for a
    // thread all that time fails too, and says why.
    std::vector<std::shared_ptr<Host>> failed;
    for (auto lookup = d->lookingUp.begin(); lookup != d->lookingUp.end();) {
        if (!lookup->deadline.hasExpired()) {
            ++lookup;
            continue;
        }
        lookup->host->failure = QStringLiteral("Host not found: %1 (no answer within %2 s)")
                                    .arg(EndpointError::quoted(lookup->host->name))
                                    .arg(LookupTimeoutMs / 1000);
        failed.push_back(std::move(lookup->host));
        lookup = d->lookingUp.erase(lookup);
    }
    const int held = d->lookupThreads();
    for (auto queued = d->lookupQueue.begin(); queued != d->lookupQueue.end();) {
        if (!(*queued)->deadline.hasExpired()) {
            ++queued;
            continue;
        }
        (*queued)->failure = QStringLiteral("Host not found: %1 (no lookup thread free: %2 names that do not answer hold them)")
                                 .arg(EndpointError::quoted((*queued)->name))
                                 .arg(held);
        failed.push_back(std::move(*queued));
        queued = d->lookupQueue.erase(queued);
    }
    for (const std::shared_ptr<Host> &host : failed)
        host->state = Host::State::Failed;
    startLookups();
    armLookupTimer();
    for (const std::shared_ptr<Host> &host : failed) {
        emit HostLookedUp(host->name);
        sendWaiting(host);
    }
}

void DatagramEndpoint::sendWaiting(const std::shared_ptr<Host> &host)
{
    // The sends that waited for this name go now, in order, in turns of
    // their own; the others wait on.
    const auto waiting = std::stable_partition(d->pending.begin(), d->pending.end(),
                                               [&](const Private::PendingSend &send) { return send.host != host; });
    if (waiting == d->pending.end())
        return;
    // Both queues are in the order of the sends; merged, they stay so.
    std::deque<Private::PendingSend> merged;
    std::merge(std::make_move_iterator(d->releasing.begin()), std::make_move_iterator(d->releasing.end()),
               std::make_move_iterator(waiting), std::make_move_iterator(d->pending.end()),
               std::back_inserter(merged),
               [](const Private::PendingSend &a, const Private::PendingSend &b) { return a.order < b.order; });
    d->pending.erase(waiting, d->pending.end());
    d->releasing = std::move(merged);
    d->checkCounts();
    scheduleRelease();
}

void DatagramEndpoint::scheduleRelease()
{
    if (d->releaseScheduled)
        return;
    d->releaseScheduled = true;
    QMetaObject::invokeMethod(this, &DatagramEndpoint::releaseWaiting, Qt::QueuedConnection);
}

void DatagramEndpoint::releaseWaiting()
{
    // One turn's worth, within the budget of an arrival turn, so that the
    // window answers between turns however many sends waited.
    d->releaseScheduled = false;
    QElapsedTimer turn;
    turn.start();
    for (int sent = 0; sent < MaxArrivalsPerTurn && turn.elapsed() < TurnBudgetMs && !d->releasing.empty(); ++sent) {
        const Private::PendingSend send = std::move(d->releasing.front());
        d->releasing.pop_front();
        d->waitingCost -= Private::cost(send);
        --send.host->waiting;
        const bool resolved = send.host->state != Host::State::Failed;
        try {
            if (!resolved)
                throw EndpointError(EndpointError::HostNotFound, send.host->failure);
            if (!d->socket)
                open(0);
            d->sendTo(*send.host, send.port, send.bytes.constData(), send.bytes.size());
        } catch (const EndpointError &error) {
            report(failure(resolved ? EndpointFailure::Kind::WaitingSend : EndpointFailure::Kind::Lookup, error,
                           send.host.get(), send.port, send.bytes));
        }
    }
    if (d->pending.empty() && d->releasing.empty())
        d->dropReported = false;
    d->checkCounts();
    if (!d->releasing.empty())
        scheduleRelease();
}

void DatagramEndpoint::queueSend(QByteArray bytes, bool released)
{
    // Sends that wait keep their bytes: past a bound, the oldest goes, and
    // that is reported once until no send waits.
    Private::PendingSend send{d->host, d->remotePort, std::move(bytes), d->nextOrder++};
    qsizetype dropped = 0;
    while (d->waitingCost + Private::cost(send) > MaxWaitingBytes && !(d->pending.empty() && d->releasing.empty())) {
        std::deque<Private::PendingSend> &oldest =
            d->releasing.empty() || (!d->pending.empty() && d->pending.front().order < d->releasing.front().order)
                ? d->pending
                : d->releasing;
        d->waitingCost -= Private::cost(oldest.front());
        --oldest.front().host->waiting;
        oldest.pop_front();
        ++dropped;
    }
    d->waitingCost += Private::cost(send);
    ++send.host->waiting;
    (released ? d->releasing : d->pending).push_back(std::move(send));
    if (released)
        scheduleRelease();
    if (dropped > 0 && !d->dropReported) {
        d->checkCounts(); // once for each run of drops
        d->dropReported = true;
        const EndpointError error(EndpointError::SendsDropped,
                                  QStringLiteral("Sends dropped: more than %1 bytes wait for %2 to be looked up; the oldest waiting sends were dropped")
                                      .arg(MaxWaitingBytes).arg(EndpointError::quoted(d->host->name)));
        QMetaObject::invokeMethod(this, [this, dropped = failure(EndpointFailure::Kind::DroppedSends, error,
                                                                  d->host.get(), d->remotePort)] {
            report(dropped);
        }, Qt::QueuedConnection);
    }
}

EndpointFailure DatagramEndpoint::failure(EndpointFailure::Kind kind, const EndpointError &error, const Host *host,
                                          quint16 port, const QByteArray &bytes) const
{
    using Concerns = EndpointFailure::Concerns;
    EndpointFailure failure;
    failure.kind = kind;
    failure.error = error;
    failure.port = port;
    const bool system = error.source() == EndpointError::Source::System;
    const auto is = [&](int posixNumber) { return system && error.number() == EndpointError::systemNumber(posixNumber); };
    if (kind == EndpointFailure::Kind::Receiving)
        failure.concerns = Concerns::Receiving;
    else if (host && host->isSender())
        failure.concerns = Concerns::Answer; // no destination was written: the sender's
    else if (kind == EndpointFailure::Kind::Unreachable)
        failure.concerns = is(ECONNREFUSED) ? Concerns::Port : Concerns::Destination;
    else if (kind == EndpointFailure::Kind::Lookup || kind == EndpointFailure::Kind::DroppedSends)
        failure.concerns = Concerns::Destination; // the name
    else if (is(EMSGSIZE))
        failure.concerns = Concerns::Text;
    else if (is(EDESTADDRREQ) && host)
        failure.concerns = Concerns::Port; // a host, but no port
    else
        failure.concerns = Concerns::Destination; // no host, or where it leads
    if (failure.concerns == Concerns::Text)
        failure.text = bytes;
    if (host) {
        failure.host = host->isSender() ? host->sender.text() : host->name;
        if (host->state == Host::State::Resolved && !host->addresses.empty()) {
            failure.address = host->addresses.front();
            failure.address.port = port;
        }
    }
    return failure;
}

EndpointFailure DatagramEndpoint::failureOf(const EndpointError &error) const
{
    return failure(EndpointFailure::Kind::Send, error, d->host.get(), d->remotePort);
}

void DatagramEndpoint::report(const EndpointFailure &failure)
{
    emit Error(failure);
}

QString EndpointFailure::destinationText() const
{
    if (port == 0 || host.isEmpty())
        return host;
    if (address.isValid())
        return DatagramEndpoint::destinationText(address);
    return host + QLatin1String(" port ") + QString::number(port);
}

qint32 DatagramEndpoint::RemotePort() const
{
    return d->remotePort;
}

void DatagramEndpoint::setRemotePort(qint32 port)
{
    if (port < 1 || port > 65535)
        throw EndpointError(EndpointError::InvalidPort,
                            QStringLiteral("Invalid port: %1 is not a port number (1 to 65535)").arg(port));
    d->remotePort = static_cast<quint16>(port);
}

qint32 DatagramEndpoint::LocalPort() const
{
    return d->socket ? d->socket->localPort() : 0;
}

int DatagramEndpoint::receiveBufferSize() const
{
    return d->socket ? d->socket->receiveBufferSize() : 0;
}

void DatagramEndpoint::Close()
{
    // Sends that wait for a name stay: they go from the port bound when the
    // name answers (a free one if none is).
    if (!d->socket)
        return;
    d->socket.reset(); // safe inside its own notification
    d->receiveFailed = false;
    d->current = nullptr;
    d->batchCount = d->batchNext = 0;
    d->continuing = false;
    ++d->generation;
}

quint16 DatagramEndpoint::portToBind(const QString &localPort)
{
    const qint32 port = portFromText(localPort);
    if (port < 0 || port > 65535)
        throw EndpointError(EndpointError::InvalidPort,
                            QStringLiteral("Invalid port: %1 is not a port number (0 to 65535)").arg(EndpointError::quoted(localPort)));
    return static_cast<quint16>(port);
}

void DatagramEndpoint::Bind(const QString &localPort)
{
    const quint16 port = portToBind(localPort);
    if (d->socket)
        throw EndpointError(EndpointError::InvalidState,
                            QStringLiteral("Invalid operation: the endpoint is already bound to port %1").arg(LocalPort()));
    open(port);
}

void DatagramEndpoint::Rebind(const QString &localPort)
{
    std::unique_ptr<DatagramSocket> fresh =
        openDatagramSocket(portToBind(localPort), SocketBufferRequest, this, [this] { readPending(); });
    Close();
    d->socket = std::move(fresh);
}

bool DatagramEndpoint::isReceiving() const
{
    return d->socket && !d->receiveFailed;
}

bool DatagramEndpoint::isWaitingForLookup() const
{
    return !d->pending.empty() || !d->releasing.empty();
}

bool DatagramEndpoint::lastSendWentOut() const
{
    return d->lastSendOut;
}

bool DatagramEndpoint::isLookingUp() const
{
    return d->host && d->host->state == Host::State::Resolving;
}

NetAddress DatagramEndpoint::lastDestination() const
{
    return d->lastSentTo;
}

QList<std::pair<QString, QStringList>> DatagramEndpoint::localAddresses()
{
    QList<std::pair<QString, QStringList>> found, loopback;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        // IPv4 first, then global IPv6, then link-local, which needs its
        // interface: the order in which another computer had best try them.
        std::vector<std::pair<int, QString>> ranked;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            QHostAddress address = entry.ip();
            if (address.isNull())
                continue;
            address.setScopeId(QString());
            QString text = address.toString();
            int rank = 0;
            if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                rank = address.isLinkLocal() ? 2 : 1;
                if (address.isLinkLocal())
                    text += u'%' + interface.name();
            }
            ranked.emplace_back(rank, text);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList addresses;
        for (const auto &[rank, text] : ranked)
            addresses.push_back(text);
        if (addresses.isEmpty())
            continue;
        (interface.flags().testFlag(QNetworkInterface::IsLoopBack) ? loopback : found)
            .push_back({interface.name(), addresses});
    }
    return found.isEmpty() ? loopback : found;
}

void DatagramEndpoint::open(quint16 port)
{
    d->socket = openDatagramSocket(port, SocketBufferRequest, this, [this] { readPending(); });
}

void DatagramEndpoint::continueReading()
{
    d->continuing = false;
    readPending();
}

void DatagramEndpoint::readPending()
{
    if (d->dispatching || d->continuing) {
        // A handler runs a nested event loop, or the last turn goes on at
        // the next: resume then.
        if (d->socket)
            d->socket->setReadNotification(false);
        return;
    }
    if (!d->socket || d->receiveFailed)
        return;
    if (d->drainedAt.isValid()) {
        d->lookAhead.woken(d->drainedAt.nsecsElapsed());
        d->drainedAt.invalidate();
    }

    // A turn announces up to MaxArrivalsPerTurn datagrams, within its
    // budget; between batches the look-ahead says whether to read again,
    // look for the next datagram or sleep until the socket has one.
    ReadTurn turn;
    turn.clock.start();
    const quint64 generation = d->generation;
    {
        const QScopedValueRollback dispatching(d->dispatching, true);
        while (turn.arrivals < MaxArrivalsPerTurn && turn.clock.elapsed() < TurnBudgetMs) {
            if (d->batchNext == d->batchCount) {
                const Refill refill = refillBatch(turn);
                if (refill == Refill::Failed)
                    return;
                if (refill == Refill::Sleep)
                    break;
                if (refill == Refill::Again)
                    continue;
            }
            announceBatch(turn.clock, turn.arrivals);
            if (generation != d->generation)
                return; // closed by a handler
        }
    }
    const bool drained = turn.drained;
    if (drained) {
        d->drainedAt.start();
    } else {
        // A turn that ended on its budget goes on at the next one, whether
        // or not the socket says again that it has datagrams.
        d->continuing = true;
        QMetaObject::invokeMethod(this, &DatagramEndpoint::continueReading, Qt::QueuedConnection);
    }
    d->socket->setReadNotification(drained);
}

DatagramEndpoint::Refill DatagramEndpoint::refillBatch(ReadTurn &turn)
{
    // The next batch, if the look-ahead asks for one and the socket has it.
    if (d->lookAhead.afterBatch(turn.emptied, turn.sinceRead.isValid() ? turn.sinceRead.nsecsElapsed() : 0)
        == LookAhead::Next::Sleep) {
        turn.drained = true;
        return Refill::Sleep;
    }
    const int asked = MaxArrivalsPerTurn - turn.arrivals;
    int count = 0;
    try {
        count = d->socket->receive(asked);
    } catch (const EndpointError &error) {
        // It would fail again at once: no more reading on this socket,
        // rather than a turn that spins on the error.
        d->receiveFailed = true;
        d->socket->setReadNotification(false);
        report(failure(EndpointFailure::Kind::Receiving, error, nullptr, 0));
        return Refill::Failed;
    }
    if (count == 0 && d->socket->unreachableMayWait() && !takeUnreachable())
        return Refill::Failed;
    if (count == 0) {
        turn.drained = true;
        const auto next = d->lookAhead.afterEmptyRead(turn.looking.isValid() ? turn.looking.nsecsElapsed() : -1);
        if (next == LookAhead::Next::Sleep)
            return Refill::Sleep;
        if (!turn.looking.isValid())
            turn.looking.start();
        return Refill::Again;
    }
    if (d->socket->unreachableMayWait() && !takeUnreachable())
        return Refill::Failed; // closed by a handler
    if (turn.looking.isValid()) {
        d->lookAhead.found(turn.looking.nsecsElapsed());
        turn.looking.invalidate();
    }
    turn.drained = false;
    turn.emptied = count < asked && d->socket->readsAllWaiting();
    turn.sinceRead.start();
    d->batchCount = count;
    d->batchNext = 0;
    return Refill::Read;
}

QString DatagramEndpoint::destinationText(const NetAddress &address)
{
    return address.text() + QLatin1String(" port ") + QString::number(address.port);
}

bool DatagramEndpoint::takeUnreachable()
{
    // A batch off the socket, at most once a refill. Only what concerns the
    // last send's destination is told, once a batch: answers about other
    // destinations (an earlier one, or forged in a flood) go unshown.
    UnreachableReport reports[MaxUnreachablePerTurn];
    const int count = d->socket->takeUnreachable(reports, MaxUnreachablePerTurn);
    const NetAddress &sent = d->lastSentTo;
    const UnreachableReport *told = nullptr;
    for (int i = 0; i < count; ++i) {
        const NetAddress &about = reports[i].destination;
        if (sent.isValid() && about.family == sent.family && about.port == sent.port && about.bytes == sent.bytes)
            told = &reports[i];
    }
    if (!told)
        return true;
    const QString where = told->destination.text();
    const QString who = told->answeredBy.isValid() ? told->answeredBy.text() : tr("the network");
    QString description;
    if (told->error == ECONNREFUSED)
        description = tr("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(where).arg(sent.port);
    else if (told->error == EHOSTUNREACH)
        description = tr("%1 cannot be reached (%2 answered: host unreachable)").arg(where, who);
    else
        description = tr("%1 cannot be reached (%2 answered: network unreachable)").arg(where, who);
    // Told about the last send's host, as written, and where it led.
    EndpointFailure unreachable = failure(EndpointFailure::Kind::Unreachable,
                                          EndpointError::systemInOwnWords(told->error, description), nullptr, sent.port);
    unreachable.host = d->lastSentHost;
    unreachable.address = sent;
    const quint64 generation = d->generation;
    report(unreachable);
    return generation == d->generation; // false: a handler closed the endpoint
}

void DatagramEndpoint::announceBatch(const QElapsedTimer &turn, int &arrivals)
{
    // Each datagram read and not yet announced, until a handler closes the
    // endpoint or the turn's budget is spent.
    const quint64 generation = d->generation;
    while (d->batchNext < d->batchCount && generation == d->generation) {
        const ReceivedDatagram &datagram = d->socket->received(d->batchNext++);
        d->takeSender(datagram);
        d->current = &datagram;
        emit DataArrival(static_cast<qint32>(datagram.size));
        d->current = nullptr;
        ++arrivals;
        if (turn.elapsed() >= TurnBudgetMs)
            break;
    }
}

void DatagramEndpoint::Private::takeSender(const ReceivedDatagram &datagram)
{
    // One record for the senders, made once: no allocation per arrival.
    // Sends to a sender never wait in the queue, so nothing else holds it.
    if (!sender)
        sender = std::make_shared<Host>();
    sender->addresses.assign(1, datagram.sender);
    sender->sender = datagram.sender;
    sender->replyFrom = datagram.local;
    host = sender;
    remotePort = datagram.sender.port;
}

NetAddress DatagramEndpoint::senderAddress() const
{
    return d->sender ? d->sender->sender : NetAddress();
}

void DatagramEndpoint::GetData(QString &data)
{
    if (!d->current)
        throw EndpointError(EndpointError::NoData,
                            QStringLiteral("No data: there is no arrived datagram to read"));
    data = QString::fromUtf8(d->current->data, d->current->size);
    d->current = nullptr;
}

QByteArrayView DatagramEndpoint::arrivedBytes() const
{
    return d->current ? QByteArrayView(d->current->data, d->current->size) : QByteArrayView();
}

bool DatagramEndpoint::Private::hasIPv6Address()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const QHostAddress &address) { return address.protocol() == QAbstractSocket::IPv6Protocol; });
}

void DatagramEndpoint::Private::readNetworks()
{
    if (networks.read.isValid() && networks.read.elapsed() < 1000)
        return;
    networks.read.start();
    networks.own.clear();
    networks.broadcasts.clear();
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            networks.own.push_back(NetAddress::fromHostAddress(entry.ip()));
            if (!entry.broadcast().isNull())
                networks.broadcasts.push_back(NetAddress::fromHostAddress(entry.broadcast()));
        }
    }
}

void DatagramEndpoint::Private::refuseStormingAnswer(const NetAddress &to, quint16 localPort)
{
    // An answer to such a sender would go to many, or to this endpoint, and
    // two servers that answer each other, or one that answers itself, would
    // not stop.
    const auto sameAddress = [&](const NetAddress &a) { return a.family == to.family && a.bytes == to.bytes; };
    const QString where = to.text();
    if (to.isMulticast())
        throw EndpointError(EndpointError::NotAnsweredMulticast,
                            QStringLiteral("Not answered: %1 is a multicast address").arg(where));
    if (std::all_of(to.bytes.begin(), to.bytes.begin() + (to.family == NetAddress::IPv4 ? 4 : 16),
                    [](quint8 byte) { return byte == 0; }))
        throw EndpointError(EndpointError::NotAnsweredUnspecified,
                            QStringLiteral("Not answered: %1 is the unspecified address").arg(where));
    const bool limited = to.family == NetAddress::IPv4
                      && std::all_of(to.bytes.begin(), to.bytes.begin() + 4, [](quint8 byte) { return byte == 0xff; });
    if (to.family == NetAddress::IPv4 && !limited)
        readNetworks();
    if (limited || (to.family == NetAddress::IPv4 && std::any_of(networks.broadcasts.begin(), networks.broadcasts.end(), sameAddress)))
        throw EndpointError(EndpointError::NotAnsweredBroadcast,
                            QStringLiteral("Not answered: %1 is a broadcast address").arg(where));
    if (to.port == 0)
        throw EndpointError(EndpointError::NotAnsweredPortZero,
                            QStringLiteral("Not answered: the datagram came from port 0 of %1").arg(where));
    if (to.port == localPort) {
        readNetworks();
        const bool loopback = to.family == NetAddress::IPv4 ? to.bytes[0] == 127 : to.toHostAddress().isLoopback();
        if (loopback || std::any_of(networks.own.begin(), networks.own.end(), sameAddress))
            throw EndpointError(EndpointError::NotAnsweredItself,
                                QStringLiteral("Not answered: the datagram came from this endpoint itself (%1 port %2)")
                                    .arg(where).arg(to.port));
    }
}

void DatagramEndpoint::SendData(const QString &text)
{
    d->lastSendOut = false;
    if (d->host && d->host->isSender() && d->remotePort == d->host->sender.port)
        d->refuseStormingAnswer(d->host->sender, quint16(LocalPort()));
    if (!d->host || d->remotePort == 0)
        throw EndpointError::system(EDESTADDRREQ, QStringLiteral("RemoteHost and RemotePort are not both set"));
    // Every UTF-16 unit takes at least one byte: longer texts cannot fit.
    if (text.size() > LargestDatagram)
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 characters, more than one datagram carries").arg(text.size()));
    d->sendBuffer.resize(d->encoder.requiredSpace(text.size()));
    char *end = d->encoder.appendToBuffer(d->sendBuffer.data(), text);
    const qsizetype size = end - d->sendBuffer.constData();
    if (size > LargestDatagram)
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 bytes in UTF-8, more than one datagram carries").arg(size));

    if (d->host->state == Host::State::Failed)
        lookUp(d->host->name); // the name may have become known since
    if (!d->socket)
        open(0);
    switch (d->host->state) {
    case Host::State::Resolved:
        if (d->host->waiting > 0) { // after the sends that waited for the name
            queueSend(QByteArray(d->sendBuffer.constData(), size), true);
        } else {
            d->sendTo(*d->host, d->remotePort, d->sendBuffer.constData(), size);
            d->lastSendOut = true;
        }
        break;
    case Host::State::Resolving:
        queueSend(QByteArray(d->sendBuffer.constData(), size), false);
        break;
    case Host::State::Failed:
        // A name that is no host name fails without a lookup; that is
        // reported as any failed lookup is: through Error, once the caller
        // is done.
        QMetaObject::invokeMethod(this, [this, failed = failure(EndpointFailure::Kind::Lookup,
                                                                 EndpointError(EndpointError::HostNotFound, d->host->failure),
                                                                 d->host.get(), d->remotePort)] {
            report(failed);
        }, Qt::QueuedConnection);
        break;
    }
}

void DatagramEndpoint::Private::sendTo(const Host &to, quint16 port, const char *data, qsizetype size)
{
    Q_ASSERT(to.state == Host::State::Resolved && !to.addresses.empty());
    NetAddress destination = to.addresses.front();
    destination.port = port;
    // An answer to the sender (its address and port) leaves from where the
    // sender sent to, so that a connected peer takes it.
    const NetAddress from = to.isSender() && port == to.sender.port ? to.replyFrom : NetAddress();
    try {
        socket->send(destination, from, data, size);
    } catch (const EndpointError &error) {
        // A computer whose IPv6 is turned off (disable_ipv6) still makes
        // IPv6 sockets, but has no IPv6 address to send from: say so.
        const auto is = [&](int posixNumber) {
            return error.source() == EndpointError::Source::System && error.number() == EndpointError::systemNumber(posixNumber);
        };
        if (destination.family == NetAddress::IPv6 && (is(EADDRNOTAVAIL) || is(ENETUNREACH)) && !hasIPv6Address())
            throw EndpointError::system(EAFNOSUPPORT, QStringLiteral("%1 is an IPv6 address, and this computer has no IPv6")
                                                          .arg(destination.text()));
        throw;
    }
    if (!to.isSender()) {
        lastSentTo = destination;
        lastSentHost = to.name;
    }
}
