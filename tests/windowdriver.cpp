#include "windowdriver.h"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QTimer>

#include <QHash>
#include <QToolButton>

#include <algorithm>

#include "form1.h"
#include "form2.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>

WindowDriver::WindowDriver(const QString &caption)
{
    const QWidgetList before = QApplication::topLevelWidgets();
    if (caption == QLatin1String("Client"))
        m_window = new Form1;
    else
        m_window = new Form2;
    m_window->show();
    // Listed after show(), because Form1 creates its Form2 while being shown. A "Client" driver
    // therefore records two windows, a "Server" driver one.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!before.contains(top) && !top->parentWidget())
            m_opened.push_back(top); // dialogs go with their window
    }
    m_window->activateWindow();
    m_active = QTest::qWaitForWindowActive(m_window);
}

WindowDriver::~WindowDriver()
{
    // The QPointer is null if a window has gone already, and deleting null does nothing.
    for (const QPointer<QWidget> &window : m_opened)
        delete window.data();
}

// Gives null when no line edit has this name; the methods here use the result unchecked, so the
// name must exist in the window.
QLineEdit *WindowDriver::box(const char *name) const
{
    return m_window->findChild<QLineEdit *>(QString::fromLatin1(name));
}

QLabel *WindowDriver::label(const char *name) const
{
    return m_window->findChild<QLabel *>(QString::fromLatin1(name));
}

WrappingLabel *WindowDriver::area(const char *name) const
{
    return m_window->findChild<WrappingLabel *>(QString::fromLatin1(name));
}

QString WindowDriver::returnText() const
{
    return area("l1")->text();
}

QStringList WindowDriver::paintedLines(const char *name) const
{
    // Painted as the screen would paint it, once its page is made (on the
    // page thread, where a paint only asks for a new one).
    // (The page's coming wakes the wait; the timer, where nothing comes.)
    WrappingLabel *shown = area(name);
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    wake.start(50);
    for (shown->grab(); !shown->pageShown(); shown->grab()) {
        if (waited.hasExpired(10000)) {
            qWarning("the page of %s was not made in 10 s", name);
            break;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return shown->shownLines();
}

DatagramEndpoint *WindowDriver::endpoint() const
{
    return m_window->findChild<DatagramEndpoint *>();
}

void WindowDriver::retype(const char *name, const QString &text)
{
    QLineEdit *edit = box(name);
    edit->setFocus();
    QTest::keySequence(edit, QKeySequence::SelectAll);
    // Typing an empty text would send no key and leave the old text selected, so Backspace removes
    // it. Otherwise each character is an edit of its own: "3001" passes through 3, 30 and 300.
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, text);
}

// Unlike retype, the whole text arrives as a single change. The clipboard's former content is
// lost.
void WindowDriver::pasteOver(const char *name, const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    QLineEdit *edit = box(name);
    edit->setFocus();
    QTest::keySequence(edit, QKeySequence::SelectAll);
    QTest::keySequence(edit, QKeySequence::Paste);
}

bool WindowDriver::chooseFromContextMenu(const char *name, const QString &entry)
{
    return chooseFromContextMenu(box(name), entry);
}

bool WindowDriver::chooseFromContextMenu(QWidget *control, const QString &entry)
{
    // A menu may run its own event loop until it closes: the choice is
    // made from that loop, once the menu shows.
    bool chosen = false;
    bool shown = false;
    QTimer pick;
    QObject::connect(&pick, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        pick.stop();
        shown = true;
        for (QAction *action : menu->actions()) {
            if (action->text() == entry) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                chosen = true;
                return;
            }
        }
        menu->close();
    });
    pick.start(10);
    control->setFocus();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, control->rect().center(),
                              control->mapToGlobal(control->rect().center()));
    QCoreApplication::sendEvent(control, &menuKey);
    const bool opened = QTest::qWaitFor([&] { return shown; }, 5000);
    pick.stop();
    return opened && chosen;
}

void WindowDriver::press(const char *buttonName)
{
    auto *button = m_window->findChild<QAbstractButton *>(QString::fromLatin1(buttonName));
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
}

QMessageBox *WindowDriver::errorBox() const
{
    return m_window->findChild<QMessageBox *>();
}

void WindowDriver::listen(quint16 toPort)
{
    // Both ports are typed before the press, since the click handler reads the listen port from
    // its box.
    retype("Text2", QStringLiteral("0"));
    sendTo(toPort);
    press("Command1");
}

void bothWindowsData()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("client") << QStringLiteral("Client");
    QTest::newRow("server") << QStringLiteral("Server");
}

bool WindowDriver::showsSign(const char *name) const
{
    QLineEdit *shown = box(name);
    for (const QAction *action : shown->actions()) {
        if (action->isVisible() && !action->icon().isNull() && action->objectName() != QLatin1String("lookupMark"))
            return true;
    }
    return shown->property("warningFrame").toBool();
}

bool WindowDriver::showsLookupMark(const char *name) const
{
    for (const QAction *action : box(name)->actions()) {
        if (action->isVisible() && !action->icon().isNull() && action->objectName() == QLatin1String("lookupMark"))
            return true;
    }
    return false;
}

bool WindowDriver::signLeavesTheText(const char *name) const
{
    QLineEdit *shown = box(name);
    const int textEnd
        = shown->contentsRect().left() + shown->textMargins().left() + shown->fontMetrics().horizontalAdvance(shown->text());
    for (const QToolButton *button : shown->findChildren<QToolButton *>()) {
        if (button->isVisible() && button->geometry().left() < textEnd)
            return false;
    }
    return true;
}

namespace {

// How each box's own description begins.
const QHash<QByteArray, QStringList> &openings()
{
    static const QHash<QByteArray, QStringList> openings {
        {"Text1", {QStringLiteral("Every edit sends the whole line"), QStringLiteral("Enter sends the whole line")}},
        {"Text3", {QStringLiteral("The port to send to")}},
        {"Text4", {QStringLiteral("The address to send to"), QStringLiteral("Looking up ")}},
    };
    return openings;
}

} // namespace

QString WindowDriver::failureIn(const char *name) const
{
    const QLineEdit *shown = box(name);
    const QString text = shown->toolTip();
    if (text != shown->accessibleDescription())
        return {};
    qsizetype own = -1;
    for (const QString &start : openings().value(name)) {
        const qsizetype at = text.indexOf(u'\n' + start);
        if (at >= 0 && (own < 0 || at < own))
            own = at;
    }
    return own < 0 ? QString() : text.left(own);
}

bool WindowDriver::showsOwnDescription(const char *name) const
{
    const QLineEdit *shown = box(name);
    const QString text = shown->toolTip();
    if (text != shown->accessibleDescription() || showsSign(name))
        return false;
    const QStringList starts = openings().value(name);
    return std::any_of(starts.begin(), starts.end(), [&](const QString &start) { return text.startsWith(start); });
}
