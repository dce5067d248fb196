#include "datagramendpoint.h"

#include "porttext.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <unistd.h>

namespace {

constexpr qsizetype SlotSize = DatagramEndpoint::LargestDatagram + 1;

void askForBuffer(int fd, int option, int forcedOption)
{
    const int size = DatagramEndpoint::SocketBufferRequest;
    // The forced variant passes the system's limit where we are allowed to.
    if (::setsockopt(fd, SOL_SOCKET, forcedOption, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

void setPort(sockaddr_storage &address, quint16 port)
{
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
}

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

} // namespace

DatagramEndpoint::DatagramEndpoint(QObject *parent)
    : QObject(parent), m_encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless)
{
}

DatagramEndpoint::~DatagramEndpoint()
{
    Close();
}

QString DatagramEndpoint::RemoteHost() const
{
    if (!m_host)
        return {};
    if (m_host->nameFromAddress) {
        m_host->name = addressText(m_host->addresses.front());
        m_host->nameFromAddress = false;
    }
    return m_host->name;
}

void DatagramEndpoint::setRemoteHost(const QString &host)
{
    if (m_host && RemoteHost() == host)
        return; // unchanged: keep the address, or the lookup under way
    if (host.isEmpty()) {
        m_host.reset();
        return;
    }

    auto next = std::make_shared<Host>();
    next->name = host;

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const QByteArray literal = host.toUtf8();
    if (::getaddrinfo(literal.constData(), nullptr, &hints, &found) == 0) {
        SocketAddress address;
        std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
        address.length = found->ai_addrlen;
        next->addresses.push_back(address);
        ::freeaddrinfo(found);
    } else {
        next->state = Host::State::Resolving;
        QHostInfo::lookupHost(host, this, [this, next](const QHostInfo &info) {
            hostLookedUp(next, info);
        });
    }
    m_host = std::move(next);
}

qint32 DatagramEndpoint::RemotePort() const
{
    return m_remotePort;
}

void DatagramEndpoint::setRemotePort(qint32 port)
{
    if (port < 1 || port > 65535)
        throw EndpointError(EndpointError::InvalidPort,
                            QStringLiteral("Invalid port: %1 is not a port number (1 to 65535)").arg(port));
    m_remotePort = static_cast<quint16>(port);
}

qint32 DatagramEndpoint::LocalPort() const
{
    return m_localPort;
}

int DatagramEndpoint::receiveBufferSize() const
{
    int size = 0;
    socklen_t length = sizeof size;
    if (m_fd < 0 || ::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
        return 0;
    return size;
}

void DatagramEndpoint::Close()
{
    m_pending.clear();
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    if (m_dispatching)
        m_notifier->deleteLater(); // we are inside its signal
    else
        delete m_notifier;
    m_notifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_batchCount = m_batchNext = 0;
    m_family = AF_UNSPEC;
    m_localPort = 0;
    ++m_generation;
}

void DatagramEndpoint::Bind(const QString &localPort)
{
    const qint32 port = portFromText(localPort);
    if (port < 0 || port > 65535)
        throw EndpointError(EndpointError::InvalidPort,
                            QStringLiteral("Invalid port: \"%1\" is not a port number (0 to 65535)").arg(localPort));
    if (m_fd >= 0)
        throw EndpointError(EndpointError::InvalidState,
                            QStringLiteral("Invalid operation: the endpoint is already bound to port %1").arg(m_localPort));
    open(static_cast<quint16>(port));
}

void DatagramEndpoint::open(quint16 port)
{
    // One IPv6 socket that also takes IPv4, where the machine has IPv6.
    int family = AF_INET6;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        family = AF_INET;
        fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        throw EndpointError::fromErrno(errno, QStringLiteral("creating a UDP socket"));

    sockaddr_storage any{};
    socklen_t anyLength;
    if (family == AF_INET6) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(any);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        anyLength = sizeof in6;
    } else {
        auto &in4 = reinterpret_cast<sockaddr_in &>(any);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        anyLength = sizeof in4;
    }
    setPort(any, port);
    // No SO_REUSEADDR: a port that another socket holds must fail to bind.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&any), anyLength) != 0) {
        const int error = errno;
        ::close(fd);
        throw EndpointError::fromErrno(error, QStringLiteral("port %1").arg(port));
    }
    askForBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE);
    askForBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE);

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);

    if (!m_receiveBuffer) {
        m_receiveBuffer = std::make_unique_for_overwrite<char[]>(MaxArrivalsPerTurn * SlotSize);
        m_messages.resize(MaxArrivalsPerTurn);
        m_vectors.resize(MaxArrivalsPerTurn);
        m_senders.resize(MaxArrivalsPerTurn);
        for (int i = 0; i < MaxArrivalsPerTurn; ++i) {
            m_vectors[i] = {m_receiveBuffer.get() + i * SlotSize, SlotSize};
            m_messages[i].msg_hdr = {};
            m_messages[i].msg_hdr.msg_name = &m_senders[i];
            m_messages[i].msg_hdr.msg_iov = &m_vectors[i];
            m_messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    m_fd = fd;
    m_family = family;
    m_localPort = portOf(bound);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DatagramEndpoint::readPending);
}

