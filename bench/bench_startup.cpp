// Start-up time (process start to both windows on screen) and peak memory of
// the program's two windows, against a minimal Qt program that shows two
// windows with one focused text box each. Each round starts both as fresh
// processes. On an X display, also as another X client sees it: the real
// program (udp-peers) and the minimal one, from their start until the X
// server has both their windows viewable.

#include "benchsupport.h"
#include "form1.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#ifdef UDP_PEERS_XCB
#include <xcb/xcb.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The highest resident memory this process has had so far, as the kernel keeps it, or 0 where the
// status holds no such line.
long peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmHWM:   51234 kB", mid(6) drops the label, trimmed() the padding and the split the
        // unit, which leaves 51234.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// In the child: shows the windows and reports once both are on screen.
// `stays`: does not quit once shown (another process times it).
int child(const QString &which, qint64 startedNs, bool stays, int argc, char *argv[])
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
        if (exposed < 2 || stays)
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

#ifdef UDP_PEERS_XCB
// The names of the root's children that the X server shows (viewable).
QStringList viewableWindows(xcb_connection_t *connection, xcb_window_t root)
{
    QStringList names;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return names;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t *attributes
            = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            continue;
        xcb_get_property_reply_t *name = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
        if (name)
            names << QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(name)),
                                       xcb_get_property_value_length(name));
        std::free(name);
    }
    std::free(tree);
    return names;
}

// From the process's start until the X server has a viewable "Client" and
// "Server" window; its peak memory then.
bool measureOnX(const QString &program, const QStringList &arguments, std::vector<double> &ms, std::vector<double> &kib)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(environment);
    const qint64 startedNs = monotonicNs();
    process.start(program, arguments);
    bool shown = false;
    while (!shown && monotonicNs() - startedNs < 20'000'000'000LL && process.state() != QProcess::NotRunning) {
        const QStringList names = viewableWindows(connection, root);
        shown = names.contains(QLatin1String("Client")) && names.contains(QLatin1String("Server"));
        if (shown) {
            ms.push_back((monotonicNs() - startedNs) / 1e6);
            QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
            status.open(QIODevice::ReadOnly);
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("VmHWM:"))
                    kib.push_back(line.mid(6).trimmed().split(' ').front().toDouble());
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    process.kill();
    process.waitForFinished();
    xcb_disconnect(connection);
    return shown && kib.size() == ms.size();
}

#endif

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return child(QString::fromLatin1(argv[2]), QByteArray(argv[3]).toLongLong(), false, argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "--child-stays")
        return child(QString::fromLatin1(argv[2]), QByteArray(argv[3]).toLongLong(), true, argc, argv);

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
#ifdef UDP_PEERS_XCB
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qgetenv("QT_QPA_PLATFORM") == "offscreen")
        return 0;
    // --program PATH: another build of udp-peers on X.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype given = arguments.indexOf(QStringLiteral("--program"));
    const QString program = given > 0 && given + 1 < arguments.size() ? arguments[given + 1] : QStringLiteral(UDP_PEERS_BINARY);
    std::vector<double> programMs, programKiB, bareMs, bareKiB;
    for (long round = 0; round < rounds; ++round) {
        if (!measureOnX(program, {}, programMs, programKiB)
            || !measureOnX(QCoreApplication::applicationFilePath(),
                           {QStringLiteral("--child-stays"), QStringLiteral("minimal"), QStringLiteral("0")}, bareMs, bareKiB)) {
            std::printf("a start-up run on X failed\n");
            return 1;
        }
    }
    std::printf("on X, to both windows viewable: udp-peers %.1f ms, minimal Qt program %.1f ms, ratio %.2f (median of %ld)\n",
                median(programMs), median(bareMs), median(programMs) / median(bareMs), rounds);
    std::printf("on X, peak memory: udp-peers %.0f KiB, minimal Qt program %.0f KiB, ratio %.2f\n", median(programKiB),
                median(bareKiB), median(programKiB) / median(bareKiB));
#endif
    return 0;
}
