#include "datagramendpoint.h"

#include "datagramsocket.h"
#include "porttext.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QScopedValueRollback>
#include <QStringEncoder>
#include <QUrl>
#include <QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace {

struct Host {
    enum class State { Resolving, Resolved, Failed };
    State state = State::Resolved;
    QString name;                    // as written, or empty until asked for
    bool nameFromAddress = false;    // name is to be made from addresses[0]
    std::vector<NetAddress> addresses; // the first one is used
    NetAddress replyFrom;            // for a sender: where its datagram came to
    QString failure;
};

struct PendingSend {
    std::shared_ptr<Host> host;
    quint16 port;
    QByteArray bytes;
};

} // namespace

struct DatagramEndpoint::Private {
    std::unique_ptr<DatagramSocket> socket;
    quint64 generation = 0;          // changes at every Close
    bool dispatching = false;
    bool continuing = false;         // a turn goes on at the next one

    std::shared_ptr<Host> host;
    quint16 remotePort = 0;
    std::deque<PendingSend> pending; // sends waiting behind a lookup

    QStringEncoder encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    QByteArray sendBuffer;

    int batchCount = 0;              // datagrams read and not yet all announced
    int batchNext = 0;
    const ReceivedDatagram *current = nullptr; // the datagram being announced

    void takeSender(const ReceivedDatagram &datagram);
    void sendTo(const Host &host, quint16 port, const char *data, qsizetype size);
};

DatagramEndpoint::DatagramEndpoint(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
}

DatagramEndpoint::~DatagramEndpoint()
{
    Close();
}

QString DatagramEndpoint::RemoteHost() const
{
    if (!d->host)
        return {};
    if (d->host->nameFromAddress) {
        d->host->name = d->host->addresses.front().text();
        d->host->nameFromAddress = false;
    }
    return d->host->name;
}

void DatagramEndpoint::setRemoteHost(const QString &host)
{
    if (d->host && RemoteHost() == host)
        return; // unchanged: keep the address, or the lookup under way
    if (host.isEmpty()) {
        d->host.reset();
        return;
    }
    QHostAddress literal;
    if (literal.setAddress(host)) {
        auto next = std::make_shared<Host>();
        next->name = host;
        next->addresses.push_back(NetAddress::fromHostAddress(literal));
        d->host = std::move(next);
        return;
    }
    lookUp(host);
}

void DatagramEndpoint::lookUp(const QString &name)
{
    auto next = std::make_shared<Host>();
    next->name = name;
    if (QUrl::toAce(name).isEmpty()) {
        // Not a host name at all: no resolver is asked.
        next->state = Host::State::Failed;
        next->failure = QStringLiteral("Host not found: \"%1\" (Invalid host name)").arg(name);
        d->host = std::move(next);
        return;
    }
    next->state = Host::State::Resolving;
    // The result may come at once, from within then(), when the lookup
    // has already ended: callers must not take the state to be Resolving.
    // QHostInfo::lookupHost would answer a name that failed from its cache
    // for a minute: a lookup of our own asks the resolver every time.
    QtConcurrent::run([name] { return QHostInfo::fromName(name); }).then(this, [this, next](const QHostInfo &info) {
        for (const QHostAddress &found : info.addresses()) {
            const NetAddress address = NetAddress::fromHostAddress(found);
            if (address.isValid())
                next->addresses.push_back(address);
        }
        // Datagrams have no connection to fall back on: a name that has both
        // goes to IPv4, where a peer reached by name far more often listens.
        std::stable_partition(next->addresses.begin(), next->addresses.end(),
                              [](const NetAddress &a) { return a.family == NetAddress::IPv4; });
        if (next->addresses.empty()) {
            next->state = Host::State::Failed;
            next->failure = QStringLiteral("Host not found: \"%1\" (%2)").arg(next->name, info.errorString());
        } else {
            next->state = Host::State::Resolved;
        }
        sendPending();
    });
    d->host = std::move(next);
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
    if (!d->socket)
        return;
    d->socket.reset(); // safe inside its own notification
    d->current = nullptr;
    d->batchCount = d->batchNext = 0;
    d->continuing = false;
    ++d->generation;
}

