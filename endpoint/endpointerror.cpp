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
    QString text = QString::fromStdString(std::generic_category().message(errorNumber));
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

QString EndpointError::symbolicName(int errorNumber)
{
    // The errors that sockets and name lookups give.
    static constexpr struct {
        int number;
        const char *name;
    } names[] = {
        {EACCES, "EACCES"}, {EADDRINUSE, "EADDRINUSE"}, {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
        {EAFNOSUPPORT, "EAFNOSUPPORT"}, {EAGAIN, "EAGAIN"}, {EBADF, "EBADF"},
        {ECONNREFUSED, "ECONNREFUSED"}, {ECONNRESET, "ECONNRESET"}, {EDESTADDRREQ, "EDESTADDRREQ"},
        {EFAULT, "EFAULT"}, {EHOSTUNREACH, "EHOSTUNREACH"}, {EINTR, "EINTR"}, {EINVAL, "EINVAL"},
        {EIO, "EIO"}, {EMFILE, "EMFILE"}, {EMSGSIZE, "EMSGSIZE"}, {ENETDOWN, "ENETDOWN"},
        {ENETUNREACH, "ENETUNREACH"}, {ENFILE, "ENFILE"}, {ENOBUFS, "ENOBUFS"}, {ENOMEM, "ENOMEM"},
        {ENOPROTOOPT, "ENOPROTOOPT"}, {ENOTSOCK, "ENOTSOCK"}, {EOPNOTSUPP, "EOPNOTSUPP"},
        {EPERM, "EPERM"}, {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
    };
    for (const auto &entry : names) {
        if (entry.number == errorNumber)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

QString EndpointError::quoted(const QString &typed)
{
    constexpr qsizetype Shown = 40;
    if (typed.size() <= Shown)
        return u'"' + typed + u'"';
    const qsizetype cut = typed.at(Shown - 1).isHighSurrogate() ? Shown - 1 : Shown;
    return u'"' + typed.left(cut) + QStringLiteral("\u2026\" (%1 characters)").arg(typed.size());
}
