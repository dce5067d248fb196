#pragma once

#include "textpage.h"

#include <QColor>
#include <QFont>
#include <QString>

class QPainter;

// What a label's page is laid out from: its text and font, its size, where
// it is scrolled to, and its scroll bar's room. Plain values, so that a page
// can be laid out away from the label (PageMaker).
struct LabelPageInput {
    QString text;
    QFont font;
    int width = 1;
    int height = 1;
    bool scrollable = false;
    qsizetype top = 0;       // of the top line shown, in text
    qsizetype jumpTo = -1;   // the position whose line the page shows at its top
    bool jumpToEnd = false;  // or the end, at the bottom
    bool barVisible = false; // as the label shows its bar now
    int barWidth = 0;        // of its bar, where it has one
    bool keepsBarRoom = false;
};

// What the layout comes to for the label: whether its bar shows, where its
// top now is, and the bar's range and place (it counts text positions).
struct LabelPageOutcome {
    bool barVisible = false;
    qsizetype top = 0;
    int barMaximum = 0;
    int barPageStep = 1;
    int barSingleStep = 1;
    int barValue = 0;
};

// Lays the label's page out in `page`: with "…" where more follows, or,
// scrollable, with its bar where the text does not fit.
LabelPageOutcome layOutLabelPage(TextPage &page, const LabelPageInput &input);

// How a laid-out page is painted: its colours and its selection (positions
// in the text).
struct LabelPageLook {
    QColor text;
    QColor highlight;
    QColor highlightedText;
    qsizetype selectionFrom = 0;
    qsizetype selectionTo = 0;
    bool operator==(const LabelPageLook &) const = default;
};

// Paints the page's shown lines, and "…" where it is elided, `width` wide.
void paintLabelPage(QPainter &painter, const TextPage &page, const LabelPageLook &look, int width);
// What paintLabelPage can paint in a label of this size: the shown lines'
// box, with a line's height of room right of and below it for what a
// glyph draws past its advance (marks, italics), within the label.
QSize paintedLabelPageSize(const TextPage &page, const QFont &font, int width, int height);
