#pragma once

#include "datagramendpoint.h"
#include "peerwindow.h"
#include "returnarea.h"
#include "returntimeanswer.h"
#include "wrappinglabel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <optional>

// Members and handlers keep the design's names (Text1 Send Text, Text2
// Listen Port, Text3 To Port, Text4 To Ip, Command1 Start Listen, l1 the
// Return area; docs/design.md has the table of every name in both windows,
// Label4 among them).
// The server window: the client window's listening, sending and showing,
// plus a status line after each arrival and, while Check1 is ticked, an
// answer to each arrival with the date and time and the received text.
class Form2 : public PeerWindow
{
    Q_OBJECT

public:
    explicit Form2(QWidget *parent = nullptr);

private:
    void Command1_Click();
    void Text1_Change();
    void Winsock2_DataArrival(qint32 bytesTotal);

    static QString statusLine(qint32 localPort, qint32 remotePort);
    static QString checkDescription(); // what Check1 does
    // The automatic answer to an arrival. One that fails shows beside Check1,
    // as a box shows a failed send, until an answer goes out again.
    void answer(QByteArrayView received);
    void showAnswerFailure(const EndpointFailure &failure) override;
    void endAnswerFailure();

    QLabel Label1 {QStringLiteral("Listen Port"), this};
    QLineEdit Text2 {QStringLiteral("3001"), this};
    QPushButton Command1 {QStringLiteral("Start Listen"), this};
    QLabel Label2 {QStringLiteral("To Port"), this};
    QLineEdit Text3 {QStringLiteral("2000"), this};
    QLabel Label3 {QStringLiteral("To Ip"), this};
    QLineEdit Text4 {QStringLiteral("127.0.0.1"), this};
    QCheckBox Check1 {QStringLiteral("Auto Return Time String"), this};
    QLabel Label5 {QStringLiteral("Send Text"), this};
    QLineEdit Text1 {QStringLiteral("Text1"), this};
    ReturnArea l1 {QStringLiteral("Return"), this};
    WrappingLabel Label4 {QStringLiteral("Status"), this};
    QLabel m_answerSign {this}; // beside Check1 while answers fail
    DatagramEndpoint Winsock2 {this};

    // The status line changes only when a port does: made anew only then.
    class StatusLineText
    {
    public:
        const QString &forPorts(qint32 localPort, qint32 remotePort);

    private:
        qint32 m_local = 0;
        qint32 m_remote = 0;
        QString m_text;
    };

    StatusLineText m_status;
    ReturnTimeAnswer m_answer;
    QByteArray m_received;                          // the arrival's bytes, kept from arrival to arrival
    std::optional<EndpointFailure> m_answerFailure; // the one shown; none while answers go out
};
