// The server window answers a peer while the sends that waited for a host
// name are released: Enter pressed in Send Text many times while To Ip names
// a host whose lookup the resolver holds, then the resolver answers. A peer
// asks every 2 ms and times each answer. The reference is the same peer while
// the sends still wait, measured in the same run. Runs on host A of the
// two-host bed (tests/twohost-bed), whose resolver the benchmark plays.

#include "benchsupport.h"
#include "datagramendpoint.h"
#include "netns.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (!runsInTwoHostBed())
        return 77;
    const long enters = option(QApplication::arguments(), "--sends", 100000);
    SilentResolver resolver;
    if (!resolver.isListening()) {
        std::printf("FAILED: no resolver on host B\n");
        return 1;
    }
    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window);
    auto *endpoint = window->findChild<DatagramEndpoint *>();
    auto *toIp = window->findChild<QLineEdit *>(QStringLiteral("Text4"));
    auto *toPort = window->findChild<QLineEdit *>(QStringLiteral("Text3"));
    auto *sendText = window->findChild<QLineEdit *>(QStringLiteral("Text1"));
    toPort->setText(QStringLiteral("9"));
    bool ok = true;

    for (const bool resolves : {true, false}) {
        toIp->setText(QStringLiteral("release-%1.example").arg(resolves));
        sendText->clear();
        sendText->setFocus();
        for (long i = 0; i < enters; ++i)
            QTest::keyClick(sendText, Qt::Key_Return);
        runUntil([] { return false; }, 200);
        if (!endpoint->isWaitingForLookup()) {
            std::printf("FAILED: no send waits for the name\n");
            ok = false;
            break;
        }

        std::atomic<bool> running = true;
        std::vector<double> waiting;
        int waitingLost = 0;
        std::thread quiet([&] { waiting = answerTimes(port, running, waitingLost); });
        runUntil([] { return false; }, 1000);
        running = false;
        quiet.join();

        running = true;
        std::vector<double> releasing;
        int releasingLost = 0;
        std::thread busy([&] { releasing = answerTimes(port, running, releasingLost); });
        runUntil([] { return false; }, 20);
        QElapsedTimer released;
        released.start();
        if (resolves)
            resolver.resolveAll(Bed::B);
        else
            resolver.answerAll();
        const bool done = runUntil([&] { return !endpoint->isWaitingForLookup(); }, 60000);
        const double seconds = released.elapsed() / 1000.0;
        runUntil([] { return false; }, 20);
        running = false;
        busy.join();

        std::printf("%ld Enters behind a held name; it %s: the waiting sends released in %.2f s%s\n", enters,
                    resolves ? "resolves" : "has no address", seconds, done ? "" : " (NOT ALL)");
        printAnswerTimes("  answers while the sends are released:", releasing, releasingLost);
        printAnswerTimes("  answers while they wait (reference):", waiting, waitingLost);
        std::printf("  worst answer, released / reference: %.2f\n",
                    percentile(releasing, 100) / std::max(0.01, percentile(waiting, 100)));
        ok = ok && done && !releasing.empty();
    }
    delete window;
    return ok ? 0 : 1;
}