void DatagramEndpoint::readPending()
{
    if (m_dispatching) {
        // A handler runs a nested event loop: resume once it has returned.
        if (m_notifier)
            m_notifier->setEnabled(false);
        return;
    }
    if (m_fd < 0)
        return;
    if (m_batchNext == m_batchCount) {
        for (mmsghdr &message : m_messages)
            message.msg_hdr.msg_namelen = sizeof(sockaddr_storage); // the kernel shortens it
        const int count = ::recvmmsg(m_fd, m_messages.data(), MaxArrivalsPerTurn, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;
        m_batchCount = count;
        m_batchNext = 0;
    }

    QElapsedTimer turn;
    turn.start();
    const quint64 generation = m_generation;
    m_dispatching = true;
    while (m_batchNext < m_batchCount && generation == m_generation) {
        const int i = m_batchNext++;
        takeSender(m_senders[i], m_messages[i].msg_hdr.msg_namelen);
        m_current = static_cast<const char *>(m_vectors[i].iov_base);
        m_currentSize = m_messages[i].msg_len;
        emit DataArrival(static_cast<qint32>(m_currentSize));
        m_current = nullptr;
        if (turn.elapsed() >= TurnBudgetMs)
            break;
    }
    m_dispatching = false;
    if (generation != m_generation)
        return; // closed by a handler
    if (m_batchNext < m_batchCount) // slow handlers: the rest of the batch waits for the next turn
        QMetaObject::invokeMethod(this, &DatagramEndpoint::readPending, Qt::QueuedConnection);
    if (!m_notifier->isEnabled())
        m_notifier->setEnabled(true);
}

void DatagramEndpoint::takeSender(const sockaddr_storage &from, socklen_t length)
{
    // Reuse the host record when nobody else holds it: no allocation per arrival.
    if (!m_host || m_host.use_count() > 1 || m_host->state != Host::State::Resolved)
        m_host = std::make_shared<Host>();
    m_host->addresses.resize(1);
    std::memcpy(&m_host->addresses.front().storage, &from, length);
    m_host->addresses.front().length = length;
    m_host->nameFromAddress = true;
    m_remotePort = portOf(from);
}

void DatagramEndpoint::GetData(QString &data)
{
    if (!m_current)
        throw EndpointError(EndpointError::NoData,
                            QStringLiteral("No data: there is no arrived datagram to read"));
    data = QString::fromUtf8(m_current, m_currentSize);
    m_current = nullptr;
}

void DatagramEndpoint::SendData(const QString &text)
{
    if (m_fd < 0)
        open(0);
    if (!m_host || m_remotePort == 0)
        throw EndpointError::fromErrno(EDESTADDRREQ, QStringLiteral("RemoteHost and RemotePort are not both set"));
    if (m_host->state == Host::State::Failed)
        throw EndpointError(EndpointError::HostNotFound, m_host->failure);
    // Every UTF-16 unit takes at least one byte: longer texts cannot fit.
    if (text.size() > LargestDatagram)
        throw EndpointError::fromErrno(EMSGSIZE, QStringLiteral("%1 characters").arg(text.size()));

    m_sendBuffer.resize(m_encoder.requiredSpace(text.size()));
    char *end = m_encoder.appendToBuffer(m_sendBuffer.data(), text);
    const qsizetype size = end - m_sendBuffer.constData();

    if (m_host->state == Host::State::Resolving || !m_pending.empty()) {
        m_pending.push_back({m_host, m_remotePort, QByteArray(m_sendBuffer.constData(), size)});
        return;
    }
    sendTo(*m_host, m_remotePort, m_sendBuffer.constData(), size);
}

void DatagramEndpoint::hostLookedUp(const std::shared_ptr<Host> &host, const QHostInfo &info)
{
    for (const QHostAddress &found : info.addresses()) {
        SocketAddress address;
        sockaddr_in6 in6{};
        sockaddr_in in4{};
        if (found.protocol() == QAbstractSocket::IPv4Protocol) {
            in4.sin_family = AF_INET;
            in4.sin_addr.s_addr = htonl(found.toIPv4Address());
            std::memcpy(&address.storage, &in4, sizeof in4);
            address.length = sizeof in4;
        } else if (found.protocol() == QAbstractSocket::IPv6Protocol) {
            in6.sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = found.toIPv6Address();
            std::memcpy(&in6.sin6_addr, bytes.c, sizeof bytes.c);
            std::memcpy(&address.storage, &in6, sizeof in6);
            address.length = sizeof in6;
        } else {
            continue;
        }
        host->addresses.push_back(address);
    }
    if (host->addresses.empty()) {
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: \"%1\" (%2)").arg(host->name, info.errorString());
    } else {
        host->state = Host::State::Resolved;
    }
    sendPending();
}

