#pragma once

#include "endpointfailure.h"
#include "localtimetext.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The answer that the server window gives each arrival while Auto Return
// Time String is ticked, and the server without a window gives as well:
// "Return Time: ", the local date and time, CR LF and the bytes that
// arrived, exactly as they came (UTF-8 or not: a device's bytes go back as
// the device sent them, and the answer is never longer than the arrival
// and its head). It is put together in one buffer, kept from answer to
// answer: a datagram of 64 KB would otherwise take and free 64 KB each time.
class ReturnTimeAnswer
{
public:
    static constexpr QByteArrayView Prefix = "Return Time: ";

    // Throws EndpointError (NotAnsweredAnswer) where the arrival is an
    // answer itself, which is not answered: two answering sides, of this
    // program or another that answers with the arrival, would answer each
    // other without end.
    const QByteArray &to(QByteArrayView received);
    // What a failed answer tells, in the window and on the console alike.
    static QString failureReport(const EndpointFailure &failure);

private:
    LocalTimeText m_time;
    QString m_timeText;     // the time that m_timeBytes holds
    QByteArray m_timeBytes; // in UTF-8
    QByteArray m_bytes;
};
