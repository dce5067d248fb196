#include "socketcalls.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace SocketCalls {

bool start()
{
    return true;
}

Handle open(int family)
{
#ifdef SOCK_NONBLOCK
    return ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else // macOS
    const int socket = ::socket(family, SOCK_DGRAM, 0);
    if (socket >= 0) {
        ::fcntl(socket, F_SETFL, O_NONBLOCK);
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    }
    return socket;
#endif
}

void close(Handle socket)
{
    ::close(int(socket));
}

void askReceiveBuffer(Handle socket, int bytes)
{
#ifdef SO_RCVBUFFORCE
    if (::setsockopt(int(socket), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return;
#endif
    ::setsockopt(int(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void setBlocking(Handle socket, int timeoutMs)
{
    ::fcntl(int(socket), F_SETFL, ::fcntl(int(socket), F_GETFL) & ~O_NONBLOCK);
    const timeval timeout {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(int(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void waitReadable(Handle socket, int ms)
{
    pollfd wait {int(socket), POLLIN, 0};
    ::poll(&wait, 1, ms);
}

int lastError()
{
    return errno;
}

bool underWine()
{
    return false;
}

} // namespace SocketCalls
