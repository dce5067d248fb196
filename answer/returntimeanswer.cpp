#include "returntimeanswer.h"

const QString &ReturnTimeAnswer::to(const QString &received)
{
    m_text.resize(0); // keeps its capacity
    m_text.append(QStringLiteral("Return Time: ")).append(m_time.now()).append(QStringLiteral("\r\n")).append(received);
    return m_text;
}

QString ReturnTimeAnswer::failureReport(const EndpointFailure &failure)
{
    return QStringLiteral("The answer to %1 did not go out: %2").arg(failure.destinationText(), failure.report());
}
