// How soon a typed key goes out while the window is flooded: the real
// program on an X display, its client window listening, a key at a time
// typed into Send Text through xdotool, timed from the key until its edit
// arrives at a peer. Contenders: during floods of hard texts, 1,000 a
// second, into the client window (one letter with 32,000 combining marks;
// unclosed nested bidi embeddings; 22 scripts mixed), at the opening size
// and at 1920x1200 and 3840x2160, there also with a resize before each key (a
// pixel wider and taller, and back).
// Reference: the same keys with no flood. Target: p99 within 50 ms and the
// worst within 100 ms in every row.

#include "benchsupport.h"
#include "xkeyboard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
// Text starts empty and is emptied again now and then. `resize`, where
// given, runs before each key.
std::vector<double> typeKeys(Keyboard &client, const BlockingSocket &peer, long keys,
                             const std::function<void(long)> &resize = {})
{
    constexpr long LineLength = 100;
    std::vector<double> ms;
    for (long i = 0; i < keys; ++i) {
        const long length = i % LineLength + 1;
        if (resize)
            resize(i);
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

struct Kind {
    const char *name;
    QByteArray datagram;
};

QList<Kind> floodKinds()
{
    // Sample letters of 22 scripts, one after the other, over and over.
    const QString scripts = QStringLiteral("a\u03b1\u0434\u0561\u05d0\u0628\u0915\u0995\u0b95\u0e01\u10d0"
                                           "\uac00\u4e2d\u3042\u30a2\u1200\u1780\u0f40\u0d85\u1000\u0a95\u0c15 ");
    QString mixed;
    while (mixed.size() + scripts.size() < 20000)
        mixed += scripts;
    QString embeddings;
    while (embeddings.size() < 20000)
        embeddings += QStringLiteral("\u202b\u202a\u202e\u202d abc \u05d0\u05d1 \u0627\u0644 ");
    return {
        {"one letter, 32,000 marks", (QStringLiteral("a") + QString(32000, QChar(0x0301))).toUtf8()},
        {"unclosed nested bidi embeddings", embeddings.toUtf8()},
        {"22 scripts mixed", mixed.toUtf8()},
    };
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
    const auto lost = [](const std::vector<double> &ms) { return long(std::count(ms.begin(), ms.end(), -1.0)); };
    std::printf("a key until its edit goes out, %ld keys a row; no flood (reference): p50 %.1f ms p99 %.1f ms max %.1f ms\n",
                keys, percentile(quiet, 50), percentile(quiet, 99), percentile(quiet, 100));
    long missing = lost(quiet);
    double worstP99 = 0, worst = 0;
    const QSize opening = geometryOf(client.id()).size();
    struct Size {
        QSize size;
        bool resizes;
    };
    for (const Size &row : {Size{opening, false}, Size{{1920, 1200}, false}, Size{{1920, 1200}, true},
                            Size{{3840, 2160}, false}, Size{{3840, 2160}, true}}) {
        xdotool({"windowsize", "--sync", client.id(), QString::number(row.size.width()), QString::number(row.size.height())});
        for (const Kind &kind : floodKinds()) {
            std::atomic<bool> flooding = true;
            std::atomic<int> sent = 0;
            std::thread flood([&] {
                const BlockingSocket sender(10);
                while (flooding) {
                    sender.send(kind.datagram, clientPort);
                    ++sent;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            const bool started = QTest::qWaitFor([&] { return sent >= 200; }, 10000); // the flood under way
            std::vector<double> flooded;
            if (started) {
                // A pixel wider and taller and back, before each key, as a
                // drag of the window's corner.
                const auto resize = [&](long i) {
                    const int by = i % 2 ? 0 : 1;
                    xdotool({"windowsize", client.id(), QString::number(row.size.width() + by),
                             QString::number(row.size.height() + by)});
                };
                flooded = row.resizes ? typeKeys(client, peer, keys, resize) : typeKeys(client, peer, keys);
            }
            flooding = false;
            flood.join();
            if (!started) {
                std::printf("the flood did not start\n");
                return 1;
            }
            missing += lost(flooded);
            worstP99 = std::max(worstP99, percentile(flooded, 99));
            worst = std::max(worst, percentile(flooded, 100));
            std::printf("  %-32s %4dx%-4d%s  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (no edit: %ld)\n", kind.name,
                        row.size.width(), row.size.height(), row.resizes ? ", resized" : "         ",
                        percentile(flooded, 50), percentile(flooded, 99), percentile(flooded, 100), lost(flooded));
            std::fflush(stdout);
        }
    }
    program.kill();
    program.waitForFinished();
    std::printf("flooded: worst p99 %.1f ms, %.2f of the 50 ms target; worst %.1f ms, %.2f of the 100 ms target; "
                "edits that did not come: %ld\n", worstP99, worstP99 / 50, worst, worst / 100, missing);
    return missing == 0 ? 0 : 1;
}
