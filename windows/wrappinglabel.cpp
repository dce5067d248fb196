#include "wrappinglabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QWheelEvent>

#include <algorithm>

namespace {

// Assistive tools read the label as static text named by what it shows.
class AccessibleWrappingLabel : public QAccessibleWidget
{
public:
    explicit AccessibleWrappingLabel(WrappingLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    { }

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

double slowLayoutFromMs = WrappingLabel::SlowLayoutMs;
bool pagesAside = true;

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installAccessibleWrappingLabel)

void WrappingLabel::setSlowLayoutFromMs(double ms)
{
    slowLayoutFromMs = ms;
}

void WrappingLabel::setPagesAside(bool aside)
{
    pagesAside = aside;
}

WrappingLabel::WrappingLabel(const QString &text, QWidget *parent)
    : QWidget(parent),
      m_text(text),
      m_fontDescription(font().toString())
{
    // As a selectable label: focus when clicked, so that Ctrl+C and Ctrl+A
    // act where the person clicked; never by Tab.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    // It paints all of itself, its background colour around its page: the
    // window's background is not painted under it first (at 3840x2160 that
    // fill was a fifth of what a new page cost to paint).
    setAttribute(Qt::WA_OpaquePaintEvent);
    setForegroundRole(QPalette::WindowText);
    m_dragTimer.setInterval(50);
    connect(&m_dragTimer, &QTimer::timeout, this, &WrappingLabel::dragScroll);
    m_reflowTimer.setSingleShot(true);
    // The layout in a turn of its own, before the paint that draws it: a
    // key that comes between them waits for half as long.
    connect(&m_reflowTimer, &QTimer::timeout, this, [this] {
        reflow();
        if (!pagesAside)
            layOut();
    });
}

WrappingLabel::~WrappingLabel() = default;

void WrappingLabel::setScrollable(bool scrollable)
{
    m_scrollable = scrollable;
    if (scrollable && !m_bar) {
        m_bar = new QScrollBar(Qt::Vertical, this);
        m_bar->setObjectName(QStringLiteral("scrollBar"));
        m_bar->setFocusPolicy(Qt::NoFocus);
        m_bar->hide();
        connect(m_bar, &QScrollBar::actionTriggered, this, &WrappingLabel::barActed);
    }
    m_top = 0;
    m_jumpTo = -1;
    m_jumpToEnd = false;
    invalidate();
}

bool WrappingLabel::keepsBarRoom() const
{
    return m_bar && width() >= BarRoomKeptFrom * m_bar->sizeHint().width();
}

int WrappingLabel::textWidth() const
{
    return m_bar && (m_bar->isVisibleTo(this) || keepsBarRoom()) ? std::max(1, width() - m_bar->sizeHint().width()) : width();
}

void WrappingLabel::setText(const QString &text)
{
    if (text == m_text)
        return; // the status line, for one, is mostly the same text again
    m_text = text;
    m_anchor = m_cursor = 0;
    m_selecting = false;
    m_dragTimer.stop();
    m_top = 0; // a new text shows from its start
    m_jumpTo = -1;
    m_jumpToEnd = false;
    invalidate(true);
    if (QAccessible::isActive() && accessibleName().isEmpty()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void WrappingLabel::invalidate(bool newText)
{
    m_layoutValid = false;
    ++m_layoutGeneration;
    updateText();
    if (pagesAside)
        askForPage(newText);
}

// The text's part of the label. The bar, a child painted over it, paints
// itself when it changes; in a tall area under a flood, painting it again
// with every page would cost as much as the page.
void WrappingLabel::updateText()
{
    if (m_bar && m_bar->isVisibleTo(this))
        update(QRegion(rect()) - m_bar->geometry());
    else
        update();
}

WrappingLabel::PageKey WrappingLabel::pageKey() const
{
    const QPalette &colours = palette();
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    return {
        m_layoutGeneration,
        {colours.color(foregroundRole()), colours.color(QPalette::Highlight), colours.color(QPalette::HighlightedText), from, to},
        colours.color(backgroundRole()),
        devicePixelRatioF()};
}

void WrappingLabel::askForPage(bool newText)
{
    const PageKey key = pageKey();
    if (m_asked == key)
        return;
    if (!m_maker)
        m_maker = std::make_unique<PageMaker::Client>(this);
    m_asked = key;
    m_maker->ask({key.layoutGeneration, newText, pageInput(), m_fontDescription, key.look, key.background, key.pixelRatio});
}

void WrappingLabel::pageMade()
{
    std::optional<PageMaker::Page> page = m_maker->take();
    if (!page)
        return;
    if (m_shown)
        m_maker->giveBack(std::move(m_shown->image));
    m_shown = ShownPage {{page->layoutGeneration, page->look, page->background, page->image.devicePixelRatio()},
                         std::move(page->image),
                         std::move(page->lines)};
    if (page->layoutMs > 0)
        m_layoutMs = page->layoutMs;
    // Where it is of the text and place as they are, the bar and the top
    // (which a jump settles) are as it found them.
    if (page->layoutGeneration == m_layoutGeneration)
        apply(page->outcome);
    updateText();
}

bool WrappingLabel::pageShown() const
{
    if (!pagesAside)
        return m_layoutValid;
    return m_shown && m_shown->key == pageKey();
}

bool WrappingLabel::event(QEvent *event)
{
    if (event->type() == PageMaker::readyEvent()) {
        pageMade();
        return true;
    }
    return QWidget::event(event);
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
    updateText();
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
    if (!pagesAside)
        return m_page.shownLines();
    return m_shown ? m_shown->lines : QStringList();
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
    m_reflowTimer.stop();
    QElapsedTimer took;
    took.start();
    apply(layOutLabelPage(m_page, pageInput()));
    m_layoutMs = took.nsecsElapsed() / 1e6;
}

LabelPageInput WrappingLabel::pageInput() const
{
    LabelPageInput input;
    input.text = m_text;
    input.font = font();
    input.width = width();
    input.height = height();
    input.scrollable = m_scrollable;
    input.top = m_top;
    input.jumpTo = m_jumpTo;
    input.jumpToEnd = m_jumpToEnd;
    if (m_bar) {
        input.barVisible = m_bar->isVisibleTo(this);
        input.barWidth = m_bar->sizeHint().width();
        input.keepsBarRoom = keepsBarRoom();
    }
    return input;
}

void WrappingLabel::apply(const LabelPageOutcome &outcome)
{
    if (!m_scrollable)
        return;
    if (outcome.barVisible) {
        const int barWidth = m_bar->sizeHint().width();
        m_bar->setGeometry(width() - barWidth, 0, barWidth, height());
        m_bar->show();
    } else {
        m_bar->hide();
    }
    m_top = outcome.top;
    m_jumpTo = -1;
    m_jumpToEnd = false;
    const QSignalBlocker quiet(m_bar);
    m_bar->setRange(0, outcome.barMaximum);
    m_bar->setPageStep(outcome.barPageStep);
    m_bar->setSingleStep(outcome.barSingleStep);
    if (!m_bar->isSliderDown())
        m_bar->setValue(outcome.barValue);
}

void WrappingLabel::scrollTo(qsizetype top)
{
    // Past the top that shows the end, the layout goes back to it.
    top = std::clamp<qsizetype>(top, 0, m_text.size());
    if (top == m_top && m_jumpTo < 0 && !m_jumpToEnd)
        return;
    m_top = top;
    m_jumpTo = -1;
    m_jumpToEnd = false;
    invalidate();
}

void WrappingLabel::scrollToEnd()
{
    m_jumpTo = -1;
    m_jumpToEnd = true;
    invalidate();
}

void WrappingLabel::scrollLines(int lines)
{
    if (!m_scrollable || lines == 0)
        return;
    layOut();
    // The lines laid out from the top on, which reach one past the bottom.
    const int laidOutLines = std::max(0, m_page.linesFromTop() - 1);
    const auto lineStart = [&](int i) { return m_page.toText(m_page.shownLine(i).textStart()); };
    const auto perLine = [&] { return std::max<qsizetype>(1, (lineStart(laidOutLines) - m_top) / laidOutLines); };
    if (lines > laidOutLines && laidOutLines > 0) {
        // Farther than what is laid out: as far in the text as that many
        // lines of the shown ones' length take.
        scrollToPosition(std::min(m_text.size(), m_top + lines * perLine()));
    } else if (lines > 0 && laidOutLines > 0) {
        scrollTo(lineStart(lines));
    } else if (lines > 0) {
        // One line took all that a layout holds (a cluster of thousands
        // of marks): on past it.
        scrollToPosition(m_page.laidOutEnd());
    } else if (-lines > std::max(laidOutLines, 1) * 4 && laidOutLines > 0) {
        // Far up: as far back in the text as that many lines take.
        scrollToPosition(std::max<qsizetype>(0, m_top + lines * perLine()));
    } else {
        // Up a paragraph at a time (a line may be one) until enough lines.
        qsizetype top = m_top;
        for (int left = -lines; left > 0 && top > 0;) {
            const QList<TextPage::Line> above = m_page.linesIn(m_page.startOfLinesBefore(top), top);
            const qsizetype taken = std::min<qsizetype>(left, above.size());
            top = above[above.size() - taken].start;
            left -= int(taken);
        }
        scrollTo(top);
    }
}

void WrappingLabel::scrollToPosition(qsizetype position)
{
    // The line that holds the position at the top, found as it is laid out.
    m_jumpTo = std::clamp<qsizetype>(position, 0, m_text.size());
    m_jumpToEnd = false;
    invalidate();
}

void WrappingLabel::barActed(int action)
{
    layOut();
    const int page = std::max(1, m_page.shownLineCount() - 1);
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        scrollLines(1);
        break;
    case QAbstractSlider::SliderSingleStepSub:
        scrollLines(-1);
        break;
    case QAbstractSlider::SliderPageStepAdd:
        scrollLines(page);
        break;
    case QAbstractSlider::SliderPageStepSub:
        scrollLines(-page);
        break;
    case QAbstractSlider::SliderToMinimum:
        scrollTo(0);
        break;
    case QAbstractSlider::SliderToMaximum:
        scrollToEnd();
        break;
    case QAbstractSlider::SliderMove: {
        const int at = m_bar->sliderPosition();
        if (at >= m_bar->maximum())
            scrollToEnd();
        else
            scrollToPosition(at);
        break;
    }
    default:
        break;
    }
    // The bar shows where the text is, not where the action left it.
    if (action != QAbstractSlider::SliderMove) {
        layOut();
        m_bar->setSliderPosition(m_bar->value());
    }
}

void WrappingLabel::dragScroll()
{
    // A drag past the top or the bottom scrolls a line at a time, and the
    // selection follows.
    const int direction = m_dragAt.y() < 0 ? -1 : m_dragAt.y() >= height() ? 1 : 0;
    if (!m_selecting || direction == 0) {
        m_dragTimer.stop();
        return;
    }
    // Farther past the edge, faster: a line a tick, and one more for every
    // 4 pixels beyond the edge.
    const qreal beyond = direction < 0 ? -m_dragAt.y() : m_dragAt.y() - height();
    scrollLines(direction * (1 + int(beyond / 4)));
    layOut();
    const QPointF inside(m_dragAt.x(), direction < 0 ? 0.0 : std::max(0.0, qreal(height()) - 1));
    m_cursor = positionAt(inside);
    updateText();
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
    return m_page.positionAt(point);
}

void WrappingLabel::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QColor background = palette().color(backgroundRole());
    if (pagesAside) {
        // The last page made (none before the first is made), and a new
        // one asked for where the selection or the colours changed since;
        // the background around it.
        askForPage();
        QRegion around(event->rect());
        if (m_shown) {
            painter.drawImage(QPointF(0, 0), m_shown->image);
            around -= QRect(QPoint(0, 0), m_shown->image.deviceIndependentSize().toSize());
        }
        for (const QRect &part : around)
            painter.fillRect(part, background);
    } else {
        painter.fillRect(event->rect(), background);
        layOut();
        paintLabelPage(painter, m_page, pageKey().look, width());
    }
    paintFocusFrame(painter);
}

void WrappingLabel::paintFocusFrame(QPainter &painter) const
{
    if (!m_scrollable || !hasFocus())
        return;
    // Where the keys go, for a person who reached the area by keyboard:
    // a thin frame in the highlight colour.
    painter.setPen(palette().color(QPalette::Highlight));
    painter.drawRect(QRect(0, 0, textWidth(), height()).adjusted(0, 0, -1, -1));
}

void WrappingLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Where a layout is slow (a large label full of hard text), a drag of
    // the window's edge does not lay out again at each of its steps: the
    // lines stay as they were while it goes on, and keys and arrivals are
    // not held up. They break anew once it pauses (ReflowPauseMs, or two
    // layouts' time where that is longer).
    const bool laidOut = pagesAside && m_shown ? m_shown->key.layoutGeneration == m_layoutGeneration : m_layoutValid;
    if (laidOut && m_layoutMs >= slowLayoutFromMs) {
        if (m_bar && m_bar->isVisibleTo(this))
            m_bar->setGeometry(width() - m_bar->width(), 0, m_bar->width(), height());
        m_reflowTimer.start(std::max(ReflowPauseMs, int(2 * m_layoutMs)));
        return;
    }
    reflow();
}

void WrappingLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_fontDescription = font().toString();
        reflow();
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        updateText();
    QWidget::changeEvent(event);
}

