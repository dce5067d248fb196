#pragma once

#include "endpointfailure.h"
#include "localtimetext.h"

#include <QString>

// The answer that the server window gives each arrival while Auto Return
// Time String is ticked, and the server without a window gives as well:
// "Return Time: ", the local date and time, CR LF and the received text.
// It is put together in one buffer, kept from answer to answer: a datagram
// of 64 KB would otherwise take and free 128 KB each time.
class ReturnTimeAnswer
{
public:
    const QString &to(const QString &received);
    // What a failed answer tells, in the window and on the console alike.
    static QString failureReport(const EndpointFailure &failure);

private:
    LocalTimeText m_time;
    QString m_text;
};