void DatagramEndpoint::sendPending()
{
    while (!m_pending.empty() && m_pending.front().host->state != Host::State::Resolving) {
        const PendingSend send = std::move(m_pending.front());
        m_pending.pop_front();
        try {
            if (send.host->state == Host::State::Failed)
                throw EndpointError(EndpointError::HostNotFound, send.host->failure);
            if (m_fd < 0)
                open(0);
            sendTo(*send.host, send.port, send.bytes.constData(), send.bytes.size());
        } catch (const EndpointError &error) {
            emit Error(error.number(), error.description());
        }
    }
}

void DatagramEndpoint::sendTo(const Host &host, quint16 port, const char *data, qsizetype size)
{
    const SocketAddress *chosen = nullptr;
    for (const SocketAddress &address : host.addresses) {
        if (m_family == AF_INET6 || address.storage.ss_family == AF_INET) {
            chosen = &address;
            break;
        }
    }
    if (!chosen)
        throw EndpointError::fromErrno(EAFNOSUPPORT, QStringLiteral("no IPv4 address for %1").arg(host.name));

    sockaddr_storage to;
    socklen_t length;
    if (m_family == AF_INET6 && chosen->storage.ss_family == AF_INET) {
        // An IPv4 destination from an IPv6 socket: the IPv4-mapped form.
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&mapped.sin6_addr.s6_addr[12],
                    &reinterpret_cast<const sockaddr_in &>(chosen->storage).sin_addr, 4);
        std::memcpy(&to, &mapped, sizeof mapped);
        length = sizeof mapped;
    } else {
        std::memcpy(&to, &chosen->storage, chosen->length);
        length = chosen->length;
    }
    setPort(to, port);
    if (::sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr *>(&to), length) < 0) {
        const int error = errno;
        throw EndpointError::fromErrno(error, QStringLiteral("%1 bytes to %2 port %3")
                                                  .arg(size).arg(addressText({to, length})).arg(port));
    }
}

QString DatagramEndpoint::addressText(const SocketAddress &address)
{
    QHostAddress host(reinterpret_cast<const sockaddr *>(&address.storage));
    bool isIPv4 = false;
    const quint32 ipv4 = host.toIPv4Address(&isIPv4);
    if (isIPv4 && host.protocol() == QAbstractSocket::IPv6Protocol)
        host.setAddress(ipv4); // an IPv4 sender on the IPv6 socket
    return host.toString();
}
