#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// A failed endpoint operation or conversion: where it comes from, a number
// and a description. System errors carry the system's error number and its
// text: errno's values, or on Windows Winsock's (WSAEADDRINUSE, 10048) with
// Windows' words, for the errors that sockets give. The program's own checks
// use the numbers below, from 30001 on, which no system error number reaches.
class EndpointError : public std::exception
{
public:
    enum class Source { Program, System };
    enum Number : int {
        TypeMismatch = 30001, // a text that is not a whole number
        Overflow = 30002,     // a number outside the 32-bit integer range
        InvalidPort = 30003,  // a number that is no usable port
        NoData = 30004,       // GetData outside an arrival
        InvalidState = 30005, // Bind on an endpoint that is already bound
        HostNotFound = 30006, // a host name that does not resolve
        SendsDropped = 30007, // sends that waited for a lookup, dropped past the bound
        // An answer to an arrival's sender that is not sent, since it could
        // start a storm of answers: the sender is a broadcast, multicast or
        // unspecified address, port 0, or this endpoint itself.
        NotAnsweredBroadcast = 30008,
        NotAnsweredMulticast = 30009,
        NotAnsweredUnspecified = 30010,
        NotAnsweredPortZero = 30011,
        NotAnsweredItself = 30012,
        // Nor an answer to a port of the classic answering services (echo,
        // daytime, ...), which answer every datagram in turn, nor to an
        // arrival that is this program's answer itself: two answering sides
        // would answer each other without end.
        NotAnsweredServicePort = 30013,
        NotAnsweredAnswer = 30014,
        BadEscape = 30015, // Send Text's escapes, where they are read
    };

    EndpointError(Number number, QString description);

    // A system error, given by errno's name for it (EADDRINUSE): the
    // system's number and its text, with context.
    static EndpointError system(int errorNumber, const QString &context);
    // A system error in the program's own words, which say what it means
    // there ("Nothing listens on ...").
    static EndpointError systemInOwnWords(int errorNumber, QString description);
    // The system's number for an error that errno names: on Windows
    // Winsock's, where it has one; elsewhere the same.
    static int systemNumber(int posixNumber);

    Source source() const noexcept { return m_source; }
    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

    // "Error 98 (EADDRINUSE): Address already in use (port 3001)" for a
    // system error, "Error 30001: ..." for one of the program's own.
    QString report() const;
    static QString report(Source source, int number, const QString &description);

    // The name of a system error number ("EADDRINUSE", on Windows
    // "WSAEADDRINUSE"), or empty.
    static QString symbolicName(int errorNumber);
    // Its text: the program's own words for the errors of sockets (Windows'
    // on Windows), the C runtime's for the others.
    static QString systemText(int errorNumber);

    // What a user typed, in quotes, for a description: a long text is cut
    // short, so that a report stays small whatever was pasted.
    static QString quoted(const QString &typed);

private:
    EndpointError(Source source, int number, QString description);

    Source m_source;
    int m_number;
    QString m_description;
    QByteArray m_what;
};
