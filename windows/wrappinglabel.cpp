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
    m_dragTimer.setInterval(50);
    connect(&m_dragTimer, &QTimer::timeout, this, &WrappingLabel::dragScroll);
    m_reflowTimer.setSingleShot(true);
    // The layout in a turn of its own, before the paint that draws it: a
    // key that comes between them waits for half as long.
    connect(&m_reflowTimer, &QTimer::timeout, this, [this] {
        reflow();
        layOut();
    });
}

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
    for (int i = 0; i < m_shownLineCount && m_firstLine + i < m_layout.lineCount(); ++i) {
        const bool last = i == m_shownLineCount - 1;
        qsizetype start = shownLine(i).textStart();
        qsizetype length = shownLine(i).textLength();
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

qsizetype WrappingLabel::inTextOf(const QList<Cut> &cuts, qsizetype start, qsizetype shown)
{
    // A position in a layout's text, which starts at `start` of m_text and
    // leaves out what its cuts say, as one in m_text.
    qsizetype text = start + shown;
    for (const Cut &cut : cuts) {
        if (cut.at > shown)
            break;
        text += cut.skipped;
    }
    return text;
}

QTextOption WrappingLabel::layoutOption()
{
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

qsizetype WrappingLabel::toText(qsizetype shown) const
{
    return inTextOf(m_cuts, m_layoutStart, shown);
}

qsizetype WrappingLabel::toShown(qsizetype text) const
{
    text -= m_layoutStart; // before the layout's start: negative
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
    return m_elided ? m_lastLine.lineAt(0) : shownLine(m_shownLineCount - 1);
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
    layOutNow();
    m_layoutMs = took.nsecsElapsed() / 1e6;
}

void WrappingLabel::layOutNow()
{
    const QFontMetrics metrics = fontMetrics();
    // A first guess at how much of the text fills the label, from how wide
    // the narrowest of a few samples of it are: enough unless others take
    // less room (narrower letters, blanks at line ends, zero-width or
    // combining characters). Then more is laid out until the label is full.
    // Too much costs little (lines are made only down to the bottom), too
    // little a second layout.
    const int lines = height() / std::max(1, metrics.lineSpacing()) + 2;
    const auto firstGuess = [&] {
        qsizetype perLine = 0;
        for (const qsizetype at : {m_top, m_top + 2048, m_top + 8192}) {
            const QString sample = m_text.mid(at, 64);
            if (sample.isEmpty())
                break;
            const int sampleWidth = std::max(1, metrics.horizontalAdvance(sample));
            perLine = std::max(perLine, qsizetype(textWidth()) * sample.size() * 9 / (8 * sampleWidth) + 8);
        }
        return std::max<qsizetype>(256, lines * perLine);
    };
    const auto fill = [&] {
        m_layoutStart = m_top;
        m_firstLine = 0;
        qsizetype length = firstGuess();
        const qsizetype most = std::min(m_text.size() - m_top, MaxLaidOutUnits);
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
    };
    const auto moreFollows = [&] {
        return m_shownLineCount > 0
            && (m_layout.lineCount() > m_firstLine + m_shownLineCount || m_layoutStart + m_laidOut < m_text.size());
    };

    if (m_scrollable) {
        // No "…": a scroll bar while the text does not fit. A wide label
        // keeps the bar's room while it is hidden: its lines break where
        // they did whether the bar shows or not, so a new text or a resize
        // is one layout and no text rewraps as the bar comes and goes. A
        // narrow one gives the bar's room to the text where it fits; where
        // it is sure not to (longer than a layout takes, more characters
        // than the label has pixels, more than twice what the first guess
        // says fills the label) it is laid out with the bar at once, and
        // again without it only where it then fits after all.
        const bool keepsRoom = keepsBarRoom();
        const bool barFirst = keepsRoom || m_text.size() > MaxLaidOutUnits
                              || m_text.size() > qsizetype(width()) * (lines - 1) || m_text.size() > 2 * firstGuess();
        const bool jumping = m_jumpTo >= 0 || m_jumpToEnd;
        bool endLaidOut = false;
        if (m_top == 0 && !barFirst && !jumping) {
            m_bar->hide();
            fill();
        }
        if (jumping || m_top > 0 || barFirst || moreFollows()) {
            const int barWidth = m_bar->sizeHint().width();
            m_bar->setGeometry(width() - barWidth, 0, barWidth, height());
            m_bar->show();
            // A jump lays out from the paragraph (or as far back as it
            // takes) and shows from the line that it asks for: one layout.
            if (!(m_jumpToEnd ? layOutEnd() : m_jumpTo >= 0 && layOutAround(m_jumpTo)))
                fill();
            endLaidOut = m_jumpToEnd;
            m_jumpTo = -1;
            m_jumpToEnd = false;
            if (m_top == 0 && barFirst && !moreFollows()) { // it fits (in a narrow label: marks, zero-width ones)
                m_bar->hide();
                if (!keepsRoom)
                    fill();
            }
        }
        // Past the top that shows the end (a wider label): that top.
        if (!endLaidOut && m_top > 0 && m_firstLine + m_shownLineCount == m_layout.lineCount() && m_layoutStart + m_laidOut >= m_text.size()) {
            const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
            if (last.y() - shownTopY() + 2 * last.height() <= height())
                layOutEnd();
        }
        m_elided = false;
        // The bar counts text positions; a page is what is shown.
        const qsizetype shownEnd = m_firstLine + m_shownLineCount < m_layout.lineCount()
                                       ? toText(m_layout.lineAt(m_firstLine + m_shownLineCount).textStart())
                                       : m_layoutStart + m_laidOut;
        const qsizetype page = std::max<qsizetype>(1, shownEnd - m_top);
        const QSignalBlocker quiet(m_bar);
        m_bar->setRange(0, int(std::max<qsizetype>(0, m_text.size() - page)));
        m_bar->setPageStep(int(page));
        m_bar->setSingleStep(int(std::max<qsizetype>(1, page / std::max(1, m_shownLineCount))));
        if (!m_bar->isSliderDown())
            m_bar->setValue(int(shownEnd >= m_text.size() ? m_bar->maximum() : m_top));
        return;
    }

    fill();
    // The last whole line ends in "…" when more of the text follows: laid
    // out again, narrower by the "…".
    m_elided = moreFollows();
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

QString WrappingLabel::shownText(qsizetype from, qsizetype length, QList<Cut> &cuts) const
{
    // The text as a layout takes it, from `from`: a cluster longer than
    // MaxShownClusterUnits cut short (shaping one costs more than linear
    // time), and the line breaks as the layout takes them: CR LF, LF and CR
    // each end a line.
    const QStringView prefix = QStringView(m_text).mid(from, length);
    QString shown;
    shown.reserve(prefix.size());
    cuts.clear();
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
            cuts.push_back({shown.size(), end - start - kept});
            keptFrom = end;
        }
        start = end;
    }
    shown.append(prefix.mid(keptFrom));
    qsizetype skipped = 0;
    qsizetype nextCut = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        while (nextCut < cuts.size() && cuts[nextCut].at <= i)
            skipped += cuts[nextCut++].skipped;
        if (shown[i] == u'\n') {
            shown[i] = QChar::LineSeparator;
        } else if (shown[i] == u'\r') {
            const qsizetype next = from + i + skipped + 1; // in the text, which may go on past the prefix
            shown[i] = next < m_text.size() && m_text[next] == u'\n' ? QChar(0x200B) : QChar::LineSeparator;
        }
    }
    return shown;
}

