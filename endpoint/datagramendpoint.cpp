#include "datagramendpoint.h"

#include "datagramsocket.h"
#include "hostlookup.h"
#include "lookahead.h"
#include "porttext.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QScopedValueRollback>
#include <QStringEncoder>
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

    bool isSender() const { return sender.isValid(); }
};

namespace {

// Asked of the OS at bind time so that bursts are not dropped; the OS grants
// what its limits allow.
constexpr int SocketBufferRequest = 4 << 20;

struct LookupChannel {
    std::mutex mutex;
    bool gone = false;
};

} // namespace

struct DatagramEndpoint::Private {
    struct PendingSend {
        std::shared_ptr<Host> host;
        quint16 port;
        QByteArray bytes;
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
    std::deque<PendingSend> pending; // sends waiting for their name's lookup
    qsizetype pendingBytes = 0;
    bool dropReported = false;
    std::deque<std::shared_ptr<Host>> lookingUp;   // names whose lookup is under way
    std::deque<std::shared_ptr<Host>> lookupQueue; // names waiting for a free lookup
    std::shared_ptr<LookupChannel> lookups = std::make_shared<LookupChannel>();

    QStringEncoder encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    QByteArray sendBuffer;

    int batchCount = 0;              // datagrams read and not yet all announced
    int batchNext = 0;
    const ReceivedDatagram *current = nullptr; // the datagram being announced

