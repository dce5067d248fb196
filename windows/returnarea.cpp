#include "returnarea.h"

#include <QHelpEvent>
#include <QToolTip>

void ReturnArea::setArrival(const QString &text, const NetAddress &sender)
{
    m_sender = sender;
    setText(text);
}

QString ReturnArea::senderText() const
{
    if (!m_sender.isValid())
        return {};
    return tr("From %1, port %2").arg(m_sender.text()).arg(m_sender.port);
}

bool ReturnArea::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const QString from = senderText();
        if (from.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), from, this);
        return true;
    }
    return WrappingLabel::event(event);
}
