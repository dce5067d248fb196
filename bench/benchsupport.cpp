#include "benchsupport.h"

#include "datagramendpoint.h"
#include "form2.h"
#include "netns.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <time.h>

// The caller owns the window and deletes it.
quint16 openAnsweringServer(QWidget *&window, bool ticked)
{
    auto *server = new Form2;
    server->show();
    if (!QTest::qWaitForWindowExposed(server))
        qWarning("the server window was not exposed");
    server->findChild<QCheckBox *>()->setChecked(ticked);
    // Port 0 asks the system for a free port, so the real number is known only after the click and
    // is read from the endpoint.
    server->findChild<QLineEdit *>(QStringLiteral("Text2"))->setText(QStringLiteral("0"));
    server->findChild<QPushButton *>()->click();
    window = server;
    return quint16(server->findChild<DatagramEndpoint *>()->LocalPort());
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 50);
}

// Sorts its own copy, so the caller's list keeps its order. An empty list gives 0, which looks the
// same as a measured 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The nearest rank: the smallest value that p % of them do not exceed.
    const auto rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    // With 15 values, p 50 gives 7.5, rank 8 and index 7, the middle one. The clamp lifts rank 0,
    // from p 0, to the first value.
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// A name with no value after it gives the fallback, but a value that is not a number gives 0.
long option(const QStringList &arguments, const char *name, long fallback)
{
    const qsizetype at = arguments.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toLong() : fallback;
}

std::vector<double> answerTimes(quint16 port, const std::atomic<bool> &running, int &lost)
{
    std::vector<double> times;
    BlockingSocket socket(200);
    char buffer[2048];
    QElapsedTimer clock;
    while (running) {
        clock.start();
        if (!socket.send("ping", port))
            break;
        // The answer to this request, not a late one to an earlier request.
        long size;
        while ((size = socket.receiveInto(buffer, sizeof buffer)) >= 0 && !QByteArray(buffer, size).endsWith("\r\nping"))
            ;
        if (size < 0)
            ++lost;
        else
            times.push_back(clock.nsecsElapsed() / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return times;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void printAnswerTimes(const char *what, const std::vector<double> &times, int lost)
{
    std::printf("%-40s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu answers, %d not within 200 ms)\n", what,
                percentile(times, 50), percentile(times, 99), percentile(times, 100), times.size(), lost);
}

bool runsInTwoHostBed()
{
    QString why;
    if (inTwoHostBed(&why))
        return true;
    std::printf("SKIPPED: %s\n", qPrintable(why));
    return false;
}
