#include "forgeddatagram.h"

#include <QtEndian>

#include <cstring>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

bool sendForged(const QHostAddress &source, quint16 sourcePort, quint16 toPort, const QByteArray &payload)
{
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
