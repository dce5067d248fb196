// udp-peers-server: the server without a window as a console program of its
// own, which needs neither a display nor Qt's GUI libraries.

#include "commandline.h"
#include "headlessserver.h"
#include "termination.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    openClosedStandardDescriptors(); // before anything opens one
    QCoreApplication::setApplicationName(QStringLiteral("udp-peers-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UDP_PEERS_VERSION));
    const CommandLine line = CommandLine::read(CommandLine::Program::Server, argc, argv);
    if (line.run == CommandLine::Run::Exit) {
        std::fputs(line.text.toLocal8Bit().constData(), line.toError ? stderr : stdout);
        return line.status;
    }
    return runHeadlessServer(argc, argv, QStringLiteral("udp-peers-server"), line.port, line.answers, line.answersPerSecond);
}
