// Answer rate of the server window against a plain recvfrom/sendto loop that
// builds the same answer text. A load generator keeps W numbered requests in
// flight and checks every answer: it must end with its request and come once.
// Then the window's CPU use while nothing arrives.

#include "benchsupport.h"
#include "localtimetext.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

struct LoadResult {
    double perSecond = 0;
    long lost = 0, wrong = 0, twice = 0;
};

// A request of `size` bytes that ends in its 16-digit number.
QByteArray request(long number, long size)
{
    return QByteArray(std::max<long>(0, size - 16), '.') + QByteArray::number(number).rightJustified(16, '0');
}

// CPU time the process has used, user and system, in seconds.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

LoadResult generateLoad(quint16 serverPort, long requests, int inFlight, long size)
{
    BlockingSocket socket(2000);
    std::vector<bool> answered(requests, false);
    LoadResult result;
    QElapsedTimer clock;
    clock.start();
    long sent = 0, received = 0;
    for (; sent < std::min<long>(inFlight, requests); ++sent)
        socket.sendTo(request(sent, size), serverPort);
    std::vector<char> buffer(65536);
    while (received < requests) {
        const long n = socket.receive(buffer.data(), long(buffer.size()));
        if (n < 0) { // nothing for two seconds: the rest is lost
            result.lost = requests - received;
            break;
        }
        const QByteArray answer = QByteArray::fromRawData(buffer.data(), n);
        const long number = n >= 16 ? answer.right(16).toLong() : -1;
        if (!answer.startsWith("Return Time: ") || number < 0 || number >= sent
            || !answer.endsWith("\r\n" + request(number, size))) {
            ++result.wrong;
            ++received;
        } else if (answered[number]) {
            ++result.twice;
        } else {
            answered[number] = true;
            ++received;
        }
        if (sent < requests)
            socket.sendTo(request(sent++, size), serverPort);
    }
    result.perSecond = requests / (clock.nsecsElapsed() / 1e9);
    return result;
}

// The reference: what a program without any window would do.
void plainLoop(const BlockingSocket &socket, const std::atomic<bool> &stop)
{
    LocalTimeText time;
    std::vector<char> buffer(65536);
    while (!stop) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const long n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            continue;
        const QString received = QString::fromUtf8(buffer.data(), n);
        const QByteArray answer = (QStringLiteral("Return Time: ") + time.now() + QStringLiteral("\r\n") + received).toUtf8();
        ::sendto(socket.fd, answer.constData(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}

LoadResult runAgainstWindow(quint16 port, long requests, int inFlight, long size)
{
    LoadResult result;
    QEventLoop loop;
    std::thread load([&] {
        result = generateLoad(port, requests, inFlight, size);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    load.join();
    return result;
}

LoadResult runAgainstPlainLoop(long requests, int inFlight, long size)
{
    BlockingSocket socket(100);
    std::atomic<bool> stop = false;
    std::thread server([&] { plainLoop(socket, stop); });
    const LoadResult result = generateLoad(socket.port, requests, inFlight, size);
    stop = true;
    server.join();
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const long requests = option(arguments, "--requests", 20000);
    const long rounds = option(arguments, "--rounds", 5);

    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window);
    bool clean = true;
    const long onlySize = option(arguments, "--size", 0); // one request size alone
    for (const long size : {16L, 1400L, 60000L}) {
        if (onlySize && size != onlySize)
            continue;
        for (const int inFlight : {1, 32}) {
            // Large requests take longer each: fewer of them, for about as long.
            const long count = size > 16 ? std::max<long>(100, requests / (size > 2000 ? 10 : 2)) : requests;
            std::vector<double> windowRates, plainRates, ratios;
            for (long round = 0; round < rounds; ++round) {
                const LoadResult contender = runAgainstWindow(port, count, inFlight, size);
                const LoadResult reference = runAgainstPlainLoop(count, inFlight, size);
                for (const LoadResult &r : {contender, reference}) {
                    if (r.lost || r.wrong || r.twice) {
                        std::printf("  round %ld: %ld lost, %ld wrong, %ld answered twice\n", round, r.lost, r.wrong, r.twice);
                        clean = false;
                    }
                }
                windowRates.push_back(contender.perSecond);
                plainRates.push_back(reference.perSecond);
                ratios.push_back(contender.perSecond / reference.perSecond);
            }
            std::printf("echo %5ld B  W=%-2d  window %8.0f answers/s   plain loop %8.0f answers/s   ratio %.2f  (median of %ld rounds of %ld)\n",
                        size, inFlight, median(windowRates), median(plainRates), median(ratios), rounds, count);
            std::fflush(stdout);
        }
    }

    // Idle means idle: half a second after the load, two seconds of nothing.
    const long idleMs = option(arguments, "--idle-ms", 2000);
    runEventLoopFor(500);
    const double before = cpuSeconds();
    runEventLoopFor(int(idleMs));
    const double idle = (cpuSeconds() - before) / (idleMs / 1000.0);
    std::printf("idle after the load: %.2f %% of a core (over %.1f s)\n", idle * 100, idleMs / 1000.0);
    std::fflush(stdout);
    delete window;
    return clean ? 0 : 1;
}
