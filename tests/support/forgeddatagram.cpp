#include "forgeddatagram.h"

#include <QtEndian>

#include <cstring>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The UDP checksum over IPv6's pseudo-header, which IPv6 requires.
quint16 udpChecksum(const in6_addr &from, const in6_addr &to, const QByteArray &udp)
{
    quint32 sum = 0;
    const auto add = [&](const void *data, size_t size) {
        const auto *bytes = static_cast<const quint8 *>(data);
        for (size_t i = 0; i + 1 < size; i += 2)
            sum += quint32(bytes[i] << 8 | bytes[i + 1]);
        if (size % 2)
            sum += quint32(bytes[size - 1] << 8);
    };
    add(&from, sizeof from);
    add(&to, sizeof to);
    const quint32 length = qToBigEndian(quint32(udp.size()));
    add(&length, sizeof length);
    const quint8 next[4] = {0, 0, 0, IPPROTO_UDP};
    add(next, sizeof next);
    add(udp.constData(), size_t(udp.size()));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    const quint16 checksum = quint16(~sum);
    return checksum == 0 ? 0xffff : checksum;
}

bool sendForgedIPv6(const QHostAddress &source, quint16 sourcePort, quint16 toPort, const QByteArray &payload)
{
    const int raw = ::socket(AF_INET6, SOCK_RAW, IPPROTO_RAW); // the header is the test's
    if (raw < 0)
        return false;
    const int on = 1;
    ::setsockopt(raw, IPPROTO_IPV6, IPV6_HDRINCL, &on, sizeof on);
    QByteArray udp(int(sizeof(udphdr)) + payload.size(), '\0');
    auto *header = reinterpret_cast<udphdr *>(udp.data());
    header->source = qToBigEndian(sourcePort);
    header->dest = qToBigEndian(toPort);
    header->len = qToBigEndian(quint16(udp.size()));
    std::memcpy(udp.data() + sizeof(udphdr), payload.constData(), size_t(payload.size()));
    ip6_hdr ip {};
    ip.ip6_flow = qToBigEndian(quint32(6) << 28);
    ip.ip6_plen = qToBigEndian(quint16(udp.size()));
    ip.ip6_nxt = IPPROTO_UDP;
    ip.ip6_hlim = 64;
    const Q_IPV6ADDR from = source.toIPv6Address();
    std::memcpy(&ip.ip6_src, &from, sizeof ip.ip6_src);
    ip.ip6_dst = in6addr_loopback;
    header->check = qToBigEndian(udpChecksum(ip.ip6_src, ip.ip6_dst, udp));
    const QByteArray packet = QByteArray(reinterpret_cast<const char *>(&ip), sizeof ip) + udp;
    sockaddr_in6 to {};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    const bool sent = ::sendto(raw, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
        == packet.size();
    ::close(raw);
    return sent;
}

} // namespace

bool sendForged(const QHostAddress &source, quint16 sourcePort, quint16 toPort, const QByteArray &payload)
{
    if (source.protocol() == QAbstractSocket::IPv6Protocol)
        return sendForgedIPv6(source, sourcePort, toPort, payload);
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW); // the header is the test's
    if (raw < 0)
        return false;
    QByteArray packet(int(sizeof(iphdr) + sizeof(udphdr)) + payload.size(), '\0');
    auto *ip = reinterpret_cast<iphdr *>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = qToBigEndian(quint16(packet.size()));
    ip->saddr = qToBigEndian(source.toIPv4Address());
    ip->daddr = qToBigEndian(quint32(INADDR_LOOPBACK));
    auto *udp = reinterpret_cast<udphdr *>(packet.data() + sizeof(iphdr));
    udp->source = qToBigEndian(sourcePort);
    udp->dest = qToBigEndian(toPort);
    udp->len = qToBigEndian(quint16(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.constData(), size_t(payload.size()));
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = qToBigEndian(quint32(INADDR_LOOPBACK));
    const bool sent = ::sendto(raw, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
        == packet.size();
    ::close(raw);
    return sent;
}
