// The datagram socket on Linux's own system calls: up to a whole turn's
// datagrams in one recvmmsg, each with the local address it was sent to
// (IP_PKTINFO, IPV6_PKTINFO), and replies sent from that address. The ICMP
// errors that come back for sends are kept on the socket's error queue
// (IP_RECVERR, IPV6_RECVERR) and read from there in batches.

#include "datagramendpoint.h"
#include "datagramsocket.h"

#include "endpointerror.h"
#include "sockaddress.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One recvmmsg takes as many as the endpoint asks for in a turn at most, so
// that fewer than asked means that the queue is empty (readsAllWaiting).
constexpr int MaxBatch = DatagramEndpoint::MaxArrivalsPerTurn;
// Room for either kind of packet information, with some to spare.
constexpr size_t ControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + 64;

// Sets a socket option; a failure throws, naming the option.
void setOption(int fd, int level, int option, int value, const char *name)
{
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
        const int error = errno; // before the description's allocations
        throw EndpointError::system(error, QStringLiteral("setting %1").arg(QLatin1String(name)));
    }
}

void askForBuffer(int fd, int option, int forcedOption, int size, const char *name)
{
    // The forced variant passes the system's limit where we are allowed to;
    // elsewhere the system grants what its limit allows.
    if (::setsockopt(fd, SOL_SOCKET, forcedOption, &size, sizeof size) != 0)
        setOption(fd, SOL_SOCKET, option, size, name);
}

// The error that an ICMP error of an earlier send leaves on the socket; the
// next receive or send fails with it once, which takes it off.
bool isEarlierSendsError(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNRESET;
}

// Errors that cannot last: nothing to read, a signal, or an earlier send's.
bool passes(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || isEarlierSendsError(error);
}

// An error queue message's room: the start of the datagram it is about
// (not used), and the extended error with the answering address.
constexpr size_t ErrorPayloadSize = 64;
constexpr size_t ErrorControlSize = CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6)) + 64;
// More ICMP errors than this in a second is a storm (forged, most likely:
// sends draw one each at most): the socket stops taking them for a while,
// which lets the system drop them at no cost to the program.
constexpr int MaxErrorsPerSecond = 512;
constexpr int StormPauseMs = 2000;
constexpr int SendTries = 16; // for a send that an earlier send's error stops

// The address as the socket's family takes it: IPv4 on an IPv6 socket in
// its IPv4-mapped form.
socklen_t toSockaddr(const NetAddress &address, int family, sockaddr_storage &storage)
{
    storage = {};
    if (family == AF_INET6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        if (address.family == NetAddress::IPv4) {
            in6.sin6_addr.s6_addr[10] = 0xff;
            in6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&in6.sin6_addr.s6_addr[12], address.bytes.data(), 4);
        } else {
            std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
            in6.sin6_scope_id = address.scopeId;
        }
        return sizeof in6;
    }
    auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(address.port);
    std::memcpy(&in4.sin_addr, address.bytes.data(), 4);
    return sizeof in4;
}

// A descriptor that closes itself: on every way out of the constructor, and
// with the socket.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class LinuxSocket final : public DatagramSocket
{
public:
    LinuxSocket(const ListenAddress &where, int bufferRequest, QObject *context, std::function<void()> readable);
    ~LinuxSocket() override;

    quint16 localPort() const override { return m_localPort; }
    QStringList joinedInterfaces() const override { return m_joined; }
    int receiveBufferSize() const override;
    int receive(int max) override;
    bool readsAllWaiting() const override { return true; } // recvmmsg stops at an empty queue
    const ReceivedDatagram &received(int index) const override { return m_received[index]; }
    void setReadNotification(bool enabled) override { m_notifier->setEnabled(enabled); }
    void send(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size) override;
    bool unreachableMayWait() const override { return m_errorsMayWait; }
    int takeUnreachable(UnreachableReport *reports, int max) override;

private:
    void takePacketInformation(msghdr &header, ReceivedDatagram &datagram);
    void join(const ListenAddress &where);
    void takeErrors(bool take); // the error queue on or off (off empties it)
    void endPauseIfDue();
    ssize_t sendOnce(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size);
    // An ICMP error waits on the socket (its error queue, or its pending error).
    bool errorWaits() const;

    Descriptor m_socket;
    QStringList m_joined; // the interfaces of its group
    int m_family = AF_INET6;
    quint16 m_localPort = 0;
    QSocketNotifier *m_notifier;  // deleted later: the socket may go inside its signal
    bool m_woken = false;         // the notifier fired, and no receive since
    bool m_errorsMayWait = false; // on the error queue
    QElapsedTimer m_errorSecond;  // since the count below began
    int m_errorsThisSecond = 0;
    QElapsedTimer m_paused; // valid while a storm pauses the error queue

    std::unique_ptr<char[]> m_buffer;
    std::vector<mmsghdr> m_messages;
    std::vector<iovec> m_vectors;
    std::vector<sockaddr_storage> m_senders;
    std::vector<char> m_control;
    std::vector<ReceivedDatagram> m_received;
};

