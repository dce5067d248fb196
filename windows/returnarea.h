#pragma once

#include <QLabel>
#include <QString>

// The Return area: a label that shows an arrived text whole, however long,
// at a cost that does not grow with the text beyond what the area can show.
// It lays out only the start of a long text, enough to fill the area, and
// keeps the whole text for copying: a copied selection that reaches the end
// of what is laid out takes the rest of the text with it. Texts that follow
// each other within one turn of the event loop are laid out once, the last.
class ReturnArea : public QLabel
{
    Q_OBJECT

public:
    explicit ReturnArea(const QString &text, QWidget *parent = nullptr);

    void setReturnText(const QString &text);
    const QString &returnText() const { return m_text; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // How much of a text is laid out at the area's present size.
    qsizetype laidOutLength() const;
    void layOutText();
    void copySelection() const;

    QString m_text;
    bool m_layOutPending = false;
};
