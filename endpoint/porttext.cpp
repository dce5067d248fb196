#include "porttext.h"

#include "endpointerror.h"

#include <limits>

qint32 portFromText(const QString &text, std::optional<EndpointError> &error)
{
    error.reset();
    const QStringView number = QStringView(text).trimmed();
    qsizetype digitsFrom = 0;
    if (!number.isEmpty() && (number.front() == u'+' || number.front() == u'-'))
        digitsFrom = 1;
    bool digitsOnly = number.size() > digitsFrom;
    for (qsizetype i = digitsFrom; digitsOnly && i < number.size(); ++i)
        digitsOnly = number[i] >= u'0' && number[i] <= u'9';
    if (!digitsOnly) {
        error.emplace(EndpointError::TypeMismatch,
                      QStringLiteral("Type mismatch: %1 is not a whole number").arg(EndpointError::quoted(text)));
        return 0;
    }
    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max()) {
        error.emplace(EndpointError::Overflow,
                      QStringLiteral("Overflow: %1 is outside the 32-bit integer range").arg(EndpointError::quoted(text)));
        return 0;
    }
    return static_cast<qint32>(value);
}

qint32 portFromText(const QString &text)
{
    std::optional<EndpointError> error;
    const qint32 value = portFromText(text, error);
    if (error)
        throw *error;
    return value;
}

qint32 portInRange(const QString &text, int lowest, const QString &name, std::optional<EndpointError> &error)
{
    std::optional<EndpointError> notANumber;
    const qint32 port = portFromText(text, notANumber);
    error.reset();
    if (!notANumber && port >= lowest && port <= 65535)
        return port;
    error.emplace(notANumber ? EndpointError::Number(notANumber->number()) : EndpointError::InvalidPort,
                  QStringLiteral("%1: %2 is not a port number (%3 to 65535)").arg(name, EndpointError::quoted(text)).arg(lowest));
    return -1;
}

qint32 portInRange(const QString &text, int lowest, const QString &name)
{
    std::optional<EndpointError> error;
    const qint32 port = portInRange(text, lowest, name, error);
    if (error)
        throw *error;
    return port;
}
