#pragma once

#include "endpointerror.h"
#include "netaddress.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

// A failure of the endpoint, whether a call threw it (a send refused at
// once) or the Error notification tells it later: what failed, the error,
// the send's destination as written and as resolved, and which part of a
// window it is about. The endpoint decides that part, since it knows which
// error is about what; a window only maps it to a box.
struct EndpointFailure {
    enum class Kind {
        Send,         // SendData refused the send at once
        Receiving,    // the socket can no longer receive, until the next Bind
        Lookup,       // the send's host name did not resolve
        WaitingSend,  // a send that waited for its name, refused once the name was known
        DroppedSends, // sends waiting for a name dropped past the bound
        Unreachable,  // the system says that the last send's destination is unreachable
    };
    enum class Concerns {
        Destination, // the host written as RemoteHost
        Port,        // RemotePort, with that host
        Text,        // the text sent
        Receiving,   // the local port
        Answer,      // a send to the sender of an arrival, with no destination written
    };

    Kind kind = Kind::Send;
    Concerns concerns = Concerns::Destination;
    EndpointError error {EndpointError::InvalidState, QString()};
    QString host;       // RemoteHost as written for the send; for an answer, the sender's address
    quint16 port = 0;   // RemotePort of the send
    NetAddress address; // where the host led, with the port; invalid where it led nowhere
    QByteArray text;    // the send's bytes, where the failure concerns the text

    QString report() const { return error.report(); }
    // Where the send went: "127.0.0.1 port 3001", or the host as written
    // where it did not resolve.
    QString destinationText() const;
    // The same failure again, as a flood of failing answers brings it.
    bool isLike(const EndpointFailure &other) const
    {
        return kind == other.kind && concerns == other.concerns && error.source() == other.error.source()
            && error.number() == other.error.number();
    }
};

Q_DECLARE_METATYPE(EndpointFailure)
