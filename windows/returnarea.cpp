#include "returnarea.h"

#include "answertally.h"

#include "localtimetext.h"
#include "wallclock.h"

#include <QDateTime>
#include <QHelpEvent>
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

void ReturnArea::setArrival(const QString &text, const NetAddress &sender, qint32 bytes, std::optional<qint64> roundTripNs,
                            const NetAddress &group)
{
    m_sender = sender;
    m_group = group;
    m_bytes = bytes;
    m_roundTripNs = roundTripNs;
    m_arrivedMs = WallClock::nowMs();
    ++m_shown;
    setText(text);
}

QString ReturnArea::senderText() const
{
    if (!m_sender.isValid())
        return {};
    // The time of day as the answers write it, in the regional format, with its milliseconds.
    const QLocale locale = QLocale::system();
    const QString at
        = locale.toString(QDateTime::fromMSecsSinceEpoch(m_arrivedMs).time(), LocalTimeText::timeFormatWithMilliseconds(locale));
    const QString size = m_bytes == 1 ? tr("1 byte") : tr("%1 bytes").arg(m_bytes);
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
