#include "porttext.h"

#include "endpointerror.h"

#include <limits>

qint32 portFromText(const QString &text)
{
    const QStringView number = QStringView(text).trimmed();
    qsizetype digitsFrom = 0;
    if (!number.isEmpty() && (number.front() == u'+' || number.front() == u'-'))
        digitsFrom = 1;
    bool digitsOnly = number.size() > digitsFrom;
    for (qsizetype i = digitsFrom; digitsOnly && i < number.size(); ++i)
        digitsOnly = number[i] >= u'0' && number[i] <= u'9';
    if (!digitsOnly)
        throw EndpointError(EndpointError::TypeMismatch,
                            QStringLiteral("Type mismatch: %1 is not a whole number").arg(EndpointError::quoted(text)));

    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        throw EndpointError(EndpointError::Overflow,
                            QStringLiteral("Overflow: %1 is outside the 32-bit integer range").arg(EndpointError::quoted(text)));
    return static_cast<qint32>(value);
}

qint32 portInRange(const QString &text, int lowest, const QString &name)
{
    qint32 port = -1;
    EndpointError::Number number = EndpointError::InvalidPort;
    try {
        port = portFromText(text);
    } catch (const EndpointError &error) {
        number = EndpointError::Number(error.number());
    }
    if (port < lowest || port > 65535)
        throw EndpointError(
            number,
            QStringLiteral("%1: %2 is not a port number (%3 to 65535)").arg(name, EndpointError::quoted(text)).arg(lowest));
    return port;
}
