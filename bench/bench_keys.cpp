// How soon a typed key goes out while the window is flooded: the real
// program on an X display, its client window listening, a key at a time
// typed into Send Text through xdotool, timed from the key until its edit
// arrives at a peer. Contender: during a flood of datagrams that are each
// one letter with 32,000 combining marks, 1,000 a second, into the client
// window. Reference: the same keys with no flood. Target: p99 within 50 ms.

#include "benchsupport.h"
#include "xkeyboard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Until the edit of this many bytes comes (earlier ones may still come
// first); false when none comes in time.
bool awaitEdit(const BlockingSocket &peer, long size)
{
    static std::vector<char> buffer(65536);
    long got = 0;
    while ((got = peer.receiveInto(buffer.data(), long(buffer.size()))) >= 0 && got != size)
        ;
    return got == size;
}

// Each key's time until its edit came, in ms; -1 where none came. Send
// Text starts empty and is emptied again now and then.
std::vector<double> typeKeys(Keyboard &client, const BlockingSocket &peer, long keys)
{
    constexpr long LineLength = 100;
    std::vector<double> ms;
    for (long i = 0; i < keys; ++i) {
        const long length = i % LineLength + 1;
        QElapsedTimer clock;
        clock.start();
        client.key(QStringLiteral("x"), 0);
        ms.push_back(awaitEdit(peer, length) ? clock.nsecsElapsed() / 1e6 : -1);
        if (length == LineLength || i == keys - 1) {
            client.key(QStringLiteral("ctrl+a BackSpace"), 0);
            awaitEdit(peer, 0);
        }
    }
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const long keys = option(QCoreApplication::arguments(), "--keys", 100);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("bench_keys needs an X display (run it under xvfb-run)\n");
        return 77;
    }

    BlockingSocket peer(2000);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(UDP_PEERS_BINARY), {});
    if (!program.waitForStarted()) {
        std::printf("the program did not start\n");
        return 1;
    }
    Keyboard client(QStringLiteral("Client"));
    if (!client.found()) {
        std::printf("no client window\n");
        return 1;
    }
    // The program gives the client window the keyboard once it is shown.
    if (!QTest::qWaitFor([&] { return focusedWindow() == client.id(); }, 10000) || !client.focus()) {
        std::printf("the client window did not get the keyboard\n");
        return 1;
    }
    const QList<quint16> portsBefore = udpPortsOf(program.processId());
    client.tabAndRetype(QStringLiteral("0"));           // Listen Port: a free one
    client.tabAndRetype(QString::number(peer.port()));  // To Port
    client.key(QStringLiteral("Tab Tab space Tab ctrl+a BackSpace")); // Start Listen, Send Text emptied
    const quint16 clientPort = newUdpPort(program.processId(), portsBefore);
    if (clientPort == 0 || !awaitEdit(peer, 0)) {
        std::printf("the client window did not listen or sent nothing\n");
        return 1;
    }

    const std::vector<double> quiet = typeKeys(client, peer, keys);

    std::atomic<bool> flooding = true;
    std::atomic<int> sent = 0;
    std::thread flood([&] {
        const QByteArray cluster = (QStringLiteral("a") + QString(32000, QChar(0x0301))).toUtf8();
        const BlockingSocket sender(10);
        while (flooding) {
            sender.send(cluster, clientPort);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (!QTest::qWaitFor([&] { return sent >= 200; }, 10000)) { // the flood under way
        std::printf("the flood did not start\n");
        flooding = false;
        flood.join();
        return 1;
    }
    const std::vector<double> flooded = typeKeys(client, peer, keys);
    flooding = false;
    flood.join();
    program.kill();
    program.waitForFinished();

    const auto lost = [](const std::vector<double> &ms) { return std::count(ms.begin(), ms.end(), -1.0); };
    std::printf("a key until its edit goes out, %ld keys: no flood p50 %.1f ms p99 %.1f ms; "
                "flood of one-cluster datagrams p50 %.1f ms p99 %.1f ms; ratio of p99 %.2f; "
                "flooded p99 %.2f of the 50 ms target; edits that did not come: %ld and %ld\n",
                keys, percentile(quiet, 50), percentile(quiet, 99), percentile(flooded, 50), percentile(flooded, 99),
                percentile(flooded, 99) / std::max(0.001, percentile(quiet, 99)), percentile(flooded, 99) / 50,
                long(lost(quiet)), long(lost(flooded)));
    return lost(quiet) + lost(flooded) == 0 ? 0 : 1;
}
