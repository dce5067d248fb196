// Preloaded into a program under test (LD_PRELOAD): every receive from a
// datagram socket fails with EFAULT, as on a socket whose reads fail for
// good. Other descriptors are read as usual.

#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

namespace {

bool isDatagramSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    static const auto next = real<int (*)(int, mmsghdr *, unsigned int, int, timespec *)>("recvmmsg");
    if (isDatagramSocket(fd)) {
        errno = EFAULT;
        return -1;
    }
    return next(fd, messages, count, flags, timeout);
}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    static const auto next = real<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    if (isDatagramSocket(fd) && !(flags & MSG_ERRQUEUE)) {
        errno = EFAULT;
        return -1;
    }
    return next(fd, message, flags);
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *fromLength)
{
    static const auto next = real<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    if (isDatagramSocket(fd)) {
        errno = EFAULT;
        return -1;
    }
    return next(fd, buffer, size, flags, from, fromLength);
}
