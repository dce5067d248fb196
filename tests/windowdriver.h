#pragma once

// Opens the program's windows in a test and works them with keystrokes, the
// way a person does.

#include "datagramendpoint.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

class WindowDriver
{
public:
    // "Client" or "Server": that window alone, shown and active.
    explicit WindowDriver(const QString &caption);
    ~WindowDriver(); // closes every window the test opened

    QWidget *window() const { return m_window; }
    QLineEdit *box(const char *name) const;
    QLabel *label(const char *name) const;
    DatagramEndpoint *endpoint() const;
    quint16 localPort() const { return quint16(endpoint()->LocalPort()); }

    // Selects the box's text and types the new one over it.
    void retype(const char *name, const QString &text);
    void press(const char *buttonName);     // focus and space, as from the keyboard
    QMessageBox *errorBox() const;          // the shown error report, if any
    // Listen Port 0 (a free port), To Port given, Start Listen.
    void listen(quint16 toPort);

private:
    QWidget *m_window = nullptr;
};

// Lines the label's text takes at its width.
int shownLines(const QLabel *label);
