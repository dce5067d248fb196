#pragma once

// An IP address with a port, as plain data: cheap to copy for every arrival
// and the same for every socket implementation.

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <array>

struct NetAddress {
    enum Family : quint8 { NoFamily, IPv4, IPv6 }; // not "None": X11 defines a macro of that name

    Family family = NoFamily;
    quint16 port = 0;
    quint32 scopeId = 0;             // interface index of an IPv6 link-local address, else 0
    std::array<quint8, 16> bytes {}; // network order; IPv4 in the first four

    bool isValid() const { return family != NoFamily; }
    friend bool operator==(const NetAddress &, const NetAddress &) = default;
    bool isMulticast() const;
    bool isLinkLocal() const;

    // An IPv4-mapped IPv6 address becomes the IPv4 address; a scope names
    // its interface by name or by number.
    static NetAddress fromHostAddress(const QHostAddress &address, quint16 port = 0);
    QHostAddress toHostAddress() const;
    QString text() const;
    // With its port, as the reports write a destination: "127.0.0.1 port 3001".
    QString destinationText() const;
};
