#pragma once

#include <QStyle>

class QAction;
class QLabel;
class QLineEdit;
class QString;
class QWidget;

// A failure's sign on a control, for a glance, with its report in the
// control's tooltip and in what assistive tools read; once it ends, the
// control tells what it is for again. The boxes of both windows and the
// server window's check box show their failures this way.
namespace WarningSign {

// What the control tells in its tooltip and to assistive tools.
void describe(QWidget *control, const QString &text);
// In a box: a frame of the sign's colour around the box, the same look at
// every size, style and scale, which never covers the text.
void showInBox(QLineEdit *box, bool shown);
// Beside a control whose text fills it (a check box): the sign as a label
// of its own, right of the control on its row. Placed once; its icon is
// looked up in the icon theme only when it first shows (a lookup takes
// milliseconds, and most runs never show it).
void placeBeside(QLabel *sign, const QWidget *control);
void showBeside(QLabel *sign, const QWidget *control);
// An icon at the end of a box, by its object name: made or removed; the
// action while it shows.
QAction *showTrailing(QLineEdit *box, const char *name, QStyle::StandardPixmap icon, bool shown);

} // namespace WarningSign
