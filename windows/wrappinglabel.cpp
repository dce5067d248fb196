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
#include <cstring>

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

// Whether two texts are the same, at the speed of memcmp: a new datagram of
// 64 KB is mostly compared with one of the same size.
bool sameText(const QString &a, const QString &b)
{
    return a.size() == b.size()
        && (a.isSharedWith(b) || std::memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0);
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
    if (sameText(text, m_text))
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
        const bool last = i == m_shownLineCount - 1;
        qsizetype start = m_layout.lineAt(i).textStart();
        qsizetype length = m_layout.lineAt(i).textLength();
        if (last && m_elided) {
            const QTextLine shortened = lastShownLine();
            start += shortened.textStart();
            length = shortened.textLength();
        }
        const qsizetype from = toText(start);
        QStringView shown = QStringView(m_text).mid(from, toText(start + length) - from);
        while (!shown.isEmpty() && (shown.back() == u'\n' || shown.back() == u'\r'))
            shown.chop(1);
        lines.push_back(shown.toString());
        if (last && m_elided)
            lines.back() += QChar(0x2026);
    }
    return lines;
}

qsizetype WrappingLabel::toText(qsizetype shown) const
{
    qsizetype text = shown;
    for (const Cut &cut : m_cuts) {
        if (cut.at > shown)
            break;
        text += cut.skipped;
    }
    return text;
}

qsizetype WrappingLabel::toShown(qsizetype text) const
{
    qsizetype skippedBefore = 0;
    for (const Cut &cut : m_cuts) {
        const qsizetype cutInText = cut.at + skippedBefore; // where the left-out units start
        if (text <= cutInText)
            break;
        if (text < cutInText + cut.skipped)
            return cut.at;
        skippedBefore += cut.skipped;
    }
    return text - skippedBefore;
}

QTextLine WrappingLabel::lastShownLine() const
{
    return m_elided ? m_lastLine.lineAt(0) : m_layout.lineAt(m_shownLineCount - 1);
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
    // A first guess at how much of the text fills the label, from how wide
    // its first characters are: enough unless later ones take less room
    // (narrower letters, blanks at line ends, zero-width or combining
    // characters). Then more is laid out until the label is full.
    const QFontMetrics metrics = fontMetrics();
    const int lines = height() / std::max(1, metrics.lineSpacing()) + 2;
    const QString sample = m_text.left(64);
    const int sampleWidth = std::max(1, metrics.horizontalAdvance(sample));
    const qsizetype perLine = qsizetype(width()) * std::max<qsizetype>(1, sample.size()) * 9 / (8 * sampleWidth) + 8;
    qsizetype length = std::max<qsizetype>(256, lines * perLine);
    const qsizetype most = std::min(m_text.size(), MaxLaidOutUnits);
    for (;;) {
        length = std::min(length, most);
        layOutPrefix(length);
        if (length == most || m_shownLineCount < m_layout.lineCount())
            break;
        // Too short: as much more as the lines it made say is needed, at
        // least twice as much where they say little.
        const qsizetype made = m_layout.lineCount();
        length = made * 4 > lines ? length * lines * 9 / (8 * made) + 256 : length * 4;
    }

    // The last whole line ends in "…" when more of the text follows: laid
    // out again, narrower by the "…".
    m_elided = m_shownLineCount > 0 && (m_layout.lineCount() > m_shownLineCount || m_laidOut < m_text.size());
    if (m_elided) {
        const QTextLine last = m_layout.lineAt(m_shownLineCount - 1);
        m_lastLine.setText(m_layout.text().mid(last.textStart(), last.textLength()));
        m_lastLine.setFont(font());
        m_lastLine.setTextOption(m_layout.textOption());
        m_lastLine.beginLayout();
        QTextLine shortened = m_lastLine.createLine();
        shortened.setLeadingIncluded(true);
        shortened.setLineWidth(std::max(1, width() - metrics.horizontalAdvance(QChar(0x2026))));
        shortened.setPosition(last.position());
        m_lastLine.endLayout();
    }
}

