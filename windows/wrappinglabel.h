#pragma once

#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

class QScrollBar;

// A label for text that may come from the network: plain text only, never
// markup; line breaks (LF, CR LF, CR) start new lines, and a long line
// wraps at a word boundary, or anywhere when a word is wider than the label.
// Its text can be selected with the mouse and copied whole.
//
// A text may be very long and may change thousands of times a second, so
// setText() only keeps it; the layout is made when the label is painted,
// and only of the start of the text that fills the label. It shows whole
// lines only; the last ends in "…" when more of the text follows. A
// grapheme cluster longer than MaxShownClusterUnits (a letter with
// thousands of combining marks) is shown cut short, and no more than
// MaxLaidOutUnits are laid out, so that no text costs more than a frame to
// paint; selecting and copying still take the text whole.
//
// A scrollable label (setScrollable) shows "…" nowhere: when its text needs
// more room than it has, a scroll bar, the wheel and, while it has the
// focus, Page Up, Page Down, Up, Down, Ctrl+Home and Ctrl+End move through
// the whole text. The view is anchored at the text position of its top
// line, and the scroll bar counts text positions: moving costs the layout of
// what is shown and of at most BackLimit units before it, never of the
// whole text. (Above a jump into the middle of a paragraph longer than
// JumpBackLimit, the lines break as if it began that far before the jump.)
class WrappingLabel : public QWidget
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxShownClusterUnits = 32;
    // The most of the text laid out for one paint: a large label full of
    // narrow glyphs shows this much, and "…".
    static constexpr qsizetype MaxLaidOutUnits = 24 * 1024;
    static constexpr qsizetype BackLimit = 4096;     // for moves by lines
    static constexpr qsizetype JumpBackLimit = 256;  // for jumps, which lay out a page after it
    // From this many scroll bars wide (the bar a thirty-second of the
    // width or less), a scrollable label keeps the bar's room while the
    // bar is hidden.
    static constexpr int BarRoomKeptFrom = 32;
    // A layout slower than this (half a frame) is not made again at each
    // step of a resize, only once the resize pauses for ReflowPauseMs.
    static constexpr double SlowLayoutMs = 8;
    static constexpr int ReflowPauseMs = 100;

    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);

    void setText(const QString &text); // a scrollable label shows it from its start
    const QString &text() const { return m_text; }

    void setScrollable(bool scrollable);
    QScrollBar *scrollBar() const { return m_bar; } // while scrollable
    qsizetype topPosition() const { return m_top; } // of the top line shown, in text()

    bool hasSelectedText() const { return m_anchor != m_cursor; }
    QString selectedText() const;
    void setSelection(qsizetype start, qsizetype length); // positions in text()
    void selectAll();
    void copy() const;

    // The lines that the label shows as last laid out, each as the part of
    // the text it shows (a cut cluster whole); the last ends in "…" when
    // more of the text follows.
    QStringList shownLines() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Where the layout's text leaves out the end of a long cluster: from
    // `at` in the layout's text, `skipped` units of m_text are not shown.
    struct Cut {
        qsizetype at;
        qsizetype skipped;
    };

    struct Line {
        qsizetype start; // in m_text
        qreal height;
    };
    bool keepsBarRoom() const;
    int textWidth() const;
    static qsizetype inTextOf(const QList<Cut> &cuts, qsizetype start, qsizetype shown);
    static QTextOption layoutOption();
    QString shownText(qsizetype from, qsizetype length, QList<Cut> &cuts) const;
    QList<Line> linesIn(qsizetype from, qsizetype to) const; // those that start before `to`
    qsizetype paragraphOrLimitBefore(qsizetype position, qsizetype back = BackLimit) const;
    qsizetype startOfLinesBefore(qsizetype position, qsizetype back = BackLimit) const;
    void scrollTo(qsizetype top);
    void scrollToEnd();
    bool layOutEnd();
    bool layOutAround(qsizetype position);
    void countShownLines();
    qreal shownTopY() const;
    qsizetype pageUnits() const;
    QTextLine shownLine(int i) const { return m_layout.lineAt(m_firstLine + i); }
    void scrollLines(int lines);
    void scrollToPosition(qsizetype position);
    void barActed(int action);
    void reflow();
    void dragScroll();
    void invalidate();
    void layOut();
    void layOutNow();
    void layOutPrefix(qsizetype length, bool all = false, qsizetype showFrom = -1);
    qsizetype positionAt(const QPointF &point);
    qsizetype cursorAt(const QPointF &point);
    qsizetype toText(qsizetype shown) const;  // a position in the layout's text as one in m_text
    qsizetype toShown(qsizetype text) const;  // and back; inside a cut cluster, where it is cut
    QTextLine lastShownLine() const;          // of m_lastLine where it is elided, else of m_layout
    QList<QTextLayout::FormatRange> selectionIn(qsizetype shownStart) const;
    void selectionToClipboard(int mode) const;

    QString m_text;
    qsizetype m_anchor = 0; // the selection, as positions in m_text
    qsizetype m_cursor = 0;
    bool m_selecting = false;

    QTextLayout m_layout;         // of m_text from m_layoutStart, m_laidOut long
    qsizetype m_layoutStart = 0;
    int m_firstLine = 0;          // of m_layout, the top one shown
    int m_lineWidth = 1;          // that m_layout's lines have
    QList<Cut> m_cuts;
    QTextLayout m_lastLine;       // the last whole line, narrower, where "…" follows it
    bool m_elided = false;
    qsizetype m_laidOut = 0;
    int m_shownLineCount = 0;     // whole lines, from m_firstLine
    bool m_layoutValid = false;

    bool m_scrollable = false;
    qsizetype m_top = 0;          // where the top line shown starts in m_text
    qsizetype m_jumpTo = -1;      // the position whose line the next layout shows at the top
    bool m_jumpToEnd = false;     // or the end, at the bottom
    QScrollBar *m_bar = nullptr;
    QTimer m_dragTimer;           // scrolls while a drag is past the top or the bottom
    QTimer m_reflowTimer;         // lays out again once a resize pauses, where laying out is slow
    double m_layoutMs = 0;        // the last layout took
    QPointF m_dragAt;
    int m_wheel = 0;              // eighths of a degree not yet scrolled
};
