#pragma once

// Small pieces the benchmarks share: a server window ready to answer, a
// blocking loopback socket, and figures.

#include "udppeer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <atomic>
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

// Whether this runs on host A of the two-host bed; if not, it says why it
// skips (then return 77).
bool runsInTwoHostBed();

// "--name value" from the command line, or the default.
long option(const QStringList &arguments, const char *name, long fallback);

// Answer times in ms of requests sent every 2 ms to the server window's
// port, while `running`; those not answered within 200 ms are counted in
// `lost`.
std::vector<double> answerTimes(quint16 port, const std::atomic<bool> &running, int &lost);

// Runs the event loop, as the program does, for `ms`.
void runEventLoopFor(int ms);

// Runs the event loop until done() or the time is up; whether done() came.
// (QTest's waits sleep between rounds of events.)
template <typename Done> bool runUntil(Done done, int ms)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= ms)
            loop.quit();
    });
    check.start(5);
    loop.exec();
    return done();
}

// The CPU time of the calling thread, in seconds.
double threadCpuSeconds();

// One line of answer times: p50, p99, worst, how many and how many lost.
void printAnswerTimes(const char *what, const std::vector<double> &times, int lost);
