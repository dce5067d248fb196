#pragma once

#include "labelpage.h"
#include "pagemaker.h"
#include "textpage.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QMenu;

class QScrollBar;

// A label for text that may come from the network: plain text only, never
// markup; line breaks (LF, CR LF, CR) start new lines, and a long line
// wraps at a word boundary, or anywhere when a word is wider than the label.
// Its text can be selected with the mouse and copied whole.
//
// A text may be very long and may change thousands of times a second, so
// setText() only keeps it; the layout is made when the label is painted,
// and only of the part of the text that fills the label: a TextPage, which
// holds what is laid out and where (the label paints it, takes the mouse,
// the keys and the wheel, scrolls and tells assistive tools). It shows
// whole lines only; the last ends in "…" when more of the text follows. A
// grapheme cluster longer than TextPage::MaxShownClusterUnits (a letter
// with thousands of combining marks) is shown cut short, and no more than
// TextPage::MaxLaidOutUnits are laid out, so that no text costs more than a
// frame to paint; selecting and copying still take the text whole.
//
// The page is laid out and painted into an image on PageMaker's thread:
// a new text, a new size, a scroll or a new selection asks for one there,
// and the label shows the last page that was made until the next is there,
// so that keys and arrivals never wait for a long text's layout (before
// the first page is made, it shows nothing; that takes a millisecond or
// two, about when the window first shows). What must
// know where each position of the text stands (a click, a drag, the
// keys and the bar that scroll by lines) lays the page out on the
// interface thread, as the label was laid out before it had a thread: it
// cannot wait for a page that a flood may keep replacing.
//
// A scrollable label (setScrollable) shows "…" nowhere: when its text needs
// more room than it has, a scroll bar, the wheel and, while it has the
// focus, Page Up, Page Down, Up, Down, Ctrl+Home and Ctrl+End move through
// the whole text. The view is anchored at the text position of its top
// line, and the scroll bar counts text positions: moving costs the layout of
// what is shown and of at most TextPage::BackLimit units before it, never
// of the whole text. (Above a jump into the middle of a paragraph longer
// than TextPage::JumpBackLimit, the lines break as if it began that far
// before the jump.)
class WrappingLabel : public QWidget
{
    Q_OBJECT

public:
    // From this many scroll bars wide (the bar a thirty-second of the
    // width or less), a scrollable label keeps the bar's room while the
    // bar is hidden.
    static constexpr int BarRoomKeptFrom = 32;
    // A layout slower than this (half a frame) is not made again at each
    // step of a resize, only once the resize pauses for ReflowPauseMs.
    static constexpr double SlowLayoutMs = 8;
    static constexpr int ReflowPauseMs = 100;
    // From this many milliseconds a layout counts as slow: SlowLayoutMs, or
    // what a test sets (0: every layout, as on a slow computer).
    static void setSlowLayoutFromMs(double ms);
    // Whether pages are made on PageMaker's thread (the default), or laid
    // out and painted at each paint on the interface thread.
    static void setPagesAside(bool aside);

    ~WrappingLabel() override;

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
    // Whether what the label shows is of its text, size, scroll and
    // selection as they are (no page of them is still being made).
    bool pageShown() const;

    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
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
    // What a label of its own adds to the context menu, after Copy and
    // Select All.
    virtual void addToContextMenu(QMenu *) { }

private:
    bool keepsBarRoom() const;
    int textWidth() const;
    void scrollTo(qsizetype top);
    void scrollToEnd();
    void scrollLines(int lines);
    void scrollToPosition(qsizetype position);
    void barActed(int action);
    void reflow();
    void dragScroll();
    void invalidate(bool newText = false);
    void updateText();
    void layOut();
    LabelPageInput pageInput() const;
    void apply(const LabelPageOutcome &outcome);
    // What a page is made for, besides its layout's inputs.
    struct PageKey {
        quint64 layoutGeneration = 0;
        LabelPageLook look;
        QColor background;
        qreal pixelRatio = 1;
        bool operator==(const PageKey &) const = default;
    };
    PageKey pageKey() const;
    void askForPage(bool newText = false);
    void pageMade();
    void paintFocusFrame(QPainter &painter) const;
    qsizetype positionAt(const QPointF &point);
    qsizetype cursorAt(const QPointF &point);
    void selectionToClipboard(int mode) const;

    QString m_text;
    qsizetype m_anchor = 0; // the selection, as positions in m_text
    qsizetype m_cursor = 0;
    bool m_selecting = false;

    TextPage m_page; // laid out on this thread, for positions, and where pages are not made aside
    bool m_layoutValid = false;
    quint64 m_layoutGeneration = 0; // counts the changes of what the layout is made from
    QString m_fontDescription;      // the font, for PageMaker's thread

    std::unique_ptr<PageMaker::Client> m_maker; // once a page is asked for
    std::optional<PageKey> m_asked;             // the last page asked for
    struct ShownPage {
        PageKey key;
        QImage image;
        QStringList lines;
    };
    std::optional<ShownPage> m_shown; // the last page made

    bool m_scrollable = false;
    qsizetype m_top = 0;      // where the top line shown starts in m_text
    qsizetype m_jumpTo = -1;  // the position whose line the next layout shows at the top
    bool m_jumpToEnd = false; // or the end, at the bottom
    QScrollBar *m_bar = nullptr;
    QTimer m_dragTimer;    // scrolls while a drag is past the top or the bottom
    QTimer m_reflowTimer;  // lays out again once a resize pauses, where laying out is slow
    double m_layoutMs = 0; // the last layout took
    QPointF m_dragAt;
    int m_wheel = 0; // eighths of a degree not yet scrolled
};
