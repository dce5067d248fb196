/*
 * Puts an answer together from the prefix, the cached time in UTF-8 and the received bytes. The
 * reference it returns holds until the next call, which refills the same buffer; so the received
 * bytes must not lie in that buffer.
 */
#include "returntimeanswer.h"

#include "endpointerror.h"

const QByteArray &ReturnTimeAnswer::to(QByteArrayView received)
{
    // Checked before anything is changed, so a refused arrival leaves the buffer as it was.
    if (received.startsWith(Prefix))
        throw EndpointError(EndpointError::NotAnsweredAnswer,
                            QStringLiteral("Not answered: the datagram is an answer itself (it begins with \"%1\")")
                                .arg(QLatin1String(Prefix.data(), Prefix.size())));
    const QString &now = m_time.now();
    if (now != m_timeText) { // once a second
        m_timeText = now;
        m_timeBytes = now.toUtf8();
    }
    m_bytes.resize(0); // keeps its capacity
    m_bytes.append(Prefix).append(m_timeBytes).append("\r\n").append(received);
    return m_bytes;
}

QString ReturnTimeAnswer::failureReport(const EndpointFailure &failure)
{
    return QStringLiteral("The answer to %1 did not go out: %2").arg(failure.destinationText(), failure.report());
}