void WrappingLabel::layOutPrefix(qsizetype length, bool all, qsizetype showFrom)
{
    // From m_layoutStart; shown from line m_firstLine on, or, where
    // showFrom is given, from the line that holds that position.
    m_laidOut = length;
    m_lineWidth = textWidth();
    m_layout.setText(shownText(m_layoutStart, length, m_cuts));
    m_layout.setFont(font());
    m_layout.setTextOption(layoutOption());

    // Whole lines down to the label's bottom (at least one), and one more
    // where the text goes on: it tells that more follows. (All of them,
    // where asked.)
    m_shownLineCount = 0;
    qreal y = 0;
    qreal top = 0;
    m_layout.beginLayout();
    for (int index = 0;; ++index) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(m_lineWidth);
        line.setPosition(QPointF(0, y));
        if (showFrom >= 0 && toText(line.textStart()) <= showFrom) {
            m_firstLine = index;
            m_shownLineCount = 0;
            top = y;
        } else if (showFrom < 0 && index == m_firstLine) {
            top = y;
        }
        y += line.height();
        if (index < m_firstLine)
            continue;
        if (y - top > height() && m_shownLineCount > 0) {
            if (all)
                continue;
            break;
        }
        ++m_shownLineCount;
    }
    m_layout.endLayout();
}