void DatagramEndpoint::Bind(const QString &localPort)
{
    const qint32 port = portFromText(localPort);
    if (port < 0 || port > 65535)
        throw EndpointError(EndpointError::InvalidPort,
                            QStringLiteral("Invalid port: \"%1\" is not a port number (0 to 65535)").arg(localPort));
    if (d->socket)
        throw EndpointError(EndpointError::InvalidState,
                            QStringLiteral("Invalid operation: the endpoint is already bound to port %1").arg(LocalPort()));
    open(static_cast<quint16>(port));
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
    if (!d->socket)
        return;

    QElapsedTimer turn;
    turn.start();
    QElapsedTimer sinceArrival;
    const quint64 generation = d->generation;
    int arrivals = 0;
    bool drained = false; // the socket had nothing more to read
    {
        const QScopedValueRollback dispatching(d->dispatching, true);
        while (arrivals < MaxArrivalsPerTurn && turn.elapsed() < TurnBudgetMs) {
            if (d->batchNext == d->batchCount) {
                const int count = d->socket->receive(MaxArrivalsPerTurn - arrivals);
                if (count == 0) {
                    // While datagrams keep coming, the next one is often
                    // only microseconds away: look again for a moment
                    // rather than go to sleep and be woken.
                    drained = true;
                    if (!sinceArrival.isValid() || sinceArrival.nsecsElapsed() > KeepLookingNs)
                        break;
                    continue;
                }
                drained = false;
                d->batchCount = count;
                d->batchNext = 0;
            }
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
            if (generation != d->generation)
                return; // closed by a handler
            sinceArrival.start();
        }
    }
    // A turn that ended on its budget goes on at the next one, whether or
    // not the socket says again that it has datagrams.
    if (!drained) {
        d->continuing = true;
        QMetaObject::invokeMethod(this, &DatagramEndpoint::continueReading, Qt::QueuedConnection);
    }
    d->socket->setReadNotification(drained);
}

void DatagramEndpoint::Private::takeSender(const ReceivedDatagram &datagram)
{
    // Reuse the host record when nobody else holds it: no allocation per arrival.
    if (!host || host.use_count() > 1 || host->state != Host::State::Resolved)
        host = std::make_shared<Host>();
    host->addresses.assign(1, datagram.sender);
    host->replyFrom = datagram.local;
    host->nameFromAddress = true;
    remotePort = datagram.sender.port;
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
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 characters").arg(text.size()));
    if (d->host->state == Host::State::Failed)
        lookUp(d->host->name); // the name may have become known since

    d->sendBuffer.resize(d->encoder.requiredSpace(text.size()));
    char *end = d->encoder.appendToBuffer(d->sendBuffer.data(), text);
    const qsizetype size = end - d->sendBuffer.constData();

    if (!d->socket)
        open(0);
    if (d->host->state != Host::State::Resolved || !d->pending.empty()) {
        d->pending.push_back({d->host, d->remotePort, QByteArray(d->sendBuffer.constData(), size)});
        // A lookup that has failed already reports it as any other does:
        // through Error, once the caller is done.
        if (d->host->state == Host::State::Failed)
            QMetaObject::invokeMethod(this, &DatagramEndpoint::sendPending, Qt::QueuedConnection);
        return;
    }
    d->sendTo(*d->host, d->remotePort, d->sendBuffer.constData(), size);
}

void DatagramEndpoint::sendPending()
{
    while (!d->pending.empty() && d->pending.front().host->state != Host::State::Resolving) {
        const PendingSend send = std::move(d->pending.front());
        d->pending.pop_front();
        try {
            if (send.host->state == Host::State::Failed)
                throw EndpointError(EndpointError::HostNotFound, send.host->failure);
            if (!d->socket)
                open(0);
            d->sendTo(*send.host, send.port, send.bytes.constData(), send.bytes.size());
        } catch (const EndpointError &error) {
            emit Error(error.number(), error.description());
        }
    }
}

void DatagramEndpoint::Private::sendTo(const Host &to, quint16 port, const char *data, qsizetype size)
{
    Q_ASSERT(to.state == Host::State::Resolved && !to.addresses.empty());
    NetAddress destination = to.addresses.front();
    // An answer to the sender leaves from where the sender sent to, so that
    // a connected peer takes it.
    const NetAddress from = destination.port == port ? to.replyFrom : NetAddress();
    destination.port = port;
    socket->send(destination, from, data, size);
}