LinuxSocket::LinuxSocket(const ListenAddress &where, int bufferRequest, QObject *context, std::function<void()> readable)
{
    const quint16 port = where.port;
    // One IPv6 socket that also takes IPv4, where the machine has IPv6.
    m_socket = Descriptor(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_socket.isValid() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        m_family = AF_INET;
        m_socket = Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!m_socket.isValid()) {
        const int error = errno;
        throw EndpointError::system(error, QStringLiteral("creating a UDP socket"));
    }
    const int fd = m_socket.get();

    if (m_family == AF_INET6) {
        setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
        setOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
    }
    setOption(fd, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"); // also for IPv4 arrivals on the IPv6 socket
    setOption(fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST");
    takeErrors(true); // ICMP errors about sends, kept for takeUnreachable
    // Only the groups this socket joined, not those that any socket of
    // this computer joined (Linux's default); older kernels lack the IPv6 one.
    const int none = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &none, sizeof none);
#ifdef IPV6_MULTICAST_ALL
    if (m_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &none, sizeof none);
#endif

    NetAddress self;
    self.family = m_family == AF_INET6 ? NetAddress::IPv6 : NetAddress::IPv4;
    if (!where.isEveryAddress() && !where.isGroup())
        self = where.address; // that address alone
    self.port = port;
    if (self.family == NetAddress::IPv6 && m_family == AF_INET)
        throw EndpointError::system(EAFNOSUPPORT,
                                    QStringLiteral("%1 is an IPv6 address, and this computer has no IPv6").arg(self.text()));
    // No SO_REUSEADDR: a port that another socket holds must fail to bind;
    // but a group's port is shared by those who listen to the group.
    if (where.isGroup())
        setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    sockaddr_storage address;
    const socklen_t addressLength = toSockaddr(self, m_family, address);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), addressLength) != 0) {
        const int error = errno;
        if (error == EADDRNOTAVAIL && !where.isEveryAddress())
            throw EndpointError::systemInOwnWords(error, notThisComputers(where));
        throw EndpointError::system(error, where.description());
    }
    if (where.isGroup())
        join(where);
    askForBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, bufferRequest, "SO_RCVBUF");
    askForBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, bufferRequest, "SO_SNDBUF");
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0) {
        const int error = errno;
        throw EndpointError::system(error, QStringLiteral("reading the bound port"));
    }
    m_localPort = fromSockaddr(bound).port;

    m_buffer = std::make_unique_for_overwrite<char[]>(MaxBatch * SlotSize);
    m_messages.resize(MaxBatch);
    m_vectors.resize(MaxBatch);
    m_senders.resize(MaxBatch);
    m_control.resize(MaxBatch * ControlSize);
    m_received.resize(MaxBatch);
    for (int i = 0; i < MaxBatch; ++i) {
        m_vectors[i] = {m_buffer.get() + i * SlotSize, SlotSize};
        msghdr &header = m_messages[i].msg_hdr;
        header = {};
        header.msg_name = &m_senders[i];
        header.msg_iov = &m_vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = m_control.data() + i * ControlSize;
    }

    // The notifier also fires for the error queue alone (POLLERR).
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
    QObject::connect(m_notifier, &QSocketNotifier::activated, context, [this] { m_woken = true; });
    QObject::connect(m_notifier, &QSocketNotifier::activated, context, std::move(readable));
}

void LinuxSocket::join(const ListenAddress &where)
{
    // The group on each of its interfaces; the system leaves it when the
    // socket closes.
    const bool ipv4 = where.address.family == NetAddress::IPv4;
    int error = ENODEV; // no interface to join on
    for (const QNetworkInterface &interface : groupInterfaces(where)) {
        group_req request {};
        request.gr_interface = uint32_t(interface.index());
        NetAddress group = where.address;
        group.port = 0;
        group.scopeId = 0;
        toSockaddr(group, ipv4 ? AF_INET : AF_INET6, request.gr_group);
        if (::setsockopt(m_socket.get(), ipv4 ? IPPROTO_IP : IPPROTO_IPV6, MCAST_JOIN_GROUP, &request, sizeof request) == 0)
            m_joined.push_back(interface.name());
        else
            error = errno;
    }
    if (m_joined.isEmpty())
        throw noInterfaceJoined(error, where);
}

