#include "returnarea.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

ReturnArea::ReturnArea(const QString &text, QWidget *parent)
    : QLabel(text, parent), m_text(text)
{
}

qsizetype ReturnArea::laidOutLength() const
{
    // Every character is at least a pixel wide, so this many fill more lines
    // than the area shows; greedy wrapping lays out those lines the same
    // as for the whole text.
    const int lines = height() / std::max(1, fontMetrics().lineSpacing()) + 2;
    return std::max<qsizetype>(256, qsizetype(lines) * (width() + 1));
}

void ReturnArea::setReturnText(const QString &text)
{
    m_text = text;
    if (!m_layOutPending) {
        m_layOutPending = true;
        QMetaObject::invokeMethod(this, &ReturnArea::layOutText, Qt::QueuedConnection);
    }
}

void ReturnArea::layOutText()
{
    m_layOutPending = false;
    const qsizetype shown = laidOutLength();
    setText(m_text.size() <= shown ? m_text : m_text.left(shown));
}

void ReturnArea::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    layOutText();
}

namespace {

// Where the label's selection positions fall in its text: the label counts
// a CR LF as one line break.
qsizetype textIndex(const QString &text, qsizetype position)
{
    qsizetype index = 0;
    for (; position > 0 && index < text.size(); --position)
        index += text.mid(index, 2) == QLatin1String("\r\n") ? 2 : 1;
    return index;
}

} // namespace

void ReturnArea::copySelection() const
{
    if (!hasSelectedText())
        return;
    const qsizetype from = selectionStart();
    const qsizetype start = textIndex(text(), from);
    const qsizetype end = textIndex(text(), from + selectedText().size());
    const bool toTheEnd = end >= text().size();
    QGuiApplication::clipboard()->setText(toTheEnd ? m_text.mid(start) : m_text.mid(start, end - start));
}

void ReturnArea::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy && hasSelectedText()) {
        copySelection();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ReturnArea::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("&Copy"), this, &ReturnArea::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(hasSelectedText());
    QAction *all = menu.addAction(tr("Select All"), this, [this] {
        setSelection(0, int(text().size() - text().count(QLatin1String("\r\n"))));
    });
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}
