#pragma once

// What the server without a window needs of the system: an end at the
// user's signal, and a console to write to.

class QCoreApplication;

// Ends the application's event loop, with status 0, at SIGINT, SIGTERM or
// SIGHUP (the terminal closed); on Windows at the console's Ctrl+C,
// Ctrl+Break or close. SIGPIPE is ignored: a write to a reader that went
// away fails instead.
void quitOnTermination(QCoreApplication &app);

// Opens /dev/null on the standard descriptors (0, 1, 2) that the program
// was started without, so that nothing else the program opens takes their
// numbers and gets its lines. Elsewhere than POSIX, nothing.
void openClosedStandardDescriptors();

// On Windows the program has no console of its own: its standard output and
// error go to the console it was started from, where they are not
// redirected. Elsewhere they are there already.
void useStartingConsole();
