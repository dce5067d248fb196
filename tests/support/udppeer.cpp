#include "udppeer.h"

#include "socketcalls.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>

namespace {

// A numeric address and port; the interface of a scope is looked up in the
// calling thread's network namespace.
bool parse(const QString &address, quint16 port, sockaddr_storage &storage, socklen_t &length)
{
    if (!SocketCalls::start())
        return false;
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = socklen_t(found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

quint16 portOf(const sockaddr_storage &address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

void setOption(SocketCalls::Handle socket, int level, int option)
{
    const int on = 1;
    ::setsockopt(socket, level, option, reinterpret_cast<const char *>(&on), sizeof on);
}

} // namespace

UdpPeer::UdpPeer(const QString &address, quint16 port, Sharing sharing)
{
    sockaddr_storage self;
    socklen_t length;
    if (!parse(address, port, self, length)) {
        m_bindError = EINVAL;
        return;
    }
    m_family = self.ss_family;
    const SocketCalls::Handle socket = SocketCalls::open(m_family);
    if (socket == SocketCalls::NoSocket) {
        m_bindError = SocketCalls::lastError();
        return;
    }
    SocketCalls::askReceiveBuffer(socket, 8 << 20);
    const int sendBuffer = 4 << 20; // room for a burst
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&sendBuffer), sizeof sendBuffer);
    setOption(socket, SOL_SOCKET, SO_BROADCAST);
    if (m_family == AF_INET6)
        setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY);
    if (sharing == Shareable)
        setOption(socket, SOL_SOCKET, SO_REUSEADDR);
    if (::bind(socket, reinterpret_cast<sockaddr *>(&self), length) != 0) {
        m_bindError = SocketCalls::lastError();
        SocketCalls::close(socket);
        return;
    }
    socklen_t boundLength = sizeof self;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&self), &boundLength);
    m_port = portOf(self);
    m_socket = socket;
}

UdpPeer::~UdpPeer()
{
    if (isBound())
        SocketCalls::close(m_socket);
}

bool UdpPeer::connectTo(const QString &address, quint16 port)
{
    sockaddr_storage to;
    socklen_t length;
    return parse(address, port, to, length) && ::connect(m_socket, reinterpret_cast<sockaddr *>(&to), length) == 0;
}

bool UdpPeer::sendTo(const QByteArray &bytes, const QString &address, quint16 port) const
{
    sockaddr_storage to;
    socklen_t length;
    return parse(address, port, to, length)
        && ::sendto(m_socket, bytes.constData(), int(bytes.size()), 0, reinterpret_cast<sockaddr *>(&to), length) == bytes.size();
}

bool UdpPeer::send(const QByteArray &bytes) const
{
    return ::send(m_socket, bytes.constData(), int(bytes.size()), 0) == bytes.size();
}

bool UdpPeer::setMulticastInterface(const QString &ipv4Address)
{
    const quint32 address = qToBigEndian(QHostAddress(ipv4Address).toIPv4Address());
    return ::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char *>(&address), sizeof address) == 0;
}

void UdpPeer::setBlocking(int timeoutMs)
{
    SocketCalls::setBlocking(m_socket, timeoutMs);
}

long UdpPeer::receiveInto(char *buffer, long size, quint16 *fromPort) const
{
    sockaddr_storage from {};
    socklen_t fromLength = sizeof from;
    const long n = long(::recvfrom(m_socket, buffer, int(size), 0, reinterpret_cast<sockaddr *>(&from), &fromLength));
    if (fromPort && n >= 0)
        *fromPort = portOf(from);
    return n;
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs)
{
    return receive(timeoutMs, true);
}

std::optional<Datagram> UdpPeer::receiveHere(int timeoutMs)
{
    return receive(timeoutMs, false);
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs, bool runEvents)
{
    QDeadlineTimer deadline(timeoutMs);
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        sockaddr_storage from {};
        socklen_t fromLength = sizeof from;
        const auto n
            = ::recvfrom(m_socket, buffer.data(), int(buffer.size()), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n >= 0) {
            Datagram datagram {buffer.left(n), portOf(from), {}};
            QHostAddress sender(reinterpret_cast<const sockaddr *>(&from));
            bool isIPv4 = false;
            const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
            datagram.fromAddress = isIPv4 ? QHostAddress(ipv4).toString() : sender.toString();
            return datagram;
        }
        if (deadline.hasExpired())
            return std::nullopt;
        if (runEvents) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            SocketCalls::waitReadable(m_socket, 1);
        } else {
            SocketCalls::waitReadable(m_socket, int(std::min<qint64>(deadline.remainingTime(), 100)));
        }
    }
}

namespace {

QString loopbackText(QHostAddress::SpecialAddress address)
{
    switch (address) {
    case QHostAddress::LocalHostIPv6:
        return QStringLiteral("::1");
    case QHostAddress::AnyIPv4:
        return QStringLiteral("0.0.0.0");
    default:
        return QStringLiteral("127.0.0.1");
    }
}

} // namespace

LoopbackPeer::LoopbackPeer(QHostAddress::SpecialAddress address, quint16 port, Sharing sharing)
    : UdpPeer(loopbackText(address), port, sharing),
      m_loopback(address == QHostAddress::LocalHostIPv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"))
{ }

bool LoopbackPeer::send(const QByteArray &bytes, quint16 toPort) const
{
    return sendTo(bytes, m_loopback, toPort);
}
