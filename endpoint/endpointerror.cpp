#include "endpointerror.h"

#include <system_error>

EndpointError::EndpointError(int number, QString description)
    : m_number(number), m_description(std::move(description))
{
}

EndpointError EndpointError::fromErrno(int errorNumber, const QString &context)
{
    QString text = QString::fromStdString(std::generic_category().message(errorNumber));
    if (!context.isEmpty())
        text += QStringLiteral(" (%1)").arg(context);
    return EndpointError(errorNumber, text);
}
