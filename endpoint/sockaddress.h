#pragma once

// The OS's socket addresses as NetAddress: for the sockets and the resolver
// inside endpoint/.

#include "netaddress.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// An IPv4-mapped IPv6 address becomes the IPv4 address; other families an
// invalid one.
inline NetAddress fromSockaddr(const sockaddr *socketAddress)
{
    NetAddress address;
    if (socketAddress->sa_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, socketAddress, sizeof in4);
        address.family = NetAddress::IPv4;
        address.port = ntohs(in4.sin_port);
        std::memcpy(address.bytes.data(), &in4.sin_addr, 4);
    } else if (socketAddress->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, socketAddress, sizeof in6);
        address.port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            address.family = NetAddress::IPv4;
            std::memcpy(address.bytes.data(), &in6.sin6_addr.s6_addr[12], 4);
        } else {
            address.family = NetAddress::IPv6;
            std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
            address.scopeId = in6.sin6_scope_id;
        }
    }
    return address;
}

inline NetAddress fromSockaddr(const sockaddr_storage &storage)
{
    return fromSockaddr(reinterpret_cast<const sockaddr *>(&storage));
}
