#pragma once

#include "endpointerror.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringEncoder>

#include <deque>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

class QHostInfo;
class QSocketNotifier;

// One UDP endpoint: a local port to receive on and a destination to send to.
//
// Texts travel as UTF-8, one text per datagram. Every operation either
// completes or throws EndpointError. Arrivals are announced one at a time on
// the thread that owns the endpoint, in order; at most MaxArrivalsPerTurn of
// them per turn of the event loop, and no more once the handlers have taken
// TurnBudgetMs, so that a flood never starves the user interface.
class DatagramEndpoint : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxArrivalsPerTurn = 32;
    static constexpr int TurnBudgetMs = 4;
    static constexpr int LargestDatagram = 65535;
    // Asked of the OS at bind time so that bursts are not dropped; the OS
    // grants what its limits allow.
    static constexpr int SocketBufferRequest = 4 << 20;

    explicit DatagramEndpoint(QObject *parent = nullptr);
    ~DatagramEndpoint() override;

    // Destination of every send: an IPv4 or IPv6 literal, or a host name,
    // which is looked up in the background. An arrival sets both to the
    // sender.
    QString RemoteHost() const;
    void setRemoteHost(const QString &host);
    qint32 RemotePort() const;
    void setRemotePort(qint32 port);          // 1..65535

    qint32 LocalPort() const;                 // 0 while unbound

    void Close();                             // releases the port, if any
    void Bind(const QString &localPort);      // port text as typed, 0..65535
    void SendData(const QString &text);       // binds a free port when unbound
    void GetData(QString &data);              // only while DataArrival runs

    int receiveBufferSize() const;            // what the OS granted, 0 while unbound

signals:
    void DataArrival(qint32 bytesTotal);
    // A send that waited for a host name lookup and then failed.
    void Error(qint32 number, const QString &description);

private:
    struct SocketAddress {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    struct Host {
        enum class State { Resolving, Resolved, Failed };
        State state = State::Resolved;
        QString name;                  // as written, or empty until asked for
        bool nameFromAddress = false;  // name is to be made from addresses[0]
        std::vector<SocketAddress> addresses;
        QString failure;
    };
    struct PendingSend {
        std::shared_ptr<Host> host;
        quint16 port;
        QByteArray bytes;
    };

    void open(quint16 port);
    void readPending();
    void takeSender(const sockaddr_storage &from, socklen_t length);
    void hostLookedUp(const std::shared_ptr<Host> &host, const QHostInfo &info);
    void sendPending();
    void sendTo(const Host &host, quint16 port, const char *data, qsizetype size);
    static QString addressText(const SocketAddress &address);

    int m_fd = -1;
    int m_family = AF_UNSPEC;
    quint16 m_localPort = 0;
    QSocketNotifier *m_notifier = nullptr;
    quint64 m_generation = 0;          // changes at every Close
    bool m_dispatching = false;

    std::shared_ptr<Host> m_host;
    quint16 m_remotePort = 0;
    std::deque<PendingSend> m_pending; // sends waiting behind a lookup

    QStringEncoder m_encoder;
    QByteArray m_sendBuffer;

    // Receive slots for one turn, made at the first bind.
    std::unique_ptr<char[]> m_receiveBuffer;
    std::vector<mmsghdr> m_messages;
    std::vector<iovec> m_vectors;
    std::vector<sockaddr_storage> m_senders;
    int m_batchCount = 0;              // datagrams in the slots
    int m_batchNext = 0;               // the next one to announce
    const char *m_current = nullptr;   // the datagram being announced
    qsizetype m_currentSize = 0;
};
