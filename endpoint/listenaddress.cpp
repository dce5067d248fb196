#include "listenaddress.h"

#include "datagramsocket.h"
#include "endpointerror.h"
#include "porttext.h"

#include <QHostAddress>

#include <algorithm>
#include <cerrno>

namespace {

quint16 portOf(const QString &text, const QString &whole, std::optional<EndpointError> &error)
{
    const qint32 port = portFromText(text, error);
    if (error) {
        if (text != whole)
            error.emplace(EndpointError::Number(error->number()),
                          QStringLiteral("Invalid port: %1 names no port after its address").arg(EndpointError::quoted(whole)));
        return 0;
    }
    if (port < 0 || port > 65535) {
        error.emplace(EndpointError::InvalidPort,
                      QStringLiteral("Invalid port: %1 is not a port number (0 to 65535)").arg(EndpointError::quoted(whole)));
        return 0;
    }
    return quint16(port);
}

EndpointError noAddress(const QString &whole)
{
    return EndpointError(EndpointError::TypeMismatch,
                         QStringLiteral("Type mismatch: %1 is neither a port nor an address and port (3001, "
                                        "192.0.2.10:3001, [ff02::fb]:5353)")
                             .arg(EndpointError::quoted(whole)));
}

} // namespace

ListenAddress ListenAddress::fromText(const QString &text, std::optional<EndpointError> &error)
{
    error.reset();
    ListenAddress where;
    const QString trimmed = text.trimmed();
    if (!trimmed.contains(u':')) {
        where.port = portOf(text, text, error);
        return where;
    }
    QString host;
    QString port;
    if (trimmed.startsWith(u'[')) {
        const qsizetype close = trimmed.indexOf(QLatin1String("]:"));
        if (close < 0) {
            error = noAddress(text);
            return {};
        }
        host = trimmed.mid(1, close - 1);
        port = trimmed.mid(close + 2);
    } else {
        const qsizetype colon = trimmed.lastIndexOf(u':');
        host = trimmed.left(colon);
        port = trimmed.mid(colon + 1);
        if (host.contains(u':')) {
            error = noAddress(text); // IPv6 goes in brackets
            return {};
        }
    }
    QHostAddress address;
    const bool ipv6 = trimmed.startsWith(u'[');
    // An IPv4 address in brackets, or IPv6 without, is none.
    if (host.isEmpty() || !address.setAddress(host) || ipv6 != (address.protocol() == QAbstractSocket::IPv6Protocol)) {
        error = noAddress(text);
        return {};
    }
    where.port = portOf(port, text, error);
    if (error)
        return {};
    where.address = NetAddress::fromHostAddress(address);
    if (where.address.family == NetAddress::NoFamily) {
        error = noAddress(text);
        return {};
    }
    if (!address.scopeId().isEmpty()) {
        if (where.address.scopeId == 0) {
            error.emplace(EndpointError::TypeMismatch,
                          QStringLiteral("Type mismatch: %1 names an interface that this computer does not have")
                              .arg(EndpointError::quoted(text)));
            return {};
        }
        where.interfaceName = address.scopeId();
    }
    return where;
}

ListenAddress ListenAddress::fromText(const QString &text)
{
    std::optional<EndpointError> error;
    const ListenAddress where = fromText(text, error);
    if (error)
        throw *error;
    return where;
}

ListenAddress ListenAddress::fromText(const QString &text, const QString &name)
{
    if (!text.contains(u':')) {
        ListenAddress where;
        where.port = quint16(portInRange(text, 0, name));
        return where;
    }
    try {
        return fromText(text);
    } catch (const EndpointError &error) {
        // "Listen Port: "x" is ...", without the kind of error the number tells.
        QString description = error.description();
        for (const QLatin1String kind : {QLatin1String("Type mismatch: "), QLatin1String("Invalid port: ")}) {
            if (description.startsWith(kind))
                description.remove(0, kind.size());
        }
        throw EndpointError(EndpointError::Number(error.number()), name + QLatin1String(": ") + description);
    }
}

QString ListenAddress::text() const
{
    if (isEveryAddress())
        return QString::number(port);
    QHostAddress host = address.toHostAddress();
    QString name = host.toString();
    if (!interfaceName.isEmpty()) {
        host.setScopeId(QString());
        name = host.toString() + u'%' + interfaceName;
    }
    return address.family == NetAddress::IPv6 ? QStringLiteral("[%1]:%2").arg(name).arg(port)
                                              : QStringLiteral("%1:%2").arg(name).arg(port);
}

QString ListenAddress::description() const
{
    if (isEveryAddress())
        return QStringLiteral("port %1").arg(port);
    QHostAddress host = address.toHostAddress();
    host.setScopeId(QString());
    QString name = host.toString();
    if (!interfaceName.isEmpty())
        name += u'%' + interfaceName;
    return (isGroup() ? QStringLiteral("group %1 port %2") : QStringLiteral("%1 port %2")).arg(name).arg(port);
}

QList<QNetworkInterface> groupInterfaces(const ListenAddress &where)
{
    QList<QNetworkInterface> found;
    if (!where.interfaceName.isEmpty()) {
        const QNetworkInterface named = QNetworkInterface::interfaceFromName(where.interfaceName);
        if (named.isValid())
            found.push_back(named);
        return found;
    }
    const QAbstractSocket::NetworkLayerProtocol family
        = where.address.family == NetAddress::IPv4 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::CanMulticast))
            continue;
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const QNetworkAddressEntry &entry) { return entry.ip().protocol() == family; }))
            found.push_back(iface);
    }
    return found;
}

QString notThisComputers(const ListenAddress &where)
{
    return QStringLiteral("%1 is no address of this computer, so nothing here can listen on it (port %2)")
        .arg(where.address.text())
        .arg(where.port);
}

EndpointError noInterfaceJoined(int error, const ListenAddress &where)
{
    if (error == ENODEV)
        return EndpointError::systemInOwnWords(
            error,
            where.interfaceName.isEmpty()
                ? QStringLiteral("no interface of this computer is up and takes multicast, to join %1").arg(where.description())
                : QStringLiteral("interface %1 does not take multicast, to join %2")
                      .arg(where.interfaceName, where.description()));
    return EndpointError::system(error, QStringLiteral("no interface of this computer could join %1").arg(where.description()));
}