void WrappingLabel::reflow()
{
    // Lines break elsewhere now: the top line is the one that holds the
    // text that was at the top.
    invalidate();
    if (m_scrollable && m_top > 0 && m_jumpTo < 0 && !m_jumpToEnd)
        scrollToPosition(m_top);
}

void WrappingLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_anchor = m_cursor = positionAt(event->position());
    m_selecting = true;
    updateText();
}

void WrappingLabel::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting)
        return QWidget::mouseMoveEvent(event);
    m_cursor = positionAt(event->position());
    m_dragAt = event->position();
    if (m_scrollable && (m_dragAt.y() < 0 || m_dragAt.y() >= height())) {
        if (!m_dragTimer.isActive()) {
            dragScroll();
            m_dragTimer.start();
        }
    }
    updateText();
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selecting || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_selecting = false;
    m_dragTimer.stop();
    m_cursor = positionAt(event->position());
    updateText();
    if (QGuiApplication::clipboard()->supportsSelection())
        selectionToClipboard(QClipboard::Selection);
}

void WrappingLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // The word under the pointer, within what is laid out.
    const QString laidOut = m_page.layout().text();
    const qsizetype at = std::min(m_page.toShown(std::min(positionAt(event->position()), m_page.laidOutEnd())), laidOut.size());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, laidOut);
    words.setPosition(at);
    const qsizetype start = std::max<qsizetype>(0, words.isAtBoundary() ? at : words.toPreviousBoundary());
    words.setPosition(at);
    qsizetype end = words.toNextBoundary();
    if (end < 0)
        end = laidOut.size();
    setSelection(m_page.toText(start), m_page.toText(end) - m_page.toText(start));
    if (QGuiApplication::clipboard()->supportsSelection())
        selectionToClipboard(QClipboard::Selection);
}

