#pragma once

// Small pieces the benchmarks share: a server window ready to answer, a
// blocking loopback socket, and figures.

#include "udppeer.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <vector>

class QWidget;

// A shown server window, Auto Return Time String ticked, listening on a
// free port; returns that port.
quint16 openAnsweringServer(QWidget *&window, bool ticked = true);

// A blocking UDP socket on 127.0.0.1 with a free port and a receive
// timeout: the tests' loopback peer, waiting in the system call.
struct BlockingSocket : LoopbackPeer {
    explicit BlockingSocket(int timeoutMs) { setBlocking(timeoutMs); }
};

double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

// "--name value" from the command line, or the default.
long option(const QStringList &arguments, const char *name, long fallback);