void WrappingLabel::countShownLines()
{
    // Whole lines from m_firstLine down to the label's bottom, at least one.
    m_shownLineCount = 0;
    const qreal top = shownTopY();
    for (int i = m_firstLine; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (line.y() + line.height() - top > height() && m_shownLineCount > 0)
            break;
        ++m_shownLineCount;
    }
}

qreal WrappingLabel::shownTopY() const
{
    return m_firstLine > 0 && m_firstLine < m_layout.lineCount() ? m_layout.lineAt(m_firstLine).y() : 0;
}

qsizetype WrappingLabel::pageUnits() const
{
    // About how many units a page holds, from the units, the height and the
    // width of the lines laid out from the top (lines of other scripts may
    // be taller than the font's), for the label as wide as it is now.
    const int made = m_layout.lineCount() - m_firstLine;
    if (made < 2)
        return BackLimit;
    const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
    const qsizetype units = toText(last.textStart()) - toText(shownLine(0).textStart());
    const qreal laidOutArea = std::max<qreal>(1, (last.y() - shownTopY()) * m_lineWidth);
    return std::clamp<qsizetype>(qsizetype(qreal(units) * height() * textWidth() / laidOutArea * 9 / 8), 256, MaxLaidOutUnits);
}

bool WrappingLabel::layOutEnd()
{
    // Back from the end as far as a page holds, in one layout where the
    // paragraph is that long (farther where that did not fill the label);
    // shown from the line at which the last line is the bottom one.
    qsizetype back = pageUnits();
    for (int attempt = 0;; ++attempt) {
        // A paragraph's start (or a cluster's, JumpBackLimit into a long one)
        // at least `back` before the end.
        m_layoutStart = paragraphOrLimitBefore(std::max<qsizetype>(0, m_text.size() - back), JumpBackLimit);
        m_firstLine = 0;
        layOutPrefix(m_text.size() - m_layoutStart, true);
        int first = m_layout.lineCount();
        qreal room = height();
        while (first > 0 && m_layout.lineAt(first - 1).height() <= room)
            room -= m_layout.lineAt(--first).height();
        // A page that holds more than a layout may (narrow letters on a
        // large screen) shows what one holds, as at the top.
        if (first > 0 || m_layoutStart == 0 || attempt == 3 || back >= MaxLaidOutUnits) {
            m_firstLine = std::min(first, std::max(0, m_layout.lineCount() - 1));
            break;
        }
        // Too little to fill the label: as much more as the lines it made
        // say is needed, at least twice as much.
        const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
        const qreal made = std::max<qreal>(1, last.y() + last.height());
        back = std::max(back * 2, qsizetype(qreal(back) * height() / made * 5 / 4));
    }
    countShownLines();
    m_top = toText(shownLine(0).textStart());
    return true;
}

