/*
 * Works a UDP socket for tests directly through the system calls. The constructor turns a numeric
 * address into a socket address, sets the options and binds, leaving either a descriptor with its
 * real port or an error number. Sending and receiving use that descriptor until the destructor
 * closes it. LoopbackPeer picks the address to bind and sends to this machine by port alone.
 */
#include "udppeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A numeric address and port; the interface of a scope is looked up in the
// calling thread's network namespace.
bool parse(const QString &address, quint16 port, sockaddr_storage &storage, socklen_t &length)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

} // namespace

UdpPeer::UdpPeer(const QString &address, quint16 port, Sharing sharing)
{
    sockaddr_storage self;
    socklen_t length;
    if (!parse(address, port, self, length)) {
        // getaddrinfo's failures are not errno values, so EINVAL stands for an address that does
        // not parse.
        m_bindError = EINVAL;
        return;
    }
    m_family = self.ss_family;
    const int fd = ::socket(m_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    // SO_RCVBUFFORCE may go past the system's limit but needs a privilege; without it the plain
    // option asks for the same 8 MiB and gets what the limit allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Has to come before bind. An IPv6 socket then takes no IPv4 traffic and leaves the same port
    // number free for an IPv4 socket.
    if (m_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (sharing == Shareable)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&self), length) != 0) {
        // Saved before close, which may overwrite errno.
        m_bindError = errno;
        ::close(fd);
        return;
    }
    // For port 0 the kernel chose a free port in bind; asking the socket is how m_port learns it.
    socklen_t boundLength = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &boundLength);
    m_port = ntohs(m_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(self).sin6_port
                                        : reinterpret_cast<sockaddr_in &>(self).sin_port);
    m_fd = fd;
}

UdpPeer::~UdpPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool UdpPeer::connectTo(const QString &address, quint16 port)
{
    sockaddr_storage to;
    socklen_t length;
    // Once connected, the socket hears from this address and port alone, and send() needs no
    // destination.
    return parse(address, port, to, length) && ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), length) == 0;
}

bool UdpPeer::sendTo(const QByteArray &bytes, const QString &address, quint16 port)
{
    sockaddr_storage to;
    socklen_t length;
    return parse(address, port, to, length)
        && ::sendto(m_fd, bytes.constData(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), length) == bytes.size();
}

// Needs an earlier connectTo, which sets the destination. True means that the kernel took the
// whole datagram, not that it arrived.
bool UdpPeer::send(const QByteArray &bytes)
{
    return ::send(m_fd, bytes.constData(), bytes.size(), 0) == bytes.size();
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Larger than the biggest UDP payload, so no datagram is cut short.
    QByteArray buffer(65536, Qt::Uninitialized);
    // Tries the read before looking at the deadline, so a timeout of 0 still fetches a datagram
    // already waiting. Between tries it runs the event loop, so that windows in this thread can
    // send what the test waits for, then sleeps for at most about 1 ms.
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Zero is an arrival too: an empty datagram gives empty bytes, not nullopt.
        if (n >= 0) {
            Datagram datagram{buffer.left(n), 0, {}};
            QHostAddress sender(reinterpret_cast<const sockaddr *>(&from));
            bool isIPv4 = false;
            const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
            datagram.fromAddress = isIPv4 ? QHostAddress(ipv4).toString() : sender.toString();
            datagram.fromPort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(from).sin6_port
                                                                 : reinterpret_cast<sockaddr_in &>(from).sin_port);
            return datagram;
        }
        if (deadline.hasExpired())
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd wait{m_fd, POLLIN, 0};
        ::poll(&wait, 1, 1);
    }
}

namespace {

QString loopbackText(QHostAddress::SpecialAddress address)
{
    switch (address) {
    case QHostAddress::LocalHostIPv6: return QStringLiteral("::1");
    case QHostAddress::AnyIPv4: return QStringLiteral("0.0.0.0");
    default: return QStringLiteral("127.0.0.1");
    }
}

} // namespace

LoopbackPeer::LoopbackPeer(QHostAddress::SpecialAddress address, quint16 port, Sharing sharing)
    : UdpPeer(loopbackText(address), port, sharing),
      m_loopback(address == QHostAddress::LocalHostIPv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"))
{
}

bool LoopbackPeer::send(const QByteArray &bytes, quint16 toPort)
{
    return sendTo(bytes, m_loopback, toPort);
}
