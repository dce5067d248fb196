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
// and only of the start of the text that fills the label.
class WrappingLabel : public QWidget
{
    Q_OBJECT

public:
    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return m_text; }

    bool hasSelectedText() const { return m_anchor != m_cursor; }
    QString selectedText() const;
    void setSelection(qsizetype start, qsizetype length); // positions in text()
    void selectAll();
    void copy() const;

    // The lines as last laid out, for painting, that the label shows.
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
    void selectionToClipboard(int mode) const;

    QString m_text;
    qsizetype m_anchor = 0; // the selection, as positions in m_text
    qsizetype m_cursor = 0;
    bool m_selecting = false;

    QTextLayout m_layout;         // of the start of m_text, m_laidOut long
    qsizetype m_laidOut = 0;
    int m_shownLineCount = 0;
    bool m_layoutValid = false;
};
