#pragma once

// The few calls of the system's sockets that differ between POSIX and
// Winsock, for the tests' own UDP socket (udppeer.cpp). The BSD calls that
// both have (bind, sendto, recvfrom, getaddrinfo) are used as they are.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace SocketCalls {

using Handle = std::intptr_t;
constexpr Handle NoSocket = -1;

// Starts the socket library where it needs it (Winsock); true when usable.
bool start();
// A non-blocking UDP socket of the family, or NoSocket.
Handle open(int family);
void close(Handle socket);
// Asks for a receive buffer of `bytes`, past the system's limit where it
// lets the caller do so.
void askReceiveBuffer(Handle socket, int bytes);
// From now on receives wait in the system call, at most `timeoutMs`.
void setBlocking(Handle socket, int timeoutMs);
// Waits up to `ms` for the socket to become readable.
void waitReadable(Handle socket, int ms);
// The last call's error as an errno value (EADDRINUSE and the like).
int lastError();

// Whether these calls are Wine's, not Windows' own.
bool underWine();

} // namespace SocketCalls
