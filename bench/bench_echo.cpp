// Answer rate of the server window against a plain recvfrom/sendto loop that
// builds the same answer text. A load generator keeps W numbered requests in
// flight and checks every answer: it must end with its request and come once.

#include "benchsupport.h"
#include "localtimetext.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct LoadResult {
    double perSecond = 0;
    long lost = 0, wrong = 0, twice = 0;
};

QByteArray request(long number)
{
    return QByteArray::number(number).rightJustified(16, '0');
}

LoadResult generateLoad(quint16 serverPort, long requests, int inFlight)
{
    BlockingSocket socket(2000);
    std::vector<bool> answered(requests, false);
    LoadResult result;
    QElapsedTimer clock;
    clock.start();
    long sent = 0, received = 0;
    for (; sent < std::min<long>(inFlight, requests); ++sent)
        socket.sendTo(request(sent), serverPort);
    std::vector<char> buffer(65536);
    while (received < requests) {
        const long n = socket.receive(buffer.data(), long(buffer.size()));
        if (n < 0) { // nothing for two seconds: the rest is lost
            result.lost = requests - received;
            break;
        }
        const QByteArray answer = QByteArray::fromRawData(buffer.data(), n);
        const long number = n >= 16 ? answer.right(16).toLong() : -1;
        if (!answer.startsWith("Return Time: ") || answer.size() < 18 || answer[qsizetype(n - 18)] != '\r'
            || answer[qsizetype(n - 17)] != '\n' || number < 0 || number >= sent) {
            ++result.wrong;
            ++received;
        } else if (answered[number]) {
            ++result.twice;
        } else {
            answered[number] = true;
            ++received;
        }
        if (sent < requests)
            socket.sendTo(request(sent++), serverPort);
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

LoadResult runAgainstWindow(quint16 port, long requests, int inFlight)
{
    LoadResult result;
    QEventLoop loop;
    std::thread load([&] {
        result = generateLoad(port, requests, inFlight);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    load.join();
    return result;
}

LoadResult runAgainstPlainLoop(long requests, int inFlight)
{
    BlockingSocket socket(100);
    std::atomic<bool> stop = false;
    std::thread server([&] { plainLoop(socket, stop); });
    const LoadResult result = generateLoad(socket.port, requests, inFlight);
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
    for (const int inFlight : {1, 32}) {
        std::vector<double> windowRates, plainRates, ratios;
        for (long round = 0; round < rounds; ++round) {
            const LoadResult contender = runAgainstWindow(port, requests, inFlight);
            const LoadResult reference = runAgainstPlainLoop(requests, inFlight);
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
        std::printf("echo W=%-2d  window %8.0f answers/s   plain loop %8.0f answers/s   ratio %.2f  (median of %ld rounds of %ld)\n",
                    inFlight, median(windowRates), median(plainRates), median(ratios), rounds, requests);
    }
    std::fflush(stdout);
    delete window;
    return clean ? 0 : 1;
}
