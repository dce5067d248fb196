#pragma once

#include "netaddress.h"
#include "wrappinglabel.h"

#include <QKeySequence>

#include <optional>

// The Return area: the text of the last arrival (or, with Show bytes on in
// its context menu, its bytes in hex, in a fixed-pitch font), and, when the
// pointer rests on it, who sent that text, its size and how many of its
// bytes are no UTF-8, when it came, how long after the text it answers,
// and how many datagrams the area has shown.
class ReturnArea : public WrappingLabel
{
    Q_OBJECT

public:
    // The key that takes the focus to the area from anywhere in its window:
    // the area is not in the Tab order.
    static QKeySequence focusKey();

    explicit ReturnArea(const QString &text, QWidget *parent = nullptr);

    // Keeps the sender and the time as they are; their text is made only
    // when asked for.
    // `roundTripNs`: since the text it answers went, where it answers one.
    // `arrived`: the datagram's bytes, `text` as they read in UTF-8.
    void setArrival(const QString &text, QByteArrayView arrived, const NetAddress &sender, qint32 bytes,
                    std::optional<qint64> roundTripNs = std::nullopt, const NetAddress &group = {});
    bool showsBytes() const { return m_showsBytes; }
    void setShowsBytes(bool shown); // what Show bytes in the context menu does
    QString senderText() const;     // empty before the first arrival

protected:
    bool event(QEvent *event) override;
    void addToContextMenu(QMenu *menu) override;

private:
    QByteArray m_arrived; // the last arrival's bytes, kept from arrival to arrival
    bool m_hasArrival = false;
    bool m_showsBytes = false;
    NetAddress m_sender;
    NetAddress m_group; // the group it was sent to, if any
    qint32 m_bytes = 0;
    std::optional<qint64> m_roundTripNs;
    qint64 m_arrivedMs = 0; // since the epoch
    quint64 m_shown = 0;    // arrivals since the window opened
};
