#include "endpointerror.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

EndpointError::EndpointError(Source source, int number, QString description)
    : m_source(source),
      m_number(number),
      m_description(std::move(description)),
      m_what(m_description.toUtf8())
{ }

EndpointError::EndpointError(Number number, QString description)
    : EndpointError(Source::Program, number, std::move(description))
{ }

EndpointError EndpointError::system(int errorNumber, const QString &context)
{
    errorNumber = systemNumber(errorNumber);
    QString text = systemText(errorNumber);
    if (!context.isEmpty())
        text += QStringLiteral(" (%1)").arg(context);
    return EndpointError(Source::System, errorNumber, text);
}

EndpointError EndpointError::systemInOwnWords(int errorNumber, QString description)
{
    return EndpointError(Source::System, systemNumber(errorNumber), std::move(description));
}

QString EndpointError::report() const
{
    return report(m_source, m_number, m_description);
}

QString EndpointError::report(Source source, int number, const QString &description)
{
    const QString name = source == Source::System ? symbolicName(number) : QString();
    if (name.isEmpty())
        return QStringLiteral("Error %1: %2").arg(number).arg(description);
    return QStringLiteral("Error %1 (%2): %3").arg(number).arg(name, description);
}

namespace {

// The errors that sockets and name lookups give, with the program's own
// words for them: the C runtime of every system does not have them all (on
// Windows none from EADDRINUSE on).
struct KnownError {
    int number;
    const char *name;
    const char *text;
};
constexpr KnownError knownErrors[] = {
    {EACCES, "EACCES", "Permission denied"},
    {EADDRINUSE, "EADDRINUSE", "Address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "Cannot assign requested address"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "Address family not supported by protocol"},
    {EAGAIN, "EAGAIN", "Resource temporarily unavailable"},
    {EBADF, "EBADF", "Bad file descriptor"},
    {ECONNREFUSED, "ECONNREFUSED", "Connection refused"},
    {ECONNRESET, "ECONNRESET", "Connection reset by peer"},
    {EDESTADDRREQ, "EDESTADDRREQ", "Destination address required"},
    {EFAULT, "EFAULT", "Bad address"},
    {EHOSTUNREACH, "EHOSTUNREACH", "No route to host"},
    {EINTR, "EINTR", "Interrupted system call"},
    {EINVAL, "EINVAL", "Invalid argument"},
    {EIO, "EIO", "Input/output error"},
    {EMFILE, "EMFILE", "Too many open files"},
    {EMSGSIZE, "EMSGSIZE", "Message too long"},
    {ENETDOWN, "ENETDOWN", "Network is down"},
    {ENETUNREACH, "ENETUNREACH", "Network is unreachable"},
    {ENFILE, "ENFILE", "Too many open files in system"},
    {ENOBUFS, "ENOBUFS", "No buffer space available"},
    {ENOMEM, "ENOMEM", "Cannot allocate memory"},
    {ENOPROTOOPT, "ENOPROTOOPT", "Protocol not available"},
    {ENOTSOCK, "ENOTSOCK", "Socket operation on non-socket"},
    {EOPNOTSUPP, "EOPNOTSUPP", "Operation not supported"},
    {EPERM, "EPERM", "Operation not permitted"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "Protocol not supported"},
};

const KnownError *known(int errorNumber)
{
    for (const auto &entry : knownErrors) {
        if (entry.number == errorNumber)
            return &entry;
    }
    return nullptr;
}

#ifdef _WIN32
// On Windows the errors of sockets are Winsock's, with its numbers and names:
// the one for each error above that Winsock has.
struct WinsockError {
    int posix;
    int number;
    const char *name;
};
constexpr WinsockError winsockErrors[] = {
    {EACCES, WSAEACCES, "WSAEACCES"},
    {EADDRINUSE, WSAEADDRINUSE, "WSAEADDRINUSE"},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    {EAGAIN, WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
    {EBADF, WSAEBADF, "WSAEBADF"},
    {ECONNREFUSED, WSAECONNREFUSED, "WSAECONNREFUSED"},
    {ECONNRESET, WSAECONNRESET, "WSAECONNRESET"},
    {EDESTADDRREQ, WSAEDESTADDRREQ, "WSAEDESTADDRREQ"},
    {EFAULT, WSAEFAULT, "WSAEFAULT"},
    {EHOSTUNREACH, WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
    {EINTR, WSAEINTR, "WSAEINTR"},
    {EINVAL, WSAEINVAL, "WSAEINVAL"},
    {EMFILE, WSAEMFILE, "WSAEMFILE"},
    {EMSGSIZE, WSAEMSGSIZE, "WSAEMSGSIZE"},
    {ENETDOWN, WSAENETDOWN, "WSAENETDOWN"},
    {ENETUNREACH, WSAENETUNREACH, "WSAENETUNREACH"},
    {ENOBUFS, WSAENOBUFS, "WSAENOBUFS"},
    {ENOPROTOOPT, WSAENOPROTOOPT, "WSAENOPROTOOPT"},
    {ENOTSOCK, WSAENOTSOCK, "WSAENOTSOCK"},
    {EOPNOTSUPP, WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
};

const WinsockError *winsock(int number)
{
    for (const auto &entry : winsockErrors) {
        if (entry.number == number)
            return &entry;
    }
    return nullptr;
}

// Windows' own words for one of its error numbers, without the line break
// and the full stop that end them; empty where it has none.
QString windowsText(int number)
{
    wchar_t *buffer = nullptr;
    const DWORD length
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           DWORD(number), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length > 0 ? QString::fromWCharArray(buffer, int(length)).trimmed() : QString();
    ::LocalFree(buffer);
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}
#endif

} // namespace

int EndpointError::systemNumber(int posixNumber)
{
#ifdef _WIN32
    for (const auto &entry : winsockErrors) {
        if (entry.posix == posixNumber)
            return entry.number;
    }
#endif
    return posixNumber;
}

QString EndpointError::symbolicName(int errorNumber)
{
#ifdef _WIN32
    if (const WinsockError *entry = winsock(errorNumber))
        return QString::fromLatin1(entry->name);
#endif
    const KnownError *entry = known(errorNumber);
    return entry ? QString::fromLatin1(entry->name) : QString();
}

QString EndpointError::systemText(int errorNumber)
{
#ifdef _WIN32
    if (const WinsockError *entry = winsock(errorNumber)) {
        const QString text = windowsText(errorNumber);
        if (!text.isEmpty())
            return text;
        errorNumber = entry->posix; // the program's own words, where Windows has none
    }
#endif
    if (const KnownError *entry = known(errorNumber))
        return QString::fromLatin1(entry->text);
    return QString::fromStdString(std::generic_category().message(errorNumber));
}

QString EndpointError::quoted(const QString &typed)
{
    constexpr qsizetype Shown = 40;
    if (typed.size() <= Shown)
        return u'"' + typed + u'"';
    const qsizetype cut = typed.at(Shown - 1).isHighSurrogate() ? Shown - 1 : Shown;
    return u'"' + typed.left(cut) + QStringLiteral("\u2026\" (%1 characters)").arg(typed.size());
}
