#pragma once

#include <QFont>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

// The layout of a page of a text, as a label of a given size and font shows
// it, with no widget: which lines are where, what a page holds and which
// position of the text a point is at. Line breaks (LF, CR LF, CR) start new
// lines, and a long line wraps at a word boundary, or anywhere when a word
// is wider than the page.
//
// A text may be very long, so a page lays out only what it shows, from a
// position of the text (its top) down to its bottom and one line more: at
// most MaxLaidOutUnits (past a jump, and the JumpBackLimit before it), with
// any grapheme cluster longer than
// MaxShownClusterUnits cut short (what a cut leaves out is still part of
// the text for positions). A page that starts in the middle of a paragraph
// breaks its lines as if it began there, or at most JumpBackLimit before.
class TextPage
{
public:
    TextPage() { m_layout.setCacheEnabled(true); }

    static constexpr qsizetype MaxShownClusterUnits = 32;
    // The most of the text laid out for one page: a large page full of
    // narrow glyphs shows this much.
    static constexpr qsizetype MaxLaidOutUnits = 24 * 1024;
    static constexpr qsizetype BackLimit = 4096;    // for moves by lines
    static constexpr qsizetype JumpBackLimit = 256; // for jumps, which lay out a page after it

    // The first guess at how much of the text fills a page is made from how
    // wide SampleUnits of it are, at the top and at SampleOffsets past it (a
    // text that changes script or width after its start); the narrowest
    // sample counts, with a GuessMarginEighths / 8 of margin and
    // GuessSlackUnits a line for the blanks left at line ends, and never
    // less than SmallestGuessUnits. Where that falls short, what is laid
    // out again grows by what the lines made say is missing (with the same
    // margin), or GrowthWhenLinesSayLittle times where they say little:
    // bench_paint's "wide letters, then narrow ones" and "narrow letters"
    // rows stay within a frame with these, in one or two layouts.
    static constexpr qsizetype SampleUnits = 64;
    static constexpr qsizetype SampleOffsets[] = {2048, 8192};
    static constexpr qsizetype GuessMarginEighths = 9;
    static constexpr qsizetype GuessSlackUnits = 8;
    static constexpr qsizetype SmallestGuessUnits = 256;
    static constexpr qsizetype GrowthWhenLinesSayLittle = 4;
    // The end of the text, shown at the page's bottom, is laid out from as
    // far back as a page holds; where that does not fill the page, from
    // farther back, at least twice as far and by EndGrowthQuarters / 4 of
    // what the lines made say is missing, at most EndAttempts times more
    // (bench_paint's "scrolled to the end" rows of narrow letters at
    // 1920x1200 need one more).
    static constexpr qsizetype EndGrowthQuarters = 5;
    static constexpr int EndAttempts = 3;

    // A line as linesIn() lays it out.
    struct Line {
        qsizetype start; // in text()
        qreal height;
    };

    void setText(const QString &text) { m_text = text; }
    void setFont(const QFont &font) { m_font = font; }
    // The page's size; its lines are lineWidth wide (a scroll bar may take
    // the rest), the last one narrower where "…" follows it.
    void setSize(int width, int lineWidth, int height);

    // Laid out from `top` down to the page's bottom.
    void fill(qsizetype top);
    // From the paragraph that holds the position (or JumpBackLimit before
    // it), shown from the line that holds it. False where that did not
    // reach the page's bottom though a page holds less than a layout may:
    // then fill() from that line (top()) shows more.
    bool fillAround(qsizetype position);
    // The end of the text, its last line at the page's bottom.
    void fillEnd();
    // Where more of the text follows than the page shows, its last whole
    // line ends in "…", laid out again narrower by it.
    void elideWhereMoreFollows();
    // The page shows the end of the text from a top past the first line,
    // and leaves room below it for a line more: fillEnd() shows more.
    bool endLeavesRoom() const;

    // The lines shown: whole ones down to the bottom, at least one.
    int shownLineCount() const { return m_shownLineCount; }
    QTextLine shownLine(int i) const { return m_layout.lineAt(m_firstLine + i); }
    // The last one as shown: narrower where "…" follows it.
    QTextLine lastShownLine() const;
    bool elided() const { return m_elided; }
    qreal shownTopY() const; // where the first shown line is in layout()
    // The lines laid out below the last shown one (one more, where the text
    // goes on), counted from the first shown.
    int linesFromTop() const { return m_layout.lineCount() - m_firstLine; }
    bool moreFollows() const;
    qsizetype top() const;                                   // where the first shown line starts in text()
    qsizetype shownEnd() const;                              // where the text after the shown lines starts
    qsizetype laidOutStart() const { return m_layoutStart; } // what layout() holds, in text()
    qsizetype laidOutEnd() const { return m_layoutStart + m_laidOut; }
    // Each shown line as the part of the text it shows (a cut cluster
    // whole); the last ends in "…" when elided.
    QStringList shownLines() const;
    // The position of the text at the point (in the page, from its top),
    // as a cursor would stand: before the top for a point above it, the
    // end of what is shown below the last line.
    qsizetype positionAt(const QPointF &point) const;
    // The first guess at how many units fill a page from `top`.
    qsizetype firstGuess(qsizetype top) const;

    // A position in the layout's text as one in text(), and back (inside a
    // cut cluster: where it is cut).
    qsizetype toText(qsizetype shown) const { return inTextOf(m_cuts, m_layoutStart, shown); }
    qsizetype toShown(qsizetype text) const;

    // The text from `from` laid out as a page lays it out, with what follows
    // `to` on its line: the lines that start before `to`.
    QList<Line> linesIn(qsizetype from, qsizetype to) const;
    // The start of the paragraph that holds the position, or, where that is
    // more than `back` before it, a cluster's start about that far back.
    qsizetype paragraphOrLimitBefore(qsizetype position, qsizetype back = BackLimit) const;
    // Where to lay out from to have the lines that start before the
    // position.
    qsizetype startOfLinesBefore(qsizetype position, qsizetype back = BackLimit) const;

    // For painting: the layout of the shown lines, and of the last one
    // where it is elided.
    const QTextLayout &layout() const { return m_layout; }
    const QTextLayout &lastLine() const { return m_lastLine; }

private:
    // Where the layout's text leaves out the end of a long cluster: from
    // `at` in the layout's text, `skipped` units of the text are not shown.
    struct Cut {
        qsizetype at;
        qsizetype skipped;
    };
    static qsizetype inTextOf(const QList<Cut> &cuts, qsizetype start, qsizetype shown);
    static QTextOption layoutOption();
    // About how many units a page holds, from the lines laid out from the
    // top.
    qsizetype pageUnits() const;
    QString shownText(qsizetype from, qsizetype length, QList<Cut> &cuts) const;
    void layOutPrefix(qsizetype length, bool all = false, qsizetype showFrom = -1);
    void countShownLines();

    QString m_text;
    QFont m_font;
    int m_width = 1;
    int m_lineWidth = 1;
    int m_height = 1;

    QTextLayout m_layout; // of m_text from m_layoutStart, m_laidOut long
    qsizetype m_layoutStart = 0;
    qsizetype m_laidOut = 0;
    int m_firstLine = 0;      // of m_layout, the top one shown
    int m_shownLineCount = 0; // whole lines, from m_firstLine
    QList<Cut> m_cuts;
    QTextLayout m_lastLine; // the last whole line, narrower, where "…" follows it
    bool m_elided = false;
};
