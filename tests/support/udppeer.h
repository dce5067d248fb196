#pragma once

// A UDP socket that a test owns, to check what the program puts on the wire
// and to send it datagrams of any content: on loopback, or on a test host
// of the two-host bed.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <optional>

struct Datagram {
    QByteArray bytes;
    quint16 fromPort = 0;
    QString fromAddress; // IPv4-mapped senders as IPv4
};

class UdpPeer
{
public:
    // Shareable: SO_REUSEADDR, as a socket that lets others bind its port too.
    enum Sharing { Exclusive, Shareable };

    // Binds the address (an IPv4 or IPv6 literal, link-local ones with
    // %interface) and the port, 0 for a free one.
    explicit UdpPeer(const QString &address, quint16 port = 0, Sharing sharing = Exclusive);
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool isBound() const { return m_socket != -1; }
    int bindError() const { return m_bindError; }
    quint16 port() const { return m_port; }

    // From now on takes datagrams from that address and port only, as a
    // connected UDP client does.
    bool connectTo(const QString &address, quint16 port);
    bool sendTo(const QByteArray &bytes, const QString &address, quint16 port) const;
    bool send(const QByteArray &bytes) const; // to the connected address
    // Sends to IPv4 multicast groups out of the interface with this address.
    bool setMulticastInterface(const QString &ipv4Address);

    // Waits for the next datagram, letting the Qt event loop run meanwhile.
    std::optional<Datagram> receive(int timeoutMs = 5000);
    // The same without the event loop, for a peer on a thread of its own.
    std::optional<Datagram> receiveHere(int timeoutMs = 5000);
    // True when nothing arrives within the time.
    bool staysQuiet(int ms = 200) { return !receive(ms).has_value(); }
    // True when nothing waits to be read now: where everything that could
    // have come was sent before a point that the test has seen (the window
    // showed the arrival that its answer would follow, or the answer to a
    // later datagram came), since a datagram to a loopback address is
    // there once its send returns.
    bool nothingWaiting() { return !receiveHere(0).has_value(); }

    // From now on receives wait in the system call, at most timeoutMs: for
    // a peer on a thread of its own whose every call counts (the
    // benchmarks' loads and their reference loops).
    void setBlocking(int timeoutMs);
    // One datagram into the buffer: its size, or -1 when none came (at
    // once, or within the blocking time); the sender's port if asked.
    long receiveInto(char *buffer, long size, quint16 *fromPort = nullptr) const;
    // The system's socket, for loops of the system's own calls.
    std::intptr_t handle() const { return m_socket; }

private:
    std::optional<Datagram> receive(int timeoutMs, bool runEvents);

    std::intptr_t m_socket = -1;
    int m_family = 0;
    int m_bindError = 0;
    quint16 m_port = 0;
};

// A peer on 127.0.0.1 (or ::1, or every IPv4 address with AnyIPv4).
class LoopbackPeer : public UdpPeer
{
public:
    explicit LoopbackPeer(QHostAddress::SpecialAddress address = QHostAddress::LocalHost, quint16 port = 0,
                          Sharing sharing = Exclusive);
    bool send(const QByteArray &bytes, quint16 toPort) const;

private:
    QString m_loopback;
};
