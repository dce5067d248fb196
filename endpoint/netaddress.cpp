#include "netaddress.h"

#include <QNetworkInterface>
#include <QtEndian>

#include <algorithm>
#include <cstring>

bool NetAddress::isMulticast() const
{
    return (family == IPv4 && (bytes[0] & 0xf0) == 0xe0) || (family == IPv6 && bytes[0] == 0xff);
}

bool NetAddress::isLinkLocal() const
{
    return family == IPv6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

NetAddress NetAddress::fromHostAddress(const QHostAddress &address, quint16 port)
{
    NetAddress result;
    result.port = port;
    // IPv4, or IPv4-mapped IPv6 (::ffff:a.b.c.d): QHostAddress also takes
    // :: and other IPv6 addresses for IPv4 ones, which they are not.
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    const bool mapped = address.protocol() == QAbstractSocket::IPv6Protocol
        && std::all_of(ipv6.c, ipv6.c + 10, [](quint8 byte) { return byte == 0; }) && ipv6.c[10] == 0xff && ipv6.c[11] == 0xff;
    if (address.protocol() == QAbstractSocket::IPv4Protocol || mapped) {
        result.family = IPv4;
        const quint32 big = qToBigEndian(address.toIPv4Address());
        std::memcpy(result.bytes.data(), &big, 4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        result.family = IPv6;
        std::memcpy(result.bytes.data(), ipv6.c, 16);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            result.scopeId = numeric ? index : uint(qMax(0, QNetworkInterface::interfaceIndexFromName(scope)));
        }
    }
    return result;
}

QHostAddress NetAddress::toHostAddress() const
{
    QHostAddress address;
    if (family == IPv4) {
        quint32 big;
        std::memcpy(&big, bytes.data(), 4);
        address.setAddress(qFromBigEndian(big));
    } else if (family == IPv6) {
        address.setAddress(bytes.data());
        if (scopeId != 0) {
            const QString name = QNetworkInterface::interfaceNameFromIndex(int(scopeId));
            address.setScopeId(name.isEmpty() ? QString::number(scopeId) : name);
        }
    }
    return address;
}

QString NetAddress::text() const
{
    return toHostAddress().toString();
}

QString NetAddress::destinationText() const
{
    return text() + QLatin1String(" port ") + QString::number(port);
}
