#include "wrappinglabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Assistive tools read the label as static text named by what it shows.
class AccessibleWrappingLabel : public QAccessibleWidget
{
public:
    explicit AccessibleWrappingLabel(WrappingLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text which) const override
    {
        if (which == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const WrappingLabel *>(widget())->text();
        return QAccessibleWidget::text(which);
    }
};

QAccessibleInterface *accessibleWrappingLabel(const QString &, QObject *object)
{
    auto *label = qobject_cast<WrappingLabel *>(object);
    return label ? new AccessibleWrappingLabel(label) : nullptr;
}

void installAccessibleWrappingLabel()
{
    QAccessible::installFactory(accessibleWrappingLabel);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installAccessibleWrappingLabel)

WrappingLabel::WrappingLabel(const QString &text, QWidget *parent)
    : QWidget(parent), m_text(text)
{
    // As a selectable label: focus when clicked, so that Ctrl+C and Ctrl+A
    // act where the person clicked; never by Tab.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setForegroundRole(QPalette::WindowText);
    m_layout.setCacheEnabled(true);
}

void WrappingLabel::setText(const QString &text)
{
    if (text == m_text)
        return; // the status line, for one, is mostly the same text again
    m_text = text;
    m_anchor = m_cursor = 0;
    m_selecting = false;
    invalidate();
    if (QAccessible::isActive() && accessibleName().isEmpty()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void WrappingLabel::invalidate()
{
    m_layoutValid = false;
    update();
}

QString WrappingLabel::selectedText() const
{
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    return m_text.mid(from, to - from);
}

void WrappingLabel::setSelection(qsizetype start, qsizetype length)
{
    m_anchor = std::clamp<qsizetype>(start, 0, m_text.size());
    m_cursor = std::clamp<qsizetype>(start + length, m_anchor, m_text.size());
    update();
}

void WrappingLabel::selectAll()
{
    setSelection(0, m_text.size());
}

void WrappingLabel::copy() const
{
    selectionToClipboard(QClipboard::Clipboard);
}

void WrappingLabel::selectionToClipboard(int mode) const
{
    if (hasSelectedText())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Mode(mode));
}

QStringList WrappingLabel::shownLines() const
{
    QStringList lines;
    for (int i = 0; i < m_shownLineCount && i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        QStringView shown = QStringView(m_text).mid(line.textStart(), line.textLength());
        while (!shown.isEmpty() && (shown.back() == u'\n' || shown.back() == u'\r'))
            shown.chop(1);
        lines.push_back(shown.toString());
    }
    return lines;
}

QSize WrappingLabel::sizeHint() const
{
    return fontMetrics().size(0, m_text.left(1024));
}

void WrappingLabel::layOut()
{
    if (m_layoutValid)
        return;
    m_layoutValid = true;
    // A first guess at how much of the text fills the label: enough unless
    // many characters take no room (blanks at line ends, zero-width or
    // combining characters). Then more is laid out until the label is full.
    const int lines = height() / std::max(1, fontMetrics().lineSpacing()) + 2;
    qsizetype length = std::max<qsizetype>(256, qsizetype(lines) * (width() + 1));
    for (;;) {
        length = std::min(length, m_text.size());
        layOutPrefix(length);
        if (length == m_text.size() || m_shownLineCount < m_layout.lineCount())
            return;
        length *= 4;
    }
}

void WrappingLabel::layOutPrefix(qsizetype length)
{
    // The same positions as the text, with its line breaks as the layout
    // takes them: CR LF, LF and CR each end a line.
    QString shown = m_text.left(length);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] == u'\n')
            shown[i] = QChar::LineSeparator;
        else if (shown[i] == u'\r')
            shown[i] = i + 1 < m_text.size() && m_text[i + 1] == u'\n' ? QChar(0x200B) : QChar::LineSeparator;
    }
    m_laidOut = length;
    m_layout.setText(shown);
    m_layout.setFont(font());
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);

    // Lines down to the label's bottom, and one more when the text goes on:
    // it shows that the lines above are whole.
    m_shownLineCount = 0;
    qreal y = 0;
    m_layout.beginLayout();
    for (;;) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(width());
        line.setPosition(QPointF(0, y));
        if (y >= height())
            break;
        y += line.height();
        ++m_shownLineCount;
    }
    m_layout.endLayout();
}

qsizetype WrappingLabel::positionAt(const QPointF &point)
{
    layOut();
    if (point.y() < 0)
        return 0;
    // Past the bottom of a text that goes on: all the rest.
    if (point.y() >= height() && m_laidOut < m_text.size())
        return m_text.size();
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() + line.height())
            return line.xToCursor(point.x());
    }
    return m_laidOut;
}

void WrappingLabel::paintEvent(QPaintEvent *)
{
    layOut();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QList<QTextLayout::FormatRange> selections;
    if (hasSelectedText()) {
        const auto [from, to] = std::minmax(m_anchor, m_cursor);
        QTextLayout::FormatRange selection;
        selection.start = int(std::min(from, m_laidOut));
        selection.length = int(std::min(to, m_laidOut) - selection.start);
        selection.format.setBackground(palette().brush(QPalette::Highlight));
        selection.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.push_back(selection);
    }
    m_layout.draw(&painter, QPointF(0, 0), selections, rect());
}

void WrappingLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    invalidate();
}

void WrappingLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        invalidate();
    QWidget::changeEvent(event);
}

void WrappingLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_anchor = m_cursor = positionAt(event->position());
    m_selecting = true;
    update();
}

void WrappingLabel::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting)
        return QWidget::mouseMoveEvent(event);
    m_cursor = positionAt(event->position());
    update();
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selecting || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_selecting = false;
    m_cursor = positionAt(event->position());
    update();
    if (QGuiApplication::clipboard()->supportsSelection())
        selectionToClipboard(QClipboard::Selection);
}

void WrappingLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer, within what is laid out.
    const qsizetype at = std::min(positionAt(event->position()), m_laidOut);
    const QString laidOut = m_layout.text();
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, laidOut);
    words.setPosition(at);
    const qsizetype start = words.isAtBoundary() ? at : words.toPreviousBoundary();
    words.setPosition(at);
    const qsizetype end = words.toNextBoundary();
    setSelection(std::max<qsizetype>(0, start), std::max<qsizetype>(0, (end < 0 ? laidOut.size() : end) - start));
    if (QGuiApplication::clipboard()->supportsSelection())
        selectionToClipboard(QClipboard::Selection);
}

void WrappingLabel::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy && hasSelectedText())
        copy();
    else if (event == QKeySequence::SelectAll)
        selectAll();
    else
        return QWidget::keyPressEvent(event);
    event->accept();
}

void WrappingLabel::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    // What was selected when the menu opened, even if a new text replaces
    // it while the menu is open.
    const QString selected = selectedText();
    QAction *copyAction = menu.addAction(tr("&Copy"), this, [selected] {
        QGuiApplication::clipboard()->setText(selected);
    });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(!selected.isEmpty());
    QAction *all = menu.addAction(tr("Select All"), this, &WrappingLabel::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}