void WrappingLabel::keyPressEvent(QKeyEvent *event)
{
    // A page of lines, as the page laid out here has them.
    const auto page = [this] {
        layOut();
        return std::max(1, m_page.shownLineCount() - 1);
    };
    if (event == QKeySequence::Copy && hasSelectedText())
        copy();
    else if (event == QKeySequence::SelectAll)
        selectAll();
    else if (m_scrollable && event->key() == Qt::Key_PageDown && event->modifiers() == Qt::NoModifier)
        scrollLines(page());
    else if (m_scrollable && event->key() == Qt::Key_PageUp && event->modifiers() == Qt::NoModifier)
        scrollLines(-page());
    else if (m_scrollable && event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier)
        scrollLines(1);
    else if (m_scrollable && event->key() == Qt::Key_Up && event->modifiers() == Qt::NoModifier)
        scrollLines(-1);
    else if (m_scrollable && event == QKeySequence::MoveToStartOfDocument)
        scrollTo(0);
    else if (m_scrollable && event == QKeySequence::MoveToEndOfDocument)
        scrollToEnd();
    else
        return QWidget::keyPressEvent(event);
    event->accept();
}

void WrappingLabel::wheelEvent(QWheelEvent *event)
{
    if (!m_scrollable || !m_bar->isVisibleTo(this))
        return QWidget::wheelEvent(event);
    // A notch (120) is QApplication's wheel lines; finer wheels add up.
    m_wheel += event->angleDelta().y();
    const int notches = m_wheel / 120;
    m_wheel -= notches * 120;
    scrollLines(-notches * QApplication::wheelScrollLines());
    event->accept();
}

void WrappingLabel::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    // What was selected when the menu opened, even if a new text replaces
    // it while the menu is open.
    const QString selected = selectedText();
    QAction *copyAction = menu.addAction(tr("&Copy"), this, [selected] { QGuiApplication::clipboard()->setText(selected); });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(!selected.isEmpty());
    QAction *all = menu.addAction(tr("Select All"), this, &WrappingLabel::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    addToContextMenu(&menu);
    menu.exec(event->globalPos());
}
