// A flood into the server window (answers ticked) while a 5 ms timer in the
// same program records how late it fires. The reference is the same timer
// with the program idle, measured in the same run.

#include "benchsupport.h"
#include "datagramendpoint.h"
#include "returnarea.h"
#include "bufferlimit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Lateness in ms of a 5 ms timer, re-armed at every firing, until done().
template <typename Done> std::vector<double> timerLateness(Done done)
{
    std::vector<double> late;
    QElapsedTimer clock;
    QEventLoop loop;
    QTimer tick;
    tick.setSingleShot(true);
    tick.setTimerType(Qt::PreciseTimer);
    qint64 due = 0;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        late.push_back(std::max<double>(0, (clock.nsecsElapsed() - due) / 1e6));
        if (done()) {
            loop.quit();
            return;
        }
        due = clock.nsecsElapsed() + 5'000'000;
        tick.start(5);
    });
    clock.start();
    due = 5'000'000;
    tick.start(5);
    loop.exec();
    return late;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const long count = option(QApplication::arguments(), "--count", 200000);
    const long size = option(QApplication::arguments(), "--size", 16); // bytes per datagram
    // For the smoke run: every datagram must arrive (the burst fits the buffer).
    const bool expectAll = QApplication::arguments().contains(QStringLiteral("--expect-all"));

    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window);
    const QByteArray last = "the last datagram";
    auto *endpoint = window->findChild<DatagramEndpoint *>();
    ReturnArea *shown = window->findChild<ReturnArea *>(QStringLiteral("l1"));
    // Small datagrams take about 1 KiB of receive buffer each on loopback.
    const QString limit = systemBufferLimit(endpoint->receiveBufferSize(), int(count * 1280));
    if (expectAll && !limit.isEmpty()) {
        std::printf("SKIPPED: %s\n", qPrintable(limit));
        delete window;
        return 77;
    }
    long arrivals = 0; // of the flood, not counting the last datagram
    QObject::connect(endpoint, &DatagramEndpoint::DataArrival, [&] {
        if (shown->text() != QLatin1String(last))
            ++arrivals;
    });

    // Reference: the same timer while nothing arrives, for as long as ~1 s.
    QElapsedTimer idle;
    idle.start();
    const std::vector<double> quiet = timerLateness([&] { return idle.elapsed() > 1000; });

    std::atomic<bool> sent = false;
    QElapsedTimer clock;
    clock.start();
    std::thread flood([&] {
        BlockingSocket socket(100);
        const QByteArray payload = QByteArray("flood datagram ").leftJustified(size, '.', true);
        for (long i = 0; i < count; ++i)
            socket.send(payload, port);
        sent = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        socket.send(last, port);
    });
    const std::vector<double> busy
        = timerLateness([&] { return (sent && shown->text() == QString::fromLatin1(last)) || clock.elapsed() > 120000; });
    flood.join();
    const double seconds = clock.elapsed() / 1000.0;

    std::printf("flood: %ld sent, %ld arrived (the kernel drops what its buffer cannot hold) in %.2f s\n", count, arrivals,
                seconds);
    std::printf("5 ms timer lateness under flood: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu firings)\n", percentile(busy, 50),
                percentile(busy, 99), percentile(busy, 100), busy.size());
    std::printf("5 ms timer lateness when idle:   p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu firings)\n", percentile(quiet, 50),
                percentile(quiet, 99), percentile(quiet, 100), quiet.size());
    const bool lastShown = shown->text() == QString::fromLatin1(last);
    std::printf("the window shows the last datagram's text: %s\n", lastShown ? "yes" : "NO");
    const bool allArrived = arrivals == count;
    if (expectAll && !allArrived)
        std::printf("FAILED: %ld of %ld datagrams lost, with a receive buffer of %d bytes\n", count - arrivals, count,
                    endpoint->receiveBufferSize());
    delete window;
    return lastShown && (allArrived || !expectAll) ? 0 : 1;
}
