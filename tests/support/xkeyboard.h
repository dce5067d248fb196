#pragma once

// The real program's windows on an X display, worked from the keyboard
// through xdotool, as a person at the keyboard works them.

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

// Runs xdotool with the arguments; what it printed.
QString xdotool(const QStringList &arguments);

// The ids of the shown windows with this caption.
QStringList windowsNamed(const QString &caption);

// Kills the program if it still runs, and waits up to `ms` for its windows
// (Client, Server) to go from the display, which drops a killed program's
// windows on its own time; false if they are still there.
bool endProgram(QProcess &program, int ms);

// Where the window is on the display (its frame's inside), as xdotool
// reads it; empty if it cannot.
QRect geometryOf(const QString &window);
// A place on the display as the tests' messages write it: "x,y wxh".
QString placeText(const QRect &place);

// The window that has the keyboard's focus now, as windowsNamed gives ids.
QString focusedWindow();

// The UDP ports that a process holds, from its open files and the kernel's
// socket tables.
QList<quint16> udpPortsOf(qint64 pid);

// Waits up to `ms` for the process to hold a UDP port that `before` does not
// hold; that port, or 0.
quint16 newUdpPort(qint64 pid, const QList<quint16> &before, int ms = 10000);

// The processes whose command line holds `name` (a program under Wine is a
// process of its own, started by the wine launcher).
QList<qint64> processesRunning(const QString &name);

// Pixel rows of the window that hold text: rows with pixels darker than
// the window's background (from ImageMagick's import).
int inkRows(const QString &window);

// Keys and typed text for one window.
class Keyboard
{
public:
    explicit Keyboard(const QString &caption); // waits up to 20 s for the window
    bool found() const { return !m_window.isEmpty(); }
    const QString &id() const { return m_window; }
    // Moves the keyboard's focus to the window, and waits until it is there;
    // false when it did not come within 5 s.
    bool focus();
    // A click on the window's empty corner, as a person brings a window to
    // the front where the window manager does not move the keyboard's focus
    // on request (Wine's windows).
    void clickToFocus();
    void key(const QString &keys, int delayMs = 30); // one or more, with blanks between
    void type(const QString &text, int delayMs = 30);
    // Tab to the next box and type over its text.
    void tabAndRetype(const QString &text);

private:
    QString m_window;
};
