#pragma once

// Small pieces the benchmarks share: a server window ready to answer, a
// blocking loopback socket, and figures.

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <vector>

class QWidget;

// A shown server window, Auto Return Time String ticked, listening on a
// free port; returns that port.
quint16 openAnsweringServer(QWidget *&window, bool ticked = true);

// A blocking UDP socket on 127.0.0.1 with a free port and a receive timeout.
struct BlockingSocket {
    explicit BlockingSocket(int timeoutMs);
    ~BlockingSocket();
    BlockingSocket(const BlockingSocket &) = delete; // it owns the socket
    BlockingSocket &operator=(const BlockingSocket &) = delete;
    bool sendTo(const QByteArray &bytes, quint16 port) const;
    // Bytes received, or -1 on timeout; fromPort set when given.
    long receive(char *buffer, long size, quint16 *fromPort = nullptr) const;
    int fd = -1;
    quint16 port = 0;
};

double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

// "--name value" from the command line, or the default.
long option(const QStringList &arguments, const char *name, long fallback);
