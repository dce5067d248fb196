#pragma once

#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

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
class WrappingLabel : public QWidget
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxShownClusterUnits = 32;
    // The most of the text laid out for one paint: a large label full of
    // narrow glyphs shows this much, and "…".
    static constexpr qsizetype MaxLaidOutUnits = 24 * 1024;

    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }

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
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void invalidate();
    void layOut();
    void layOutPrefix(qsizetype length);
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

    // Where the layout's text leaves out the end of a long cluster: from
    // `at` in the layout's text, `skipped` units of m_text are not shown.
    struct Cut {
        qsizetype at;
        qsizetype skipped;
    };

    QTextLayout m_layout;         // of the start of m_text, m_laidOut long
    QList<Cut> m_cuts;
    QTextLayout m_lastLine;       // the last whole line, narrower, where "…" follows it
    bool m_elided = false;
    qsizetype m_laidOut = 0;
    int m_shownLineCount = 0;     // whole lines
    bool m_layoutValid = false;
};