LinuxSocket::~LinuxSocket()
{
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
}

int LinuxSocket::receiveBufferSize() const
{
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

void LinuxSocket::takeErrors(bool take)
{
    if (m_family == AF_INET6)
        setOption(m_socket.get(), IPPROTO_IPV6, IPV6_RECVERR, take, "IPV6_RECVERR");
    setOption(m_socket.get(), IPPROTO_IP, IP_RECVERR, take, "IP_RECVERR");
}

void LinuxSocket::endPauseIfDue()
{
    if (!m_paused.isValid() || m_paused.elapsed() < StormPauseMs)
        return;
    m_paused.invalidate();
    takeErrors(true);
}

int LinuxSocket::receive(int max)
{
    endPauseIfDue();
    max = std::min(max, MaxBatch);
    for (int i = 0; i < max; ++i) { // the kernel shortens these
        m_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        m_messages[i].msg_hdr.msg_controllen = ControlSize;
    }
    const bool woken = std::exchange(m_woken, false);
    int count = ::recvmmsg(m_socket.get(), m_messages.data(), unsigned(max), MSG_DONTWAIT, nullptr);
    if (count < 0 && isEarlierSendsError(errno)) {
        // An earlier send's ICMP error, now taken off: its report waits on
        // the error queue, and datagrams may wait behind it.
        m_errorsMayWait = true;
        count = ::recvmmsg(m_socket.get(), m_messages.data(), unsigned(max), MSG_DONTWAIT, nullptr);
    }
    if (count < 0) {
        const int error = errno;
        // Woken with nothing to read: the error queue woke it.
        if (woken && (error == EAGAIN || error == EWOULDBLOCK))
            m_errorsMayWait = true;
        if (passes(error))
            return 0;
        throw EndpointError::system(error, QStringLiteral("receiving on port %1").arg(m_localPort));
    }
    for (int i = 0; i < count; ++i) {
        ReceivedDatagram &datagram = m_received[i];
        datagram.data = static_cast<const char *>(m_vectors[i].iov_base);
        datagram.size = std::min<qsizetype>(m_messages[i].msg_len, SlotSize);
        datagram.sender = fromSockaddr(m_senders[i]);
        // Without its packet information (cut short), the datagram is
        // answered from the address that the routing picks.
        if (m_messages[i].msg_hdr.msg_flags & MSG_CTRUNC)
            datagram.local = {};
        else
            takePacketInformation(m_messages[i].msg_hdr, datagram);
    }
    return count;
}

void LinuxSocket::takePacketInformation(msghdr &header, ReceivedDatagram &datagram)
{
    datagram.local = {};
    datagram.group = {};
    for (cmsghdr *message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(message), sizeof info);
            // The local address that answers it: for a broadcast, the
            // receiving interface's own address.
            datagram.local.family = NetAddress::IPv4;
            std::memcpy(datagram.local.bytes.data(), &info.ipi_spec_dst, 4);
            // Where it was sent to: a group, or this computer.
            NetAddress to;
            to.family = NetAddress::IPv4;
            std::memcpy(to.bytes.data(), &info.ipi_addr, 4);
            if (to.isMulticast())
                datagram.group = to;
        } else if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(message), sizeof info);
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr))
                continue;
            datagram.local.family = NetAddress::IPv6;
            std::memcpy(datagram.local.bytes.data(), &info.ipi6_addr, 16);
            datagram.local.scopeId = datagram.local.isLinkLocal() ? info.ipi6_ifindex : 0;
        }
    }
    if (datagram.local.isMulticast()) { // not a source for an answer
        datagram.group = datagram.local;
        datagram.local = {};
    }
}

void LinuxSocket::send(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size)
{
    // Where the system refuses IPv6 sockets this one is IPv4 alone: an IPv6
    // destination cannot be reached from it.
    if (m_family == AF_INET && to.family != NetAddress::IPv4)
        throw EndpointError::system(EAFNOSUPPORT,
                                    QStringLiteral("%1 is an IPv6 address, and this computer has no IPv6").arg(to.text()));
    endPauseIfDue();
    ssize_t sent = sendOnce(to, from, data, size);
    // The error may be an earlier send's, and this datagram did not go:
    // again, now that the error is off the socket (under a storm of ICMP
    // errors another may come between, a few times). It is an earlier
    // send's only where an ICMP error waits on the error queue: the socket
    // keeps such an error for each message there. Else it is this send's
    // own (no route to an unroutable sender): one send, not SendTries.
    for (int again = 0; again < SendTries && sent < 0 && isEarlierSendsError(errno) && errorWaits(); ++again) {
        m_errorsMayWait = true;
        sent = sendOnce(to, from, data, size);
    }
    if (sent < 0) {
        const int error = errno;
        throw EndpointError::system(error, QStringLiteral("%1 bytes to %2 port %3").arg(size).arg(to.text()).arg(to.port));
    }
}

