#include "endpointerror.h"

#include <cerrno>
#include <system_error>

EndpointError::EndpointError(Source source, int number, QString description)
    : m_source(source), m_number(number), m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

EndpointError::EndpointError(Number number, QString description)
    : EndpointError(Source::Program, number, std::move(description))
{
}

EndpointError EndpointError::system(int errorNumber, const QString &context)
{
    QString text = systemText(errorNumber);
    if (!context.isEmpty())
        text += QStringLiteral(" (%1)").arg(context);
    return EndpointError(Source::System, errorNumber, text);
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

} // namespace

QString EndpointError::symbolicName(int errorNumber)
{
    const KnownError *entry = known(errorNumber);
    return entry ? QString::fromLatin1(entry->name) : QString();
}

QString EndpointError::systemText(int errorNumber)
{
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
