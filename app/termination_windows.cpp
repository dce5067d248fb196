#include "termination.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

#include <windows.h>

namespace {

BOOL WINAPI consoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        // This runs on a thread of the system's: the event loop quits.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return TRUE;
    default:
        return FALSE;
    }
}

bool isRedirected(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

void quitOnTermination(QCoreApplication &)
{
    ::SetConsoleCtrlHandler(consoleEvent, TRUE);
}

void useStartingConsole()
{
    // Handles given at start (a pipe, a file) stay where they lead.
    const bool output = isRedirected(STD_OUTPUT_HANDLE);
    const bool error = isRedirected(STD_ERROR_HANDLE);
    if ((output && error) || !::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!output)
        std::freopen("CONOUT$", "w", stdout);
    if (!error)
        std::freopen("CONOUT$", "w", stderr);
}

void openClosedStandardDescriptors() { }

void nameRuntimeFolder() { }
