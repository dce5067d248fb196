/*
 * A plain UDP socket for tests, built directly on system calls. The constructor binds it and
 * records either the port or the bind error; send() then reaches ports on the loopback address,
 * and receive() polls without blocking while it keeps this thread's Qt events running.
 */
#include "loopbackpeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fills in the address and returns the length that bind() and sendto() need for its family.
// AF_UNSPEC selects the IPv4 wildcard address instead of loopback; send() passes m_family, so even
// a wildcard peer sends to loopback.
socklen_t loopback(int family, quint16 port, sockaddr_storage &address)
{
    address = {};
    if (family == AF_INET6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(port);
        return sizeof in6;
    }
    auto &in4 = reinterpret_cast<sockaddr_in &>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = family == AF_UNSPEC ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    in4.sin_port = htons(port);
    return sizeof in4;
}

} // namespace

LoopbackPeer::LoopbackPeer(QHostAddress::SpecialAddress address, quint16 port)
{
    m_family = address == QHostAddress::LocalHostIPv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(m_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    // The forced variant may exceed the system's limit but needs privilege; without it the plain
    // request is capped at that limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_storage self;
    const socklen_t length = loopback(address == QHostAddress::AnyIPv4 ? AF_UNSPEC : m_family, port, self);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&self), length) != 0) {
        // Saved before close(), which may overwrite errno.
        m_bindError = errno;
        ::close(fd);
        return;
    }
    socklen_t boundLength = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &boundLength);
    m_port = ntohs(m_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(self).sin6_port
                                        : reinterpret_cast<sockaddr_in &>(self).sin_port);
    m_fd = fd;
}

LoopbackPeer::~LoopbackPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LoopbackPeer::send(const QByteArray &bytes, quint16 toPort)
{
    sockaddr_storage to;
    const socklen_t length = loopback(m_family, toPort, to);
    return ::sendto(m_fd, bytes.constData(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), length)
        == bytes.size();
}

std::optional<Datagram> LoopbackPeer::receive(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Larger than any UDP payload, so no datagram is cut short.
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Zero is a valid result: an empty datagram.
        if (n >= 0) {
            Datagram datagram{buffer.left(n), 0};
            datagram.fromPort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(from).sin6_port
                                                                 : reinterpret_cast<sockaddr_in &>(from).sin_port);
            return datagram;
        }
        // Checked after the read, so a timeout of 0 still makes one attempt.
        if (deadline.hasExpired())
            return std::nullopt;
        // Lets objects living in this thread do their work, which may be what produces the awaited
        // datagram.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd wait{m_fd, POLLIN, 0};
        ::poll(&wait, 1, 1);
    }
}

quint16 freeUdpPort()
{
    // The wildcard bind needs the port free on all IPv4 addresses; the probe closes on return,
    // leaving it for the caller to bind.
    LoopbackPeer probe(QHostAddress::AnyIPv4);
    return probe.port();
}
