#pragma once

#include "endpointerror.h"
#include "netaddress.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// What Listen Port (and the server program's --port) takes: where an
// endpoint listens.
//   3001                         the port, on every address of this computer
//   192.0.2.10:3001              that address of this computer only
//   [2001:db8::10]:3001          (IPv6 in brackets, a link-local one with its
//   [fe80::1%eth0]:3001           %interface)
//   239.255.255.250:1900         the port, joined to that multicast group on
//   [ff02::fb]:5353              every interface that is up and takes
//   [ff02::fb%eth0]:5353         multicast, or on the one named
// A port 0 is a free one.
struct ListenAddress {
    NetAddress address;    // invalid: every address; else a unicast address or a group, with its scope
    QString interfaceName; // the interface a group names, or empty
    quint16 port = 0;

    bool isEveryAddress() const { return !address.isValid(); }
    bool isGroup() const { return address.isValid() && address.isMulticast(); }

    // Throws EndpointError where the text is none of the above: the number
    // of the port's failure (TypeMismatch, Overflow, InvalidPort), or
    // TypeMismatch for a text that names no address.
    static ListenAddress fromText(const QString &text);
    // The same with an error value instead: where the text is none of the
    // above, `error` holds what fromText would throw (and the result is
    // every address, port 0).
    static ListenAddress fromText(const QString &text, std::optional<EndpointError> &error);
    // The same, its errors in the words of the box or option that held the
    // text: "Listen Port: "abc" is not a port number (0 to 65535)".
    static ListenAddress fromText(const QString &text, const QString &name);
    // As Listen Port shows it: "3001", "192.0.2.10:3001", "[ff02::fb%eth0]:5353".
    QString text() const;
    // Where, in a person's words: "port 3001", "192.0.2.10 port 3001",
    // "group 239.255.255.250 port 1900".
    QString description() const;

    friend bool operator==(const ListenAddress &, const ListenAddress &) = default;
};
