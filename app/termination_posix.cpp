#include "termination.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void noteSignal(int)
{
    // errno as the interrupted code left it: write may change it.
    const int interrupted = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1); // safe in a handler
    errno = interrupted;
}

} // namespace

void quitOnTermination(QCoreApplication &app)
{
    // The handler only writes to a pipe; the event loop reads it and quits.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // A reader of the output that goes away is a failed write (EPIPE),
    // which the server reports before it ends, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
}

void useStartingConsole() { }

void openClosedStandardDescriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free number: this one, since those below it are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != descriptor && opened >= 0)
            ::close(opened);
    }
}

void nameRuntimeFolder()
{
#ifndef Q_OS_MACOS
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const passwd *user = ::getpwuid(::getuid());
    const QString name = user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::getuid());
    const QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/runtime-") + name);
    ::mkdir(folder.constData(), 0700); // fails where it is there already
    struct stat there {
    };
    if (::lstat(folder.constData(), &there) != 0 || !S_ISDIR(there.st_mode) || there.st_uid != ::getuid()
        || (there.st_mode & 0777) != 0700)
        return;
    qputenv("XDG_RUNTIME_DIR", folder);
#endif
}
