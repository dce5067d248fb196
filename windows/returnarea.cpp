#include "returnarea.h"

#include "answertally.h"
#include "escapes.h"
#include "localtimetext.h"
#include "wallclock.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QMenu>
#include <QToolTip>

ReturnArea::ReturnArea(const QString &text, QWidget *parent)
    : WrappingLabel(text, parent)
{
    setScrollable(true);
    setAccessibleDescription(tr("The text of the last datagram that arrived. %1 takes the keyboard here; "
                                "Page Up, Page Down, Ctrl+Home and Ctrl+End scroll, Ctrl+A and Ctrl+C copy.")
                                 .arg(focusKey().toString(QKeySequence::NativeText)));
}

QKeySequence ReturnArea::focusKey()
{
    return QKeySequence(Qt::ALT | Qt::Key_R);
}

void ReturnArea::setArrival(const QString &text, QByteArrayView arrived, const NetAddress &sender, qint32 bytes,
                            std::optional<qint64> roundTripNs, const NetAddress &group)
{
    m_arrived.resize(0); // keeps its capacity
    m_arrived.append(arrived);
    m_hasArrival = true;
    m_sender = sender;
    m_group = group;
    m_bytes = bytes;
    m_roundTripNs = roundTripNs;
    m_arrivedMs = WallClock::nowMs();
    ++m_shown;
    setText(m_showsBytes ? bytesView(m_arrived) : text);
}

void ReturnArea::addToContextMenu(QMenu *menu)
{
    menu->addSeparator();
    QAction *bytes = menu->addAction(tr("Show bytes"));
    bytes->setCheckable(true);
    bytes->setChecked(m_showsBytes);
    connect(bytes, &QAction::toggled, this, &ReturnArea::setShowsBytes);
}

void ReturnArea::setShowsBytes(bool shown)
{
    // The bytes in a fixed-pitch font, so that their columns stand; the
    // text in the window's own font again.
    m_showsBytes = shown;
    setFont(shown ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont());
    setAttribute(Qt::WA_SetFont, shown);
    if (m_hasArrival)
        setText(shown ? bytesView(m_arrived) : QString::fromUtf8(m_arrived));
}

QString ReturnArea::senderText() const
{
    if (!m_sender.isValid())
        return {};
    // The time of day as the answers write it, in the regional format, with its milliseconds.
    const QLocale locale = QLocale::system();
    const QString at
        = locale.toString(QDateTime::fromMSecsSinceEpoch(m_arrivedMs).time(), LocalTimeText::timeFormatWithMilliseconds(locale));
    QString size = m_bytes == 1 ? tr("1 byte") : tr("%1 bytes").arg(m_bytes);
    if (const qsizetype stray = bytesNotUtf8(m_arrived); stray > 0)
        size += stray == 1 ? tr(", 1 of them not UTF-8") : tr(", %1 of them not UTF-8").arg(stray);
    QString text = tr("From %1, port %2").arg(m_sender.text()).arg(m_sender.port);
    if (m_group.isValid())
        text += tr(", to group %1").arg(m_group.text());
    text += u'\n' + tr("%1 at %2").arg(size, at);
    if (m_roundTripNs)
        text += u'\n' + tr("The answer to a text sent %1 before").arg(AnswerTally::roundTripText(*m_roundTripNs));
    return text + u'\n' + tr("Datagram %1 that this window has shown").arg(m_shown);
}

bool ReturnArea::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        // Who sent the text, and how to get here by keyboard.
        const QString keys = tr("%1: to this area by keyboard").arg(focusKey().toString(QKeySequence::NativeText));
        const QString from = senderText();
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), from.isEmpty() ? keys : from + u'\n' + keys, this);
        return true;
    }
    return WrappingLabel::event(event);
}
