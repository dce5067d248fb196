#pragma once

// The endpoint's way to the OS: one bound UDP socket. There are two
// implementations, chosen when the program is built: linuxsocket.cpp, with
// batched system calls, and portablesocket.cpp, on Qt's QUdpSocket.

#include "endpointerror.h"
#include "listenaddress.h"
#include "netaddress.h"

#include <QNetworkInterface>
#include <QStringList>

#include <QObject>

#include <functional>
#include <memory>

struct ReceivedDatagram {
    const char *data = nullptr;
    qsizetype size = 0;
    NetAddress sender; // with its port
    NetAddress local;  // where it was sent to, when that can answer it; else invalid
    NetAddress group;  // the multicast group it was sent to; else invalid
};

// The system's word that a datagram sent earlier did not reach its
// destination: an ICMP "port unreachable", "host unreachable" or "network
// unreachable" that came back.
struct UnreachableReport {
    NetAddress destination; // with its port
    NetAddress answeredBy;  // who sent the answer, where the system says
    int error = 0;          // ECONNREFUSED, EHOSTUNREACH or ENETUNREACH
};

class DatagramSocket
{
public:
    // Room for one datagram as received: the largest that IPv4 or IPv6
    // carries without jumbograms, with some to spare.
    static constexpr qsizetype SlotSize = 65536;

    DatagramSocket() = default;
    DatagramSocket(const DatagramSocket &) = delete; // it owns the OS's socket
    DatagramSocket &operator=(const DatagramSocket &) = delete;
    virtual ~DatagramSocket() = default; // closes the socket

    virtual quint16 localPort() const = 0;
    // The interfaces that the socket joined its group on (by name).
    virtual QStringList joinedInterfaces() const = 0;
    virtual int receiveBufferSize() const = 0;

    // Reads up to max waiting datagrams without blocking. They stay readable
    // through received() until the next call. Throws EndpointError for an
    // error that would come again at the next call.
    virtual int receive(int max) = 0;
    // Whether fewer than max datagrams read means that none was left.
    virtual bool readsAllWaiting() const = 0;
    virtual const ReceivedDatagram &received(int index) const = 0;
    // Stops or resumes the calls of `readable`.
    virtual void setReadNotification(bool enabled) = 0;

    // One datagram to `to`, from the local address `from` where that is
    // valid, else from the address the routing picks. Throws EndpointError.
    virtual void send(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size) = 0;

    // Whether reports that destinations were unreachable may wait (a sign
    // of one came); then takeUnreachable reads up to max of them without
    // blocking. Where the system tells none, none ever waits.
    virtual bool unreachableMayWait() const { return false; }
    virtual int takeUnreachable(UnreachableReport *reports, int max)
    {
        Q_UNUSED(reports);
        Q_UNUSED(max);
        return 0;
    }
};

// A UDP socket bound where `where` says (its port 0: a free one): on every
// local address, IPv6 and IPv4, held exclusively; on one address of this
// computer; or, for a group, on every address with the port shared with
// other listeners to the group, joined to it on groupInterfaces(). Allowed to
// broadcast, with the receive buffer asked for. `readable` runs from the
// event loop while datagrams wait. Throws EndpointError.
std::unique_ptr<DatagramSocket> openDatagramSocket(const ListenAddress &where, int bufferRequest, QObject *context,
                                                   std::function<void()> readable);

// The failures of a bind to one address that is not this computer's, and
// of a group that no interface joined, in the person's words.
QString notThisComputers(const ListenAddress &where);
EndpointError noInterfaceJoined(int error, const ListenAddress &where);

// The interfaces a group is joined on: the one it names, or every one that
// is up, takes multicast and has an address of the group's family.
QList<QNetworkInterface> groupInterfaces(const ListenAddress &where);
