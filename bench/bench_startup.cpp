// Start-up time (process start to both windows on screen) and peak memory of
// the program's two windows, against a minimal Qt program that shows two
// windows with one focused text box each. Each round starts both as fresh
// processes.

#include "benchsupport.h"
#include "form1.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>

namespace {

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// In the child: shows the windows and reports once both are on screen.
int child(const QString &which, qint64 startedNs, int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (which == QLatin1String("window")) {
        (new Form1)->show();
    } else {
        for (const char *caption : {"Server", "Client"}) {
            auto *window = new QWidget;
            window->setWindowTitle(QString::fromLatin1(caption));
            auto *box = new QLineEdit(QStringLiteral("Text1"), window);
            box->setFocus();
            window->show();
        }
    }
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int exposed = 0;
        for (QWindow *window : QGuiApplication::topLevelWindows())
            exposed += window->isExposed() ? 1 : 0;
        if (exposed < 2)
            return;
        std::printf("%.3f %ld\n", (monotonicNs() - startedNs) / 1e6, peakMemoryKiB());
        std::fflush(stdout);
        app.quit();
    });
    poll.start(1);
    return app.exec();
}

bool measure(const QString &which, std::vector<double> &ms, std::vector<double> &kib)
{
    QProcess process;
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), which, QString::number(monotonicNs())});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return false;
    const QList<QByteArray> figures = process.readAllStandardOutput().trimmed().split(' ');
    if (figures.size() != 2)
        return false;
    ms.push_back(figures[0].toDouble());
    kib.push_back(figures[1].toDouble());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return child(QString::fromLatin1(argv[2]), QByteArray(argv[3]).toLongLong(), argc, argv);

    QCoreApplication app(argc, argv);
    const long rounds = option(QCoreApplication::arguments(), "--rounds", 15);
    std::vector<double> windowMs, windowKiB, minimalMs, minimalKiB;
    for (long round = 0; round < rounds; ++round) {
        if (!measure(QStringLiteral("window"), windowMs, windowKiB)
            || !measure(QStringLiteral("minimal"), minimalMs, minimalKiB)) {
            std::printf("a start-up run failed\n");
            return 1;
        }
    }
    std::printf("start-up to both windows shown: program %.1f ms, minimal Qt program %.1f ms, ratio %.2f (median of %ld)\n",
                median(windowMs), median(minimalMs), median(windowMs) / median(minimalMs), rounds);
    std::printf("peak memory: program %.0f KiB, minimal Qt program %.0f KiB, ratio %.2f\n", median(windowKiB), median(minimalKiB),
                median(windowKiB) / median(minimalKiB));
    return 0;
}