bool WrappingLabel::layOutAround(qsizetype position)
{
    // From the paragraph that holds the position (or as far back as
    // JumpBackLimit), a page past it; shown from the line that holds it.
    // False where that did not reach the label's bottom, though a page
    // holds less than a layout may: then the caller lays out from that
    // line.
    const qsizetype units = pageUnits();
    m_layoutStart = paragraphOrLimitBefore(position, JumpBackLimit);
    m_firstLine = 0;
    layOutPrefix(std::min(m_text.size(), position + units) - m_layoutStart, false, position);
    m_top = toText(shownLine(0).textStart());
    return m_firstLine + m_shownLineCount < m_layout.lineCount() || m_layoutStart + m_laidOut >= m_text.size()
        || units >= MaxLaidOutUnits;
}

QList<WrappingLabel::Line> WrappingLabel::linesIn(qsizetype from, qsizetype to) const
{
    // The text from `from` laid out as the label lays it out, with what
    // follows `to` on its line, so that the line that holds `to` breaks
    // where it does when shown.
    QList<Cut> cuts;
    const qsizetype length = std::min(m_text.size(), to + std::max(64, textWidth())) - from; // a line has fewer units than pixels, mostly
    QTextLayout probe(shownText(from, length, cuts), font());
    probe.setTextOption(layoutOption());
    const auto inText = [&](qsizetype shown) { return inTextOf(cuts, from, shown); };
    QList<Line> lines;
    probe.beginLayout();
    for (;;) {
        QTextLine line = probe.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        line.setLineWidth(textWidth());
        const qsizetype start = inText(line.textStart());
        if (start >= to && !lines.isEmpty())
            break;
        lines.push_back({start, line.height()});
    }
    probe.endLayout();
    return lines;
}

qsizetype WrappingLabel::paragraphOrLimitBefore(qsizetype position, qsizetype back) const
{
    // The start of the paragraph that holds the position, or, where that is
    // more than `back` before it, a cluster's start about that far back.
    const qsizetype limit = std::max<qsizetype>(0, position - back);
    for (qsizetype i = position - 1; i >= limit; --i) {
        if (m_text[i] == u'\n' || (m_text[i] == u'\r' && (i + 1 >= m_text.size() || m_text[i + 1] != u'\n')))
            return i + 1;
    }
    if (limit == 0)
        return 0;
    // The next cluster's start, looked for in a little of the text only; in
    // a longer cluster, where it is cut.
    const QStringView near = QStringView(m_text).mid(limit - 1, 256);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, near.data(), near.size());
    clusters.setPosition(1);
    const qsizetype next = clusters.isAtBoundary() ? 1 : clusters.toNextBoundary();
    return next > 0 && next < near.size() ? limit - 1 + next : limit;
}

