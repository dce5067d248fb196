#include "endpointerror.h"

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
