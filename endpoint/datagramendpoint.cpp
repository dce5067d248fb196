#include "endpointprivate.h"

#include "porttext.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

DatagramEndpoint::DatagramEndpoint(QObject *parent)
    : QObject(parent),
      d(std::make_unique<Private>())
{
    d->lookupTimer.setSingleShot(true);
    connect(&d->lookupTimer, &ProgramTimer::timeout, this, &DatagramEndpoint::giveUpLookups);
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

EndpointFailure DatagramEndpoint::failure(EndpointFailure::Kind kind, const EndpointError &error, const Host *host, quint16 port,
                                          const QByteArray &bytes) const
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
        return address.destinationText();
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

void DatagramEndpoint::Bind(const QString &localPort)
{
    const ListenAddress where = ListenAddress::fromText(localPort);
    if (d->socket)
        throw EndpointError(EndpointError::InvalidState,
                            QStringLiteral("Invalid operation: the endpoint is already bound to port %1").arg(LocalPort()));
    open(where);
}

void DatagramEndpoint::Rebind(const QString &localPort)
{
    const ListenAddress where = ListenAddress::fromText(localPort);
    std::unique_ptr<DatagramSocket> fresh = openDatagramSocket(where, SocketBufferRequest, this, [this] { readPending(); });
    Close();
    d->socket = std::move(fresh);
    d->listening = where;
    d->listening.port = d->socket->localPort();
}

ListenAddress DatagramEndpoint::listening() const
{
    return d->socket ? d->listening : ListenAddress();
}

QStringList DatagramEndpoint::joinedInterfaces() const
{
    return d->socket ? d->socket->joinedInterfaces() : QStringList();
}

bool DatagramEndpoint::isReceiving() const
{
    return d->socket && !d->receiveFailed;
}

bool DatagramEndpoint::lastSendWentOut() const
{
    return d->lastSendOut;
}

NetAddress DatagramEndpoint::lastDestination() const
{
    return d->lastSentTo;
}

bool DatagramEndpoint::lastDestinationIsShared() const
{
    const NetAddress &to = d->lastSentTo;
    if (!to.isValid() || to.isMulticast())
        return to.isValid();
    if (to.family != NetAddress::IPv4)
        return false;
    if (std::all_of(to.bytes.begin(), to.bytes.begin() + 4, [](quint8 byte) { return byte == 0xff; }))
        return true;
    d->readNetworks();
    return std::any_of(d->networks.broadcasts.begin(), d->networks.broadcasts.end(),
                       [&](const NetAddress &broadcast) { return broadcast.bytes == to.bytes; });
}

QList<std::pair<QString, QStringList>> DatagramEndpoint::localAddresses()
{
    QList<std::pair<QString, QStringList>> found, loopback;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        // IPv4 first, then global IPv6, then link-local, which needs its
        // interface: the order in which another computer had best try them.
        std::vector<std::pair<int, QString>> ranked;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            QHostAddress address = entry.ip();
            if (address.isNull())
                continue;
            address.setScopeId(QString());
            QString text = address.toString();
            int rank = 0;
            if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                rank = address.isLinkLocal() ? 2 : 1;
                if (address.isLinkLocal())
                    text += u'%' + iface.name();
            }
            ranked.emplace_back(rank, text);
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList addresses;
        for (const auto &[rank, text] : ranked)
            addresses.push_back(text);
        if (addresses.isEmpty())
            continue;
        (iface.flags().testFlag(QNetworkInterface::IsLoopBack) ? loopback : found).push_back({iface.name(), addresses});
    }
    return found.isEmpty() ? loopback : found;
}

void DatagramEndpoint::open(const ListenAddress &where)
{
    d->socket = openDatagramSocket(where, SocketBufferRequest, this, [this] { readPending(); });
    d->listening = where;
    d->listening.port = d->socket->localPort();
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
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            networks.own.push_back(NetAddress::fromHostAddress(entry.ip()));
            if (!entry.broadcast().isNull())
                networks.broadcasts.push_back(NetAddress::fromHostAddress(entry.broadcast()));
        }
    }
}