qsizetype WrappingLabel::startOfLinesBefore(qsizetype position, qsizetype back) const
{
    // Where to lay out from to have the lines that start before the
    // position: the start of its paragraph, or, where the position starts a
    // paragraph, of the one before.
    const qsizetype from = paragraphOrLimitBefore(position, back);
    return from == position && position > 0 ? paragraphOrLimitBefore(position - 1, back) : from;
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
    const int laidOutLines = std::max(0, m_layout.lineCount() - 1 - m_firstLine);
    const auto perLine = [&] {
        return std::max<qsizetype>(1, (toText(shownLine(laidOutLines).textStart()) - m_top) / laidOutLines);
    };
    if (lines > laidOutLines && laidOutLines > 0) {
        // Farther than what is laid out: as far in the text as that many
        // lines of the shown ones' length take.
        scrollToPosition(std::min(m_text.size(), m_top + lines * perLine()));
    } else if (lines > 0 && laidOutLines > 0) {
        scrollTo(toText(shownLine(lines).textStart()));
    } else if (lines > 0) {
        // One line took all that a layout holds (a cluster of thousands
        // of marks): on past it.
        scrollToPosition(m_layoutStart + m_laidOut);
    } else if (-lines > std::max(laidOutLines, 1) * 4 && laidOutLines > 0) {
        // Far up: as far back in the text as that many lines take.
        scrollToPosition(std::max<qsizetype>(0, m_top + lines * perLine()));
    } else {
        // Up a paragraph at a time (a line may be one) until enough lines.
        qsizetype top = m_top;
        for (int left = -lines; left > 0 && top > 0;) {
            const QList<Line> above = linesIn(startOfLinesBefore(top), top);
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
    const int page = std::max(1, m_shownLineCount - 1);
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: scrollLines(1); break;
    case QAbstractSlider::SliderSingleStepSub: scrollLines(-1); break;
    case QAbstractSlider::SliderPageStepAdd: scrollLines(page); break;
    case QAbstractSlider::SliderPageStepSub: scrollLines(-page); break;
    case QAbstractSlider::SliderToMinimum: scrollTo(0); break;
    case QAbstractSlider::SliderToMaximum: scrollToEnd(); break;
    case QAbstractSlider::SliderMove: {
        const int at = m_bar->sliderPosition();
        if (at >= m_bar->maximum())
            scrollToEnd();
        else
            scrollToPosition(at);
        break;
    }
    default: break;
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
    update();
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
        return m_top;
    const qreal top = shownTopY();
    for (int i = 0; i < m_shownLineCount; ++i) {
        const QTextLine line = shownLine(i);
        if (point.y() + top >= line.y() + line.height())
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
    const qsizetype laidOutEnd = m_layoutStart + m_laidOut;
    const qsizetype start = std::max<qsizetype>(0, toShown(std::min(from, laidOutEnd)) - shownStart);
    const qsizetype end = std::max<qsizetype>(start, toShown(std::min(to, laidOutEnd)) - shownStart);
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
        // From the first shown line, which a jump may have laid out below others.
        const qreal top = shownTopY();
        const QTextLine lastWhole = shownLine(drawnWhole - 1);
        const QRectF whole(0, top, width(), lastWhole.y() + lastWhole.height() - top);
        painter.save();
        painter.translate(0, -top);
        painter.setClipRect(whole);
        m_layout.draw(&painter, QPointF(0, 0), selectionIn(0), whole);
        painter.restore();
    }
    if (m_scrollable && hasFocus()) {
        // Where the keys go, for a person who reached the area by keyboard:
        // a thin frame in the highlight colour.
        painter.save();
        painter.setPen(palette().color(QPalette::Highlight));
        painter.drawRect(QRect(0, 0, textWidth(), height()).adjusted(0, 0, -1, -1));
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
    // Where a layout is slow (a large label full of hard text), a drag of
    // the window's edge does not lay out again at each of its steps: the
    // lines stay as they were while it goes on, and keys and arrivals are
    // not held up. They break anew once it pauses (ReflowPauseMs, or two
    // layouts' time where that is longer).
    if (m_layoutValid && m_layoutMs >= SlowLayoutMs) {
        if (m_bar && m_bar->isVisibleTo(this))
            m_bar->setGeometry(width() - m_bar->width(), 0, m_bar->width(), height());
        m_reflowTimer.start(std::max(ReflowPauseMs, int(2 * m_layoutMs)));
        return;
    }
    reflow();
}

void WrappingLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        reflow();
    else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        update();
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
    update();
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
    update();
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selecting || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_selecting = false;
    m_dragTimer.stop();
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
    const qsizetype at = std::min(toShown(std::min(positionAt(event->position()), m_layoutStart + m_laidOut)), laidOut.size());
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
    layOut();
    const int page = std::max(1, m_shownLineCount - 1);
    if (event == QKeySequence::Copy && hasSelectedText())
        copy();
    else if (event == QKeySequence::SelectAll)
        selectAll();
    else if (m_scrollable && event->key() == Qt::Key_PageDown && event->modifiers() == Qt::NoModifier)
        scrollLines(page);
    else if (m_scrollable && event->key() == Qt::Key_PageUp && event->modifiers() == Qt::NoModifier)
        scrollLines(-page);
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
    QAction *copyAction = menu.addAction(tr("&Copy"), this, [selected] {
        QGuiApplication::clipboard()->setText(selected);
    });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(!selected.isEmpty());
    QAction *all = menu.addAction(tr("Select All"), this, &WrappingLabel::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}
