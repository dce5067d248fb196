#include "labelpage.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

int lineWidth(const LabelPageInput &input, bool barVisible)
{
    return barVisible || input.keepsBarRoom ? std::max(1, input.width - input.barWidth) : input.width;
}

} // namespace

LabelPageOutcome layOutLabelPage(TextPage &page, const LabelPageInput &input)
{
    LabelPageOutcome outcome;
    outcome.barVisible = input.barVisible;
    outcome.top = input.top;
    page.setText(input.text);
    page.setFont(input.font);
    page.setSize(input.width, lineWidth(input, input.barVisible), input.height);
    if (!input.scrollable) {
        page.fill(0);
        page.elideWhereMoreFollows();
        return outcome;
    }
    // No "…": a scroll bar while the text does not fit. A wide label keeps
    // the bar's room while it is hidden: its lines break where they did
    // whether the bar shows or not, so a new text or a resize is one layout
    // and no text rewraps as the bar comes and goes. A narrow one gives the
    // bar's room to the text where it fits; where it is sure not to (longer
    // than a layout takes, more characters than the label has pixels, more
    // than twice what a page's first guess says fills the label) it is laid
    // out with the bar at once, and again without it only where it then
    // fits after all.
    const QString &text = input.text;
    const int width = input.width;
    qsizetype top = input.top;
    qsizetype jumpTo = input.jumpTo;
    bool jumpToEnd = input.jumpToEnd;
    const auto showBar = [&](bool shown) {
        outcome.barVisible = shown;
        page.setSize(width, lineWidth(input, shown), input.height);
    };
    const int lines = input.height / std::max(1, QFontMetrics(input.font).lineSpacing()) + 2;
    const bool keepsRoom = input.keepsBarRoom;
    const bool barFirst = keepsRoom || text.size() > TextPage::MaxLaidOutUnits || text.size() > qsizetype(width) * (lines - 1)
        || text.size() > 2 * page.firstGuess(top);
    const bool jumping = jumpTo >= 0 || jumpToEnd;
    bool endLaidOut = false;
    if (top == 0 && !barFirst && !jumping) {
        showBar(false);
        page.fill(top);
    }
    if (jumping || top > 0 || barFirst || page.moreFollows()) {
        showBar(true);
        // A jump lays out from the paragraph (or as far back as it takes)
        // and shows from the line that it asks for: one layout.
        if (jumpToEnd) {
            page.fillEnd();
            top = page.top();
        } else if (jumpTo >= 0 && page.fillAround(jumpTo)) {
            top = page.top();
        } else {
            if (jumpTo >= 0)
                top = page.top();
            page.fill(top);
        }
        endLaidOut = jumpToEnd;
        jumpTo = -1;
        jumpToEnd = false;
        if (top == 0 && barFirst && !page.moreFollows()) { // it fits (in a narrow label: marks, zero-width ones)
            showBar(false);
            if (!keepsRoom)
                page.fill(top);
        }
    }
    // Past the top that shows the end (a wider label): that top.
    if (!endLaidOut && page.endLeavesRoom()) {
        page.fillEnd();
        top = page.top();
    }
    // The bar counts text positions; a page is what is shown.
    const qsizetype shownEnd = page.shownEnd();
    const qsizetype shown = std::max<qsizetype>(1, shownEnd - top);
    outcome.top = top;
    outcome.barMaximum = int(std::max<qsizetype>(0, text.size() - shown));
    outcome.barPageStep = int(shown);
    outcome.barSingleStep = int(std::max<qsizetype>(1, shown / std::max(1, page.shownLineCount())));
    outcome.barValue = int(shownEnd >= text.size() ? outcome.barMaximum : top);
    return outcome;
}

namespace {

// The selection in a layout whose text starts at shownStart of the page's.
QList<QTextLayout::FormatRange> selectionIn(const TextPage &page, const LabelPageLook &look, qsizetype shownStart)
{
    if (look.selectionFrom == look.selectionTo)
        return {};
    const qsizetype laidOutEnd = page.laidOutEnd();
    const qsizetype start = std::max<qsizetype>(0, page.toShown(std::min(look.selectionFrom, laidOutEnd)) - shownStart);
    const qsizetype end = std::max<qsizetype>(start, page.toShown(std::min(look.selectionTo, laidOutEnd)) - shownStart);
    QTextLayout::FormatRange selection;
    selection.start = int(start);
    selection.length = int(end - start);
    selection.format.setBackground(look.highlight);
    selection.format.setForeground(look.highlightedText);
    return {selection};
}

} // namespace

void paintLabelPage(QPainter &painter, const TextPage &page, const LabelPageLook &look, int width)
{
    const int shown = page.shownLineCount();
    if (shown == 0)
        return;
    painter.setPen(look.text);
    // The whole lines; where "…" follows, the last of them narrower.
    const int drawnWhole = page.elided() ? shown - 1 : shown;
    if (drawnWhole > 0) {
        // From the first shown line, which a jump may have laid out below others.
        const qreal top = page.shownTopY();
        const QTextLine lastWhole = page.shownLine(drawnWhole - 1);
        const QRectF whole(0, top, width, lastWhole.y() + lastWhole.height() - top);
        painter.save();
        painter.translate(0, -top);
        painter.setClipRect(whole);
        page.layout().draw(&painter, QPointF(0, 0), selectionIn(page, look, 0), whole);
        painter.restore();
    }
    if (page.elided()) {
        const qsizetype start = page.shownLine(shown - 1).textStart();
        page.lastLine().draw(&painter, QPointF(0, 0), selectionIn(page, look, start));
        const QTextLine shortened = page.lastShownLine();
        painter.drawText(QPointF(shortened.naturalTextWidth(), shortened.y() + shortened.ascent()), QString(QChar(0x2026)));
    }
}

QSize paintedLabelPageSize(const TextPage &page, const QFont &font, int width, int height)
{
    const int shown = page.shownLineCount();
    if (shown == 0)
        return {0, 0};
    qreal right = 0;
    for (int i = 0; i < shown; ++i)
        right = std::max(right, page.shownLine(i).naturalTextWidth());
    const QTextLine last = page.lastShownLine();
    const qreal bottom = page.shownLine(shown - 1).y() + page.shownLine(shown - 1).height() - page.shownTopY();
    if (page.elided())
        right = std::max(right, last.naturalTextWidth() + QFontMetricsF(font).horizontalAdvance(QChar(0x2026)));
    const int room = QFontMetrics(font).height();
    return {std::min(width, int(std::ceil(right)) + room), std::min(height, int(std::ceil(bottom)) + room)};
}