const char *DatagramEndpoint::Private::answeringService(quint16 port)
{
    // Services that answer whatever datagram comes, each with one of its
    // own: an answer to one of them would be answered, and so on for ever.
    // inetd's built-in services drop datagrams from these ports for the
    // same reason. DNS servers answer what they cannot read with an error,
    // and NTP servers answer datagrams in turn as well.
    switch (port) {
    case 7:
        return "echo";
    case 13:
        return "daytime";
    case 17:
        return "quote of the day";
    case 19:
        return "chargen";
    case 37:
        return "time";
    case 53:
        return "DNS";
    case 123:
        return "NTP";
    default:
        return nullptr;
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
    if (limited
        || (to.family == NetAddress::IPv4 && std::any_of(networks.broadcasts.begin(), networks.broadcasts.end(), sameAddress)))
        throw EndpointError(EndpointError::NotAnsweredBroadcast,
                            QStringLiteral("Not answered: %1 is a broadcast address").arg(where));
    if (to.port == 0)
        throw EndpointError(EndpointError::NotAnsweredPortZero,
                            QStringLiteral("Not answered: the datagram came from port 0 of %1").arg(where));
    if (const char *service = answeringService(to.port))
        throw EndpointError(EndpointError::NotAnsweredServicePort,
                            QStringLiteral("Not answered: the datagram came from port %1 of %2, the %3 service's, which "
                                           "answers every datagram")
                                .arg(to.port)
                                .arg(where, QLatin1String(service)));
    if (to.port == localPort) {
        readNetworks();
        const bool loopback = to.family == NetAddress::IPv4 ? to.bytes[0] == 127 : to.toHostAddress().isLoopback();
        if (loopback || std::any_of(networks.own.begin(), networks.own.end(), sameAddress))
            throw EndpointError(
                EndpointError::NotAnsweredItself,
                QStringLiteral("Not answered: the datagram came from this endpoint itself (%1 port %2)").arg(where).arg(to.port));
    }
}

void DatagramEndpoint::SendData(const QString &text)
{
    d->lastSendOut = false;
    checkDestination();
    // Every UTF-16 unit takes at least one byte: longer texts cannot fit.
    if (text.size() > LargestDatagram)
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 characters, more than one datagram carries").arg(text.size()));
    d->sendBuffer.resize(d->encoder.requiredSpace(text.size()));
    char *end = d->encoder.appendToBuffer(d->sendBuffer.data(), text);
    const qsizetype size = end - d->sendBuffer.constData();
    if (size > LargestDatagram)
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 bytes in UTF-8, more than one datagram carries").arg(size));
    send(QByteArrayView(d->sendBuffer.constData(), size));
}

void DatagramEndpoint::SendBytes(QByteArrayView bytes)
{
    d->lastSendOut = false;
    checkDestination();
    if (bytes.size() > LargestDatagram)
        throw EndpointError::system(EMSGSIZE, QStringLiteral("%1 bytes, more than one datagram carries").arg(bytes.size()));
    send(bytes);
}

void DatagramEndpoint::checkDestination() const
{
    if (d->host && d->host->isSender() && d->remotePort == d->host->sender.port)
        d->refuseStormingAnswer(d->host->sender, quint16(LocalPort()));
    if (!d->host || d->remotePort == 0)
        throw EndpointError::system(EDESTADDRREQ, QStringLiteral("no destination: To Ip and To Port give none yet"));
}

void DatagramEndpoint::send(QByteArrayView bytes)
{
    const char *const data = bytes.data();
    const qsizetype size = bytes.size();
    if (d->host->state == Host::State::Failed)
        lookUp(d->host->name); // the name may have become known since
    if (!d->socket)
        open(ListenAddress());
    switch (d->host->state) {
    case Host::State::Resolved:
        if (d->host->waiting > 0) { // after the sends that waited for the name
            queueSend(QByteArray(data, size), true);
        } else {
            d->sendTo(*d->host, d->remotePort, data, size);
            d->lastSendOut = true;
        }
        break;
    case Host::State::Resolving:
        queueSend(QByteArray(data, size), false);
        break;
    case Host::State::Failed:
        // A name that is no host name fails without a lookup; that is
        // reported as any failed lookup is: through Error, once the caller
        // is done.
        QMetaObject::invokeMethod(
            this,
            [this,
             failed = failure(EndpointFailure::Kind::Lookup, EndpointError(EndpointError::HostNotFound, d->host->failure),
                              d->host.get(), d->remotePort)] { report(failed); },
            Qt::QueuedConnection);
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
            throw EndpointError::system(
                EAFNOSUPPORT, QStringLiteral("%1 is an IPv6 address, and this computer has no IPv6").arg(destination.text()));
        throw;
    }
    if (!to.isSender()) {
        lastSentTo = destination;
        lastSentHost = to.name;
    }
}