    LookAhead lookAhead;
    QElapsedTimer drainedAt;         // when the socket last ran dry
    void takeSender(const ReceivedDatagram &datagram);
    void sendTo(const Host &host, quint16 port, const char *data, qsizetype size);
};

DatagramEndpoint::DatagramEndpoint(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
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
    for (const std::deque<std::shared_ptr<Host>> *list : {&d->lookingUp, &d->lookupQueue}) {
        const auto found = std::find_if(list->begin(), list->end(),
                                        [&](const std::shared_ptr<Host> &host) { return host->name == name; });
        if (found != list->end()) {
            d->host = d->written = *found;
            return;
        }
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
    if (d->lookingUp.size() < MaxLookupsInFlight)
        startLookup(next);
    else
        d->lookupQueue.push_back(std::move(next));
}

void DatagramEndpoint::startLookup(const std::shared_ptr<Host> &host)
{
    // The thread gets the name and a key that it never follows; its answer
    // is posted only while the endpoint lives (its destructor sets `gone`
    // under the same lock). A resolver that does not answer holds neither
    // the endpoint nor the end of the program.
    const Host *key = host.get();
    try {
        startHostLookup(host->ace, [channel = d->lookups, endpoint = this, key](HostLookupResult result) {
            const std::lock_guard lock(channel->mutex);
            if (channel->gone)
                return;
            QMetaObject::invokeMethod(endpoint, [endpoint, key, result = std::move(result)] {
                endpoint->lookedUp(key, result);
            }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (no thread to look it up: %2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(error.what()));
        QMetaObject::invokeMethod(this, [this, host] { sendWaiting(host); }, Qt::QueuedConnection);
        return;
    }
    d->lookingUp.push_back(host);
}

void DatagramEndpoint::lookedUp(const Host *key, const HostLookupResult &result)
{
    const auto found = std::find_if(d->lookingUp.begin(), d->lookingUp.end(),
                                    [&](const std::shared_ptr<Host> &host) { return host.get() == key; });
    if (found == d->lookingUp.end())
        return;
    const std::shared_ptr<Host> host = *found;
    d->lookingUp.erase(found);
    host->addresses = result.addresses;
    if (host->addresses.empty()) {
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (%2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(result.failure.c_str()));
    } else {
        host->state = Host::State::Resolved;
    }
    // The names that waited for a free lookup, in turn; one that nothing
    // wants any more (neither a send nor the destination) is dropped.
    while (d->lookingUp.size() < MaxLookupsInFlight && !d->lookupQueue.empty()) {
        std::shared_ptr<Host> next = std::move(d->lookupQueue.front());
        d->lookupQueue.pop_front();
        if (next.use_count() > 1)
            startLookup(next);
    }
    sendWaiting(host);
}

void DatagramEndpoint::sendWaiting(const std::shared_ptr<Host> &host)
{
    // The sends that waited for this name go now, in order; the others wait on.
    std::deque<Private::PendingSend> ready;
    const auto waiting = std::stable_partition(d->pending.begin(), d->pending.end(),
                                               [&](const Private::PendingSend &send) { return send.host != host; });
    std::move(waiting, d->pending.end(), std::back_inserter(ready));
    d->pending.erase(waiting, d->pending.end());
    for (const Private::PendingSend &send : ready)
        d->pendingBytes -= send.bytes.size();
    if (d->pending.empty())
        d->dropReported = false;
    const quint64 generation = d->generation;
    for (const Private::PendingSend &send : ready) {
        if (generation != d->generation)
            return; // a handler of Error closed the endpoint
        try {
            if (host->state == Host::State::Failed)
                throw EndpointError(EndpointError::HostNotFound, host->failure);
            if (!d->socket)
                open(0);
            d->sendTo(*host, send.port, send.bytes.constData(), send.bytes.size());
        } catch (const EndpointError &error) {
            report(error);
        }
    }
}

void DatagramEndpoint::queueSend(QByteArray bytes)
{
    // Sends that wait for a name keep their bytes: past a bound, the oldest
    // goes, and that is reported once until the queue has emptied.
    qsizetype dropped = 0;
    while (!d->pending.empty() && d->pendingBytes + bytes.size() > MaxWaitingBytes) {
        d->pendingBytes -= d->pending.front().bytes.size();
        d->pending.pop_front();
        ++dropped;
    }
    d->pendingBytes += bytes.size();
    d->pending.push_back({d->host, d->remotePort, std::move(bytes)});
    if (dropped > 0 && !d->dropReported) {
        d->dropReported = true;
        const EndpointError error(EndpointError::SendsDropped,
                                  QStringLiteral("Sends dropped: more than %1 bytes wait for %2 to be looked up; the oldest waiting sends were dropped")
                                      .arg(MaxWaitingBytes).arg(EndpointError::quoted(d->host->name)));
        QMetaObject::invokeMethod(this, [this, error] { report(error); }, Qt::QueuedConnection);
    }
}

void DatagramEndpoint::report(const EndpointError &error)
{
    emit Error(error.number(), error.description(), error.source());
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
    d->pending.clear();
    d->pendingBytes = 0;
    d->dropReported = false;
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
    return !d->pending.empty();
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
    QElapsedTimer turn;
    turn.start();
    QElapsedTimer looking;   // while looking for the next datagram
    QElapsedTimer sinceRead; // since the last read that found some
    const quint64 generation = d->generation;
    int arrivals = 0;
    bool drained = false;    // the socket had nothing more to read
    bool emptied = false;    // the last read took all there was
    {
        const QScopedValueRollback dispatching(d->dispatching, true);
        while (arrivals < MaxArrivalsPerTurn && turn.elapsed() < TurnBudgetMs) {
            if (d->batchNext == d->batchCount) {
                if (d->lookAhead.afterBatch(emptied, sinceRead.isValid() ? sinceRead.nsecsElapsed() : 0)
                    == LookAhead::Next::Sleep) {
                    drained = true;
                    break;
                }
                const int asked = MaxArrivalsPerTurn - arrivals;
                int count = 0;
                try {
                    count = d->socket->receive(asked);
                } catch (const EndpointError &error) {
                    // It would fail again at once: no more reading on this
                    // socket, rather than a turn that spins on the error.
                    d->receiveFailed = true;
                    d->socket->setReadNotification(false);
                    report(error);
                    return;
                }
                if (count == 0) {
                    drained = true;
                    const auto next = d->lookAhead.afterEmptyRead(looking.isValid() ? looking.nsecsElapsed() : -1);
                    if (next == LookAhead::Next::Sleep)
                        break;
                    if (!looking.isValid())
                        looking.start();
                    continue;
                }
                if (looking.isValid()) {
                    d->lookAhead.found(looking.nsecsElapsed());
                    looking.invalidate();
                }
                drained = false;
                emptied = count < asked && d->socket->readsAllWaiting();
                sinceRead.start();
                d->batchCount = count;
                d->batchNext = 0;
            }
            announceBatch(turn, arrivals);
            if (generation != d->generation)
                return; // closed by a handler
        }
    }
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

void DatagramEndpoint::SendData(const QString &text)
{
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
        d->sendTo(*d->host, d->remotePort, d->sendBuffer.constData(), size);
        break;
    case Host::State::Resolving:
        queueSend(QByteArray(d->sendBuffer.constData(), size));
        break;
    case Host::State::Failed:
        // A name that is no host name fails without a lookup; that is
        // reported as any failed lookup is: through Error, once the caller
        // is done.
        QMetaObject::invokeMethod(this, [this, error = EndpointError(EndpointError::HostNotFound, d->host->failure)] {
            report(error);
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
    socket->send(destination, from, data, size);
}
