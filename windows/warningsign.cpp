#include "warningsign.h"

#include <QCursor>
#include <QToolTip>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QString>

void WarningSign::describe(QWidget *control, const QString &text)
{
    if (control->toolTip() == text && control->accessibleDescription() == text)
        return;
    // A tooltip that shows what the control said shows what it says now
    // (a lookup that ended, new counts, a sign that came or went), where
    // the pointer rests.
    const bool shown = QToolTip::isVisible() && QToolTip::text() == control->toolTip() && !control->toolTip().isEmpty();
    control->setToolTip(text);
    control->setAccessibleDescription(text);
    if (shown)
        QToolTip::showText(QCursor::pos(), text, control);
}

void WarningSign::showInBox(QLineEdit *box, bool shown)
{
    // One look wherever it shows, whatever the box holds, the style and the
    // scale: a frame of the warning's colour around the box, which never
    // covers its text (an icon would, in a box that its text fills).
    if (box->property("warningFrame").toBool() != shown) {
        box->setProperty("warningFrame", shown);
        box->setStyleSheet(shown ? QStringLiteral("QLineEdit { border: 2px solid #d97a00; border-radius: 2px; }") : QString());
    }
}

void WarningSign::placeBeside(QLabel *sign, const QWidget *control)
{
    const int size = control->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, control);
    sign->setGeometry(control->geometry().right() + 4, control->geometry().center().y() - size / 2, size, size);
}

void WarningSign::showBeside(QLabel *sign, const QWidget *control)
{
    if (sign->pixmap().isNull()) {
        const int size = control->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, control);
        sign->setPixmap(control->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    }
    sign->show();
}

QAction *WarningSign::showTrailing(QLineEdit *box, const char *name, QStyle::StandardPixmap icon, bool shown)
{
    QAction *action = box->findChild<QAction *>(QLatin1String(name));
    if (shown && !action) {
        action = box->addAction(box->style()->standardIcon(icon), QLineEdit::TrailingPosition);
        action->setObjectName(QLatin1String(name));
    } else if (!shown && action) {
        box->removeAction(action);
        delete action;
        action = nullptr;
    }
    return action;
}
