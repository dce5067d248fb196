// The datagram socket on Qt's QUdpSocket, for every system Qt runs on. Qt
// does each system's part: the dual-stack bind, the local address of each
// arrival, replies from it, broadcast permission, and on Windows the
// spurious "connection reset" after an ICMP port-unreachable.

#include "datagramsocket.h"

#include "endpointerror.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QVariant>

#include <cerrno>

namespace {

// The system error that Qt's socket error stands for, so that both socket
// implementations report a failure with the same number and text.
int errorNumber(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::DatagramTooLargeError:
        return EMSGSIZE;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::TemporaryError:
        return EAGAIN;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EAFNOSUPPORT;
    default:
        return EIO;
    }
}

class PortableSocket final : public DatagramSocket
{
public:
    PortableSocket(const ListenAddress &where, int bufferRequest, QObject *context, std::function<void()> readable);

    ~PortableSocket() override;

    quint16 localPort() const override { return m_socket->localPort(); }
    QStringList joinedInterfaces() const override { return m_joined; }
    int receiveBufferSize() const override;
    int receive(int max) override;
    bool readsAllWaiting() const override { return false; } // one at a time
    const ReceivedDatagram &received(int) const override { return m_received; }
    void setReadNotification(bool) override { } // Qt's socket holds back its own signal while one runs
    void send(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size) override;

private:
    QUdpSocket *m_socket; // deleted later: the socket may go inside its signal
    QNetworkDatagram m_datagram;
    ReceivedDatagram m_received;
    QList<QHostAddress> m_broadcasts; // of the local interfaces: no source for an answer
    QStringList m_joined;             // the interfaces of its group
};

PortableSocket::PortableSocket(const ListenAddress &where, int bufferRequest, QObject *context, std::function<void()> readable)
    : m_socket(new QUdpSocket(context))
{
    // A group's port is shared by those who listen to the group; an IPv4
    // group is heard on an IPv4 socket.
    QHostAddress self = QHostAddress::Any;
    if (where.isGroup())
        self = where.address.family == NetAddress::IPv4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6;
    else if (!where.isEveryAddress())
        self = where.address.toHostAddress();
    const QAbstractSocket::BindMode mode = where.isGroup()
        ? QAbstractSocket::BindMode(QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)
        : QAbstractSocket::DontShareAddress;
    if (!m_socket->bind(self, where.port, mode)) {
        const int error = errorNumber(m_socket->error());
        delete m_socket;
        if (error == EADDRNOTAVAIL && !where.isEveryAddress())
            throw EndpointError::systemInOwnWords(error, notThisComputers(where));
        throw EndpointError::system(error, where.description());
    }
    if (where.isGroup()) {
        const QHostAddress group = where.address.toHostAddress();
        for (const QNetworkInterface &iface : groupInterfaces(where)) {
            if (m_socket->joinMulticastGroup(group, iface))
                m_joined.push_back(iface.name());
        }
        if (m_joined.isEmpty()) {
            const int error = errorNumber(m_socket->error());
            delete m_socket;
            throw noInterfaceJoined(error == EIO ? ENODEV : error, where);
        }
    }
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bufferRequest);
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, bufferRequest);
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (!entry.broadcast().isNull())
                m_broadcasts.push_back(entry.broadcast());
        }
    }
    QObject::connect(m_socket, &QUdpSocket::readyRead, context, std::move(readable));
}

PortableSocket::~PortableSocket()
{
    m_socket->disconnect(); // its signals reach this object no more
    m_socket->close();
    m_socket->deleteLater();
}

int PortableSocket::receiveBufferSize() const
{
    return m_socket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

int PortableSocket::receive(int max)
{
    // One at a time, read as its turn comes. The read itself says whether
    // one waits: asking first would cost every datagram one more system call.
    if (max < 1)
        return 0;
    // Qt gives a read that the system refused as a network error, and
    // keeps that error through later reads that find none waiting: it
    // counts only while a datagram waits. Tried once more, one that comes
    // again would come at every read, so it is lasting. Qt keeps no errno
    // of it: it is reported as an input/output error.
    for (int attempt = 0;; ++attempt) {
        m_datagram = m_socket->receiveDatagram(SlotSize);
        if (m_datagram.isValid())
            break;
        if (m_socket->error() != QAbstractSocket::NetworkError || !m_socket->hasPendingDatagrams())
            return 0; // none waits, or an error that passes (an ICMP answer)
        if (attempt == 1)
            throw EndpointError::system(EIO, m_socket->errorString());
    }
    if (m_datagram.senderAddress().isNull())
        return 0;
    const QByteArray &payload = m_datagram.data();
    m_received.data = payload.constData();
    m_received.size = payload.size();
    m_received.sender = NetAddress::fromHostAddress(m_datagram.senderAddress(), quint16(m_datagram.senderPort()));
    const QHostAddress local = m_datagram.destinationAddress();
    m_received.local = {};
    m_received.group = local.isMulticast() ? NetAddress::fromHostAddress(local) : NetAddress();
    m_received.group.scopeId = 0; // the group, as the Linux sockets name it too
    if (!local.isNull() && !local.isBroadcast() && !local.isMulticast() && !m_broadcasts.contains(local)) {
        m_received.local = NetAddress::fromHostAddress(local);
        m_received.local.scopeId = m_received.local.isLinkLocal() ? m_datagram.interfaceIndex() : 0;
    }
    return 1;
}

void PortableSocket::send(const NetAddress &to, const NetAddress &from, const char *data, qsizetype size)
{
    QNetworkDatagram datagram(QByteArray::fromRawData(data, size), to.toHostAddress(), to.port);
    if (from.isValid() && from.family == to.family) {
        datagram.setSender(from.toHostAddress());
        datagram.setInterfaceIndex(from.scopeId);
    }
    if (m_socket->writeDatagram(datagram) < 0)
        throw EndpointError::system(errorNumber(m_socket->error()),
                                    QStringLiteral("%1 bytes to %2 port %3").arg(size).arg(to.text()).arg(to.port));
}

} // namespace

std::unique_ptr<DatagramSocket> openDatagramSocket(const ListenAddress &where, int bufferRequest, QObject *context,
                                                   std::function<void()> readable)
{
    return std::make_unique<PortableSocket>(where, bufferRequest, context, std::move(readable));
}
