// A storm of forged ICMP errors: host B sends host A's port "port
// unreachable" errors about datagrams that A never sent, as fast as it can,
// while a peer asks the server window for an answer every 2 ms. Contender:
// the window's thread during the storm; reference: the same window and peer
// with no storm, measured in the same run. Target: the storm costs the
// window no more than a few percent of a core, and the answers keep their
// times. Runs on host A of the two-host bed (tests/twohost-bed).

#include "benchsupport.h"
#include "netns.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <thread>

namespace {

struct Phase {
    std::vector<double> answers;
    int lost = 0;
    double cpuShare = 0; // of a core, the window's thread
    long forged = 0;     // errors sent
};

Phase measure(quint16 port, int ms, bool storm)
{
    Phase phase;
    std::atomic<bool> running = true;
    std::thread asking([&] { phase.answers = answerTimes(port, running, phase.lost); });
    std::thread storming([&] {
        while (storm && running)
            phase.forged += sendForgedUnreachables(port, 10000);
    });
    const double before = threadCpuSeconds();
    runEventLoopFor(ms);
    phase.cpuShare = (threadCpuSeconds() - before) / (ms / 1000.0);
    running = false;
    storming.join();
    asking.join();
    return phase;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (!runsInTwoHostBed())
        return 77;
    const int ms = int(option(QApplication::arguments(), "--ms", 5000));
    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window);
    const Phase quiet = measure(port, ms, false);
    const Phase storm = measure(port, ms, true);
    std::printf("forged ICMP errors sent in %.1f s: %ld (%.0f a second)\n", ms / 1000.0, storm.forged,
                storm.forged / (ms / 1000.0));
    std::printf("window's thread: %.2f %% of a core during the storm, %.2f %% without (reference); difference %.2f %%\n",
                storm.cpuShare * 100, quiet.cpuShare * 100, (storm.cpuShare - quiet.cpuShare) * 100);
    printAnswerTimes("  answers during the storm:", storm.answers, storm.lost);
    printAnswerTimes("  answers without (reference):", quiet.answers, quiet.lost);
    delete window;
    return !storm.answers.empty() && storm.forged > 0 ? 0 : 1;
}
