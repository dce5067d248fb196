#include "commandline.h"
#include "form1.h"
#include "headlessserver.h"
#include "termination.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[maybe_unused]] bool isSet(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// A window system to show the windows on: an X or Wayland display, or a
// platform chosen by hand. Windows and macOS always have theirs.
bool haveDisplay(int argc, char **argv)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return true;
#endif
}

// Gives both windows the program's icon once the client window is first on
// screen: decoding its six sizes and handing them to the window system
// takes milliseconds that the windows need not wait for.
class IconOnceShown : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                QIcon icon;
                for (int size : {16, 32, 48, 64, 128, 256})
                    icon.addFile(QStringLiteral(":/icons/udp-peers-%1.png").arg(size), QSize(size, size));
                QApplication::setWindowIcon(icon); // both windows'
                deleteLater();
            });
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    openClosedStandardDescriptors(); // before anything opens one
    QCoreApplication::setApplicationName(QStringLiteral("udp-peers"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UDP_PEERS_VERSION));
    const CommandLine line = CommandLine::read(CommandLine::Program::Desktop, argc, argv);
    if (line.run == CommandLine::Run::Exit) {
        useStartingConsole();
        std::fputs(line.text.toLocal8Bit().constData(), line.toError ? stderr : stdout);
        return line.status;
    }
    if (line.run == CommandLine::Run::Server) {
        useStartingConsole();
        return runHeadlessServer(argc, argv, QStringLiteral("udp-peers"), line.port, line.answers, line.answersPerSecond);
    }
    if (!haveDisplay(argc, argv)) {
        std::fputs("udp-peers: no display to show its windows on (DISPLAY is not set); "
                   "start it from a desktop, or under a virtual display: xvfb-run udp-peers\n",
                   stderr);
        return 1;
    }
    nameRuntimeFolder();
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.udppeers.UdpPeers"));

    PeerWindow::setStartingSendMode(line.sendOnEnter ? PeerWindow::SendMode::OnEnter : PeerWindow::SendMode::EachEdit);
    auto *client = new Form1; // deletes itself when closed
    client->show();
    client->windowHandle()->installEventFilter(new IconOnceShown(&app));
    const int status = app.exec();
    // Windows closed last are deleted here, with their endpoints, while the
    // application still lives.
    QList<QPointer<PeerWindow>> left;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *peer = qobject_cast<PeerWindow *>(window))
            left.push_back(peer);
    }
    for (const QPointer<PeerWindow> &window : left)
        delete window.data();
    return status;
}
