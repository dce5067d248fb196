#pragma once

// A UDP socket on a loopback address that a test owns, to check what the
// program puts on the wire and to send it datagrams of any content.

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>

#include <optional>

struct Datagram {
    QByteArray bytes;
    quint16 fromPort = 0;
};

class LoopbackPeer
{
public:
    // Binds a free port on 127.0.0.1 (or ::1), or the given port.
    explicit LoopbackPeer(QHostAddress::SpecialAddress address = QHostAddress::LocalHost, quint16 port = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    bool isBound() const { return m_fd >= 0; }
    int bindError() const { return m_bindError; }
    quint16 port() const { return m_port; }

    bool send(const QByteArray &bytes, quint16 toPort);
    // Waits for the next datagram, letting the Qt event loop run meanwhile.
    std::optional<Datagram> receive(int timeoutMs = 5000);
    // True when nothing arrives within the time.
    bool staysQuiet(int ms = 200) { return !receive(ms).has_value(); }

private:
    int m_fd = -1;
    int m_family = 0;
    int m_bindError = 0;
    quint16 m_port = 0;
};

// A port that was free a moment ago.
quint16 freeUdpPort();