void WrappingLabel::layOutPrefix(qsizetype length)
{
    // The layout's text: the start of the text, with a cluster longer than
    // MaxShownClusterUnits cut short (shaping one costs more than linear
    // time), and the line breaks as the layout takes them: CR LF, LF and CR
    // each end a line.
    const QStringView prefix = QStringView(m_text).left(length);
    QString shown;
    shown.reserve(prefix.size());
    m_cuts.clear();
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, prefix.data(), prefix.size());
    qsizetype keptFrom = 0; // the start of what is copied next
    for (qsizetype start = 0; start < prefix.size();) {
        qsizetype end = clusters.toNextBoundary();
        if (end < 0)
            end = prefix.size();
        if (end - start > MaxShownClusterUnits) {
            qsizetype kept = MaxShownClusterUnits;
            if (prefix[start + kept - 1].isHighSurrogate())
                --kept;
            shown.append(prefix.mid(keptFrom, start + kept - keptFrom));
            m_cuts.push_back({shown.size(), end - start - kept});
            keptFrom = end;
        }
        start = end;
    }
    shown.append(prefix.mid(keptFrom));
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] == u'\n') {
            shown[i] = QChar::LineSeparator;
        } else if (shown[i] == u'\r') {
            const qsizetype next = toText(i) + 1; // in the text, which may go on past the prefix
            shown[i] = next < m_text.size() && m_text[next] == u'\n' ? QChar(0x200B) : QChar::LineSeparator;
        }
    }
    m_laidOut = length;
    m_layout.setText(shown);
    m_layout.setFont(font());
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);

    // Whole lines down to the label's bottom (at least one), and one more
    // where the text goes on: it tells that more follows.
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
        y += line.height();
        if (y > height() && m_shownLineCount > 0)
            break;
        ++m_shownLineCount;
    }
    m_layout.endLayout();
}

qsizetype WrappingLabel::positionAt(const QPointF &point)
{
    // Never between the CR and the LF of a line break: before both.
    const qsizetype at = cursorAt(point);
    return at > 0 && at < m_text.size() && m_text[at - 1] == u'\r' && m_text[at] == u'\n' ? at - 1 : at;
}

qsizetype WrappingLabel::cursorAt(const QPointF &point)
{
    layOut();
    if (point.y() < 0 || m_shownLineCount == 0)
        return 0;
    for (int i = 0; i < m_shownLineCount; ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() >= line.y() + line.height())
            continue;
        if (i == m_shownLineCount - 1 && m_elided)
            return toText(line.textStart() + lastShownLine().xToCursor(point.x()));
        return toText(line.xToCursor(point.x()));
    }
    // Below the shown lines: all the rest.
    return m_elided ? m_text.size() : toText(m_layout.text().size());
}

QList<QTextLayout::FormatRange> WrappingLabel::selectionIn(qsizetype shownStart) const
{
    // The selection in a layout whose text starts at shownStart of m_layout's.
    if (!hasSelectedText())
        return {};
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    const qsizetype start = std::max<qsizetype>(0, toShown(std::min(from, m_laidOut)) - shownStart);
    const qsizetype end = std::max<qsizetype>(start, toShown(std::min(to, m_laidOut)) - shownStart);
    QTextLayout::FormatRange selection;
    selection.start = int(start);
    selection.length = int(end - start);
    selection.format.setBackground(palette().brush(QPalette::Highlight));
    selection.format.setForeground(palette().brush(QPalette::HighlightedText));
    return {selection};
}

void WrappingLabel::paintEvent(QPaintEvent *)
{
    layOut();
    if (m_shownLineCount == 0)
        return;
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    // The whole lines; where "…" follows, the last of them narrower.
    const int drawnWhole = m_elided ? m_shownLineCount - 1 : m_shownLineCount;
    if (drawnWhole > 0) {
        const QTextLine lastWhole = m_layout.lineAt(drawnWhole - 1);
        const QRectF whole(0, 0, width(), lastWhole.y() + lastWhole.height());
        painter.save();
        painter.setClipRect(whole);
        m_layout.draw(&painter, QPointF(0, 0), selectionIn(0), whole);
        painter.restore();
    }
    if (m_elided) {
        const qsizetype start = m_layout.lineAt(m_shownLineCount - 1).textStart();
        m_lastLine.draw(&painter, QPointF(0, 0), selectionIn(start));
        const QTextLine shortened = lastShownLine();
        painter.drawText(QPointF(shortened.naturalTextWidth(), shortened.y() + shortened.ascent()), QString(QChar(0x2026)));
    }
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
    const QString laidOut = m_layout.text();
    const qsizetype at = std::min(toShown(std::min(positionAt(event->position()), m_laidOut)), laidOut.size());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, laidOut);
    words.setPosition(at);
    const qsizetype start = std::max<qsizetype>(0, words.isAtBoundary() ? at : words.toPreviousBoundary());
    words.setPosition(at);
    qsizetype end = words.toNextBoundary();
    if (end < 0)
        end = laidOut.size();
    setSelection(toText(start), toText(end) - toText(start));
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
