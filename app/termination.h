#pragma once

// What the programs need of the system at their start: an end at the
// user's signal, a console to write to, the standard descriptors, and a
// runtime folder.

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

// Where the session names no runtime folder (XDG_RUNTIME_DIR: a container,
// su, a service), names the one that Qt would make, /tmp/runtime-<user>,
// made private to the user where it is missing, so that Qt does not warn
// of it at every start. Left unnamed where that folder is not the user's
// alone (Qt then says so). Elsewhere than Linux and the BSDs, nothing.
void nameRuntimeFolder();
