#pragma once

// Small checks that the endpoint, window and two-host tests share.

#include "endpointerror.h"
#include "endpointfailure.h"
#include "udppeer.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QTest>
#include <QVariant>

#include <functional>

// The next datagram that the peer receives holds `expected`; when none
// comes in time, the test fails and says what it awaited.
#define QCOMPARE_NEXT_DATAGRAM(peer, expected)                                                                                   \
    do {                                                                                                                         \
        const QByteArray awaited_ = QByteArray(expected);                                                                        \
        const std::optional<Datagram> received_ = (peer).receive();                                                              \
        QVERIFY2(received_,                                                                                                      \
                 qPrintable(QStringLiteral("no datagram came; awaited %1 bytes: \"%2\"")                                         \
                                .arg(awaited_.size())                                                                            \
                                .arg(QString::fromUtf8(awaited_.left(60)))));                                                    \
        QCOMPARE(received_->bytes, awaited_);                                                                                    \
    } while (false)

// Whether the endpoint's sockets tell of ICMP answers that a destination is
// unreachable (the Linux sockets do; Qt's socket does not).
#ifdef UDP_PEERS_LINUX_SOCKETS
inline constexpr bool SocketsTellUnreachable = true;
#else
inline constexpr bool SocketsTellUnreachable = false;
#endif

// Skips the test where the sockets are not told of ICMP answers.
#define QSKIP_WITHOUT_UNREACHABLE()                                                                                              \
    do {                                                                                                                         \
        if (!SocketsTellUnreachable)                                                                                             \
            QSKIP("these sockets (the portable build's, Windows') are not told of the computer's \"port unreachable\" answers; " \
                  "the Linux ones are (HACKING.md)");                                                                            \
    } while (false)

// A port of this loopback address where nothing listens (for a destination
// that must draw "port unreachable"): free now, and below the ports that
// the systems hand out to a bind to port 0 (Linux from 32768, Windows from
// 49152), so that no test running beside this one takes it meanwhile.
quint16 portNobodyHolds(QHostAddress::SpecialAddress loopback = QHostAddress::LocalHost);

// Skips the test where the loopback peer could not bind: this machine has
// no loopback address of its family.
#define QSKIP_WITHOUT_LOOPBACK(peer)                                                                                             \
    do {                                                                                                                         \
        if (!(peer).isBound())                                                                                                   \
            QSKIP("this machine has no loopback address of that family");                                                        \
    } while (false)

// Whether this Windows program runs under Wine, whose sockets differ from
// Windows' in a few ways (tests/CMakeLists.txt runs the Windows build so).
bool runsUnderWine();

// The statement runs without an EndpointError; else the test fails with the
// error's report.
#define QVERIFY_NO_ENDPOINT_ERROR(statement)                                                                                     \
    do {                                                                                                                         \
        try {                                                                                                                    \
            statement;                                                                                                           \
        } catch (const EndpointError &error_) {                                                                                  \
            QFAIL(qPrintable(error_.report()));                                                                                  \
        }                                                                                                                        \
    } while (false)

// Whether the datagram is the server window's answer to `text`: the date
// and time, then the text.
// Where it is not, it says what came instead.
inline bool isAnswerTo(const std::optional<Datagram> &answer, const QByteArray &text)
{
    const bool answered = answer && answer->bytes.startsWith("Return Time: ") && answer->bytes.endsWith("\r\n" + text);
    if (!answered)
        qWarning("awaited an answer to \"%s\"; came: %s", text.left(40).constData(),
                 answer ? ("\"" + answer->bytes.left(80) + '"').constData() : "nothing in time");
    return answered;
}

// Runs the event loop's turns without waiting, as often as asked: whatever is
// ready (a readable socket, posted events) is handled each time. A point at
// which "nothing more happened" holds however busy the computer is: a socket
// left readable, or work that posts itself again, shows in every turn.
inline void runEventLoopTurns(int turns = 100)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The failure of one Error notification that a QSignalSpy caught.
inline EndpointFailure failureIn(const QList<QVariant> &notification)
{
    return notification.at(0).value<EndpointFailure>();
}

// A round trip as the windows write it ("734 µs", "12.3 ms"), in
// microseconds; -1 for a text of neither form.
qint64 microsecondsIn(const QString &shown);

// The number of the EndpointError that the operation throws, 0 if none.
int errorOf(const std::function<void()> &operation);
// The same, for an error that must come from the system (an errno value).
int systemErrorOf(const std::function<void()> &operation);

#include "bufferlimit.h"
