#include "form1.h"
#include "headlessserver.h"
#include "termination.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QPointer>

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
        if (std::strcmp(argv[i], "-platform") == 0)
            return true;
    }
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return true;
#endif
}

struct CommandLine {
    bool server = false;  // --server: the server without a window
    QString port;         // --port, for it
    bool answers = true;  // unless --no-answers
};

// --help and --version print and end the program, before any window or
// display is needed; --server and its options choose the server without a
// window. Everything else on the command line is left to Qt, as before
// (-platform, -style, ...).
CommandLine readCommandLine(int &argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Two windows, Client and Server, that exchange UDP datagrams: every edit of\n"
        "Send Text goes out as one datagram to To Ip and To Port, and every datagram\n"
        "that arrives on Listen Port shows in the Return area. See udp-peers(1).\n"
        "With --server, no window: what the Server window does, with Auto Return\n"
        "Time String ticked, and a line on the standard output for each arrival."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions); // Qt's -platform and the like
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Runs the server without a window or a display, until Ctrl+C."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The port the server listens on (0: a free one; default: 3001)."),
                                  QStringLiteral("port"), QStringLiteral("3001"));
    const QCommandLineOption noAnswers(QStringLiteral("no-answers"),
                                       QStringLiteral("The server shows what arrives and answers nothing."));
    parser.addOptions({server, port, noAnswers});
    parser.parse(arguments); // other options are Qt's, or ignored
    CommandLine line;
    line.server = parser.isSet(server);
    line.port = parser.value(port);
    line.answers = !parser.isSet(noAnswers);
    const bool asked = parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(version);
    if (!asked)
        return line;
    useStartingConsole();
    QCoreApplication core(argc, argv); // names the program in the usage line
    if (parser.isSet(version))
        parser.showVersion();
    parser.showHelp(0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("udp-peers"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UDP_PEERS_VERSION));
    const CommandLine line = readCommandLine(argc, argv);
    if (line.server) {
        useStartingConsole();
        return runHeadlessServer(argc, argv, line.port, line.answers);
    }
    if (!haveDisplay(argc, argv)) {
        std::fputs("udp-peers: no display to show its windows on (DISPLAY is not set); "
                   "start it from a desktop, or under a virtual display: xvfb-run udp-peers\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("io.github.udppeers.UdpPeers"));
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/udp-peers-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon); // both windows'


    auto *client = new Form1; // deletes itself when closed
    client->show();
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