bool LinuxSocket::errorWaits() const
{
    const int error = errno;
    pollfd socket {m_socket.get(), 0, 0}; // POLLERR: an error is pending, or one is queued
    const bool waits = ::poll(&socket, 1, 0) == 1 && (socket.revents & POLLERR) != 0;
    errno = error;
    return waits;
}

ssize_t LinuxSocket::sendOnce(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size)
{
    sockaddr_storage destination;
    const socklen_t length = toSockaddr(to, m_family, destination);
    if (from.isValid() && from.family == to.family) {
        alignas(cmsghdr) char control[ControlSize] = {};
        iovec vector {const_cast<char *>(data), size_t(size)};
        msghdr header {};
        header.msg_name = &destination;
        header.msg_namelen = length;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        cmsghdr *message = reinterpret_cast<cmsghdr *>(control);
        if (from.family == NetAddress::IPv4) {
            in_pktinfo info {};
            std::memcpy(&info.ipi_spec_dst, from.bytes.data(), 4);
            message->cmsg_level = IPPROTO_IP;
            message->cmsg_type = IP_PKTINFO;
            message->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(message), &info, sizeof info);
            header.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info {};
            std::memcpy(&info.ipi6_addr, from.bytes.data(), 16);
            info.ipi6_ifindex = from.scopeId;
            message->cmsg_level = IPPROTO_IPV6;
            message->cmsg_type = IPV6_PKTINFO;
            message->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(message), &info, sizeof info);
            header.msg_controllen = CMSG_SPACE(sizeof info);
        }
        return ::sendmsg(m_socket.get(), &header, 0);
    }
    return ::sendto(m_socket.get(), data, size_t(size), 0, reinterpret_cast<const sockaddr *>(&destination), length);
}

int LinuxSocket::takeUnreachable(UnreachableReport *reports, int max)
{
    // One message at a time off the error queue; those that are no ICMP
    // unreachable of ours (a local error, another kind) are passed over.
    int taken = 0;
    int read = 0;
    for (; read < max; ++read) {
        sockaddr_storage destination {};
        char payload[ErrorPayloadSize];
        alignas(cmsghdr) char control[ErrorControlSize];
        iovec vector {payload, sizeof payload};
        msghdr header {};
        header.msg_name = &destination;
        header.msg_namelen = sizeof destination;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        if (::recvmsg(m_socket.get(), &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break; // empty (EAGAIN), or nothing more to be had from it
        for (cmsghdr *message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
            const bool isError = (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_RECVERR)
                || (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_RECVERR);
            if (!isError || message->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
                continue;
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(message), sizeof error);
            const bool fromIcmp = error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6;
            if (!fromIcmp || !isEarlierSendsError(int(error.ee_errno)) || error.ee_errno == ECONNRESET)
                continue;
            UnreachableReport &report = reports[taken++];
            report.destination = fromSockaddr(destination);
            report.error = int(error.ee_errno);
            // The answering address follows the extended error.
            const size_t offenderAt = CMSG_LEN(sizeof(sock_extended_err));
            report.answeredBy = {};
            if (message->cmsg_len >= offenderAt + sizeof(sockaddr_in)) {
                sockaddr_storage offender {};
                std::memcpy(&offender, CMSG_DATA(message) + sizeof(sock_extended_err),
                            std::min(sizeof offender, size_t(message->cmsg_len - offenderAt)));
                report.answeredBy = fromSockaddr(offender);
            }
            break;
        }
    }
    // A full batch may have left more.
    m_errorsMayWait = read == max;
    if (!m_errorSecond.isValid() || m_errorSecond.elapsed() >= 1000) {
        m_errorSecond.start();
        m_errorsThisSecond = 0;
    }
    m_errorsThisSecond += read;
    if (m_errorsThisSecond > MaxErrorsPerSecond && !m_paused.isValid()) {
        takeErrors(false); // and the system empties the queue
        m_paused.start();
        m_errorsMayWait = false;
    }
    return taken;
}

} // namespace

std::unique_ptr<DatagramSocket> openDatagramSocket(const ListenAddress &where, int bufferRequest, QObject *context,
                                                   std::function<void()> readable)
{
    return std::make_unique<LinuxSocket>(where, bufferRequest, context, std::move(readable));
}
