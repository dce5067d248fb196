#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// A failed endpoint operation or conversion: where it comes from, a number
// and a description. System errors carry the OS error number (errno's
// values) and its text; the program's own checks use the fixed numbers
// below, which may coincide with system numbers: the source tells them apart.
class EndpointError : public std::exception
{
public:
    enum class Source { Program, System };
    enum Number : int {
        Overflow = 6,             // a number outside the 32-bit integer range
        TypeMismatch = 13,        // a text that is not a whole number
        InvalidPort = 380,        // a number that is no usable port
        NoData = 40006,           // GetData outside an arrival
        InvalidState = 40020,     // Bind on an endpoint that is already bound
        HostNotFound = 11001,     // a host name that does not resolve
    };

    EndpointError(Number number, QString description);

    // A system error: the error number's text, with context.
    static EndpointError system(int errorNumber, const QString &context);

    Source source() const noexcept { return m_source; }
    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    EndpointError(Source source, int number, QString description);

    Source m_source;
    int m_number;
    QString m_description;
    QByteArray m_what;
};
