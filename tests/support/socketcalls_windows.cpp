#include "socketcalls.h"

#include <cerrno>

namespace SocketCalls {

bool start()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Handle open(int family)
{
    if (!start())
        return NoSocket;
    const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return NoSocket;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return Handle(s);
}

void close(Handle socket)
{
    ::closesocket(SOCKET(socket));
}

void askReceiveBuffer(Handle socket, int bytes)
{
    ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

void setBlocking(Handle socket, int timeoutMs)
{
    u_long nonBlocking = 0;
    ::ioctlsocket(SOCKET(socket), FIONBIO, &nonBlocking);
    const DWORD timeout = DWORD(timeoutMs);
    ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
}

void waitReadable(Handle socket, int ms)
{
    WSAPOLLFD wait {SOCKET(socket), POLLRDNORM, 0};
    ::WSAPoll(&wait, 1, ms);
}

int lastError()
{
    switch (::WSAGetLastError()) {
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEACCES:
        return EACCES;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINVAL:
        return EINVAL;
    default:
        return EIO;
    }
}

bool underWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

} // namespace SocketCalls
