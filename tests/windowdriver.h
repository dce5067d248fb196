#pragma once

// Opens the program's windows in a test and works them with keystrokes, the
// way a person does.

#include "datagramendpoint.h"
#include "udppeer.h"
#include "wrappinglabel.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QWidget>

class WindowDriver
{
public:
    // "Client" or "Server": that window, shown and made active (the
    // client's Load opens the server window as well). Open it with
    // OPEN_WINDOW, which fails the test when the window does not become active.
    explicit WindowDriver(const QString &caption);
    bool isActive() const { return m_active; }
    ~WindowDriver(); // closes the windows it opened, and only those

    QWidget *window() const { return m_window; }
    QLineEdit *box(const char *name) const;
    QLabel *label(const char *name) const;
    WrappingLabel *area(const char *name) const; // the Return area l1 or the status line Label4
    DatagramEndpoint *endpoint() const;
    QString returnText() const; // all that the Return area holds
    // The lines of the area as it paints them now, at its size.
    QStringList paintedLines(const char *name) const;
    quint16 localPort() const { return quint16(endpoint()->LocalPort()); }

    // Selects the box's text and types the new one over it.
    void retype(const char *name, const QString &text);
    // Selects the box's text and pastes the new one over it.
    void pasteOver(const char *name, const QString &text);
    void press(const char *buttonName); // focus and space, as from the keyboard
    // The box's context menu opened from the keyboard (the Menu key), and
    // the entry of that text chosen with Enter: whether it was there.
    bool chooseFromContextMenu(const char *name, const QString &entry);
    // The same for any control of the window (the Return area, l1).
    static bool chooseFromContextMenu(QWidget *control, const QString &entry);
    QMessageBox *errorBox() const; // the shown error report, if any
    // Whether the box shows a failure's sign: in the box, or as a frame
    // around it where its text leaves the sign no room.
    bool showsSign(const char *name) const;
    // Whether the box's tooltip and its description for assistive tools
    // are its own (what it is for, and its status), not a failure's report.
    bool showsOwnDescription(const char *name) const;
    // What the box's tooltip tells of a failure, before what the box is
    // for; empty where the tooltip and the description for assistive
    // tools differ, or where it holds no own description after it.
    QString failureIn(const char *name) const;
    // Whether To Ip shows the quiet mark of a name being looked up.
    bool showsLookupMark(const char *name = "Text4") const;
    // Where the sign shows in the box, whether it leaves the box's text its
    // room (true where it shows as a frame, or not at all).
    bool signLeavesTheText(const char *name) const;
    // To Port set to the port, so that edits of Send Text go there.
    void sendTo(quint16 toPort) { retype("Text3", QString::number(toPort)); }
    // Listen Port 0 (a free port), To Port given, Start Listen.
    void listen(quint16 toPort);

private:
    QWidget *m_window = nullptr;
    QList<QPointer<QWidget>> m_opened;
    bool m_active = false;
};

// A WindowDriver named `driver` for the window with this caption; the test
// ends here, failed, when the window does not become active.
#define OPEN_WINDOW(driver, caption)                                                                                             \
    WindowDriver driver(caption);                                                                                                \
    QVERIFY2(driver.isActive(), qPrintable(QStringLiteral("window %1 did not become active").arg(caption)))

// The start of most window tests: `driver` for the window of the row's
// caption (bothWindowsData), open, and `peer`, a socket on loopback for it
// to send to or hear from.
#define OPEN_WINDOW_WITH_PEER(driver, peer)                                                                                      \
    QFETCH_GLOBAL(QString, caption);                                                                                             \
    LoopbackPeer peer;                                                                                                           \
    OPEN_WINDOW(driver, caption)

// Counts the paints of a widget.
struct PaintCount : QObject {
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
    int paints = 0;
};

// The two windows' captions as a global data table (initTestCase_data).
void bothWindowsData();
