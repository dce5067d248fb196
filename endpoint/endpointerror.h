#pragma once

#include <QString>

#include <exception>

// A failed endpoint operation or conversion: a number and a description.
// Socket failures carry the OS error number and its text; the program's own
// checks use the fixed numbers below.
class EndpointError : public std::exception
{
public:
    enum Number : int {
        Overflow = 6,             // a number outside the 32-bit integer range
        TypeMismatch = 13,        // a text that is not a whole number
        InvalidPort = 380,        // a number that is no usable port
        NoData = 40006,           // GetData outside an arrival
        InvalidState = 40020,     // Bind on an endpoint that is already bound
        HostNotFound = 11001,     // a host name that does not resolve
    };

    EndpointError(int number, QString description);

    // The error of a failed system call: errno's value and text, with context.
    static EndpointError fromErrno(int errorNumber, const QString &context);

    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return "endpoint error"; }

private:
    int m_number;
    QString m_description;
};
