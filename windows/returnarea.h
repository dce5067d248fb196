#pragma once

#include "netaddress.h"
#include "wrappinglabel.h"

// The Return area: the text of the last arrival, and, when the pointer
// rests on it, who sent that text.
class ReturnArea : public WrappingLabel
{
    Q_OBJECT

public:
    using WrappingLabel::WrappingLabel;

    // Keeps the sender as it is; its text is made only when asked for.
    void setArrival(const QString &text, const NetAddress &sender);
    QString senderText() const; // empty before the first arrival

protected:
    bool event(QEvent *event) override;

private:
    NetAddress m_sender;
};
