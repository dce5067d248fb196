#pragma once

#include "datagramendpoint.h"
#include "peerwindow.h"
#include "returnarea.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// Members and handlers keep the design's names (Text1 Send Text, Text2
// Listen Port, Text3 To Port, Text4 To Ip, Command1 Start Listen, l1 the
// Return area; docs/design.md has the table of every name in both windows,
// Label4 among them).
// The client window: listens on a port, sends every edit of its Send Text
// line to the destination, and shows each arriving text in its Return area.
class Form1 : public PeerWindow
{
    Q_OBJECT

public:
    explicit Form1(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Form_Load();
    void Command1_Click();
    void Text1_Change();
    void Winsock1_DataArrival(qint32 bytesTotal);

    QLabel Label1 {QStringLiteral("Listen Port"), this};
    QLineEdit Text2 {QStringLiteral("2000"), this};
    QPushButton Command1 {QStringLiteral("Start Listen"), this};
    QLabel Label2 {QStringLiteral("To Port"), this};
    QLineEdit Text3 {QStringLiteral("3001"), this};
    QLabel Label3 {QStringLiteral("To Ip"), this};
    QLineEdit Text4 {QStringLiteral("127.0.0.1"), this};
    QLabel Label4 {QStringLiteral("Send Text"), this};
    QLineEdit Text1 {QStringLiteral("Text1"), this};
    ReturnArea l1 {QStringLiteral("Return"), this};
    DatagramEndpoint Winsock1 {this};
    QByteArray m_received; // the arrival's bytes, kept from arrival to arrival

    bool m_loaded = false;
};
