#include "form1.h"

#include "form2.h"
#include "porttext.h"

#include <QShowEvent>

Form1::Form1(QWidget *parent)
    : PeerWindow(QStringLiteral("Client"), parent)
{
    setUpControls({.sendText = &Text1,
                   .listenPort = &Text2,
                   .toPort = &Text3,
                   .toIp = &Text4,
                   .sendCaption = &Label4,
                   .listenCaption = &Label1,
                   .toPortCaption = &Label2,
                   .toIpCaption = &Label3,
                   .startListen = &Command1,
                   .returnArea = &l1,
                   .endpoint = &Winsock1});
    placeInTwips(4620, 2925,
                 {
                     {&Label1, "Label1", 285, 180, 900, 300},
                     {&Text2, "Text2", 1185, 150, 735, 285},
                     {&Command1, "Command1", 2700, 135, 1095, 300},
                     {&Label2, "Label2", 285, 600, 735, 240},
                     {&Text3, "Text3", 1185, 570, 735, 285},
                     {&Label3, "Label3", 2145, 600, 465, 285},
                     {&Text4, "Text4", 2685, 570, 1635, 285},
                     {&Label4, "Label4", 285, 1035, 885, 240},
                     {&Text1, "Text1", 1185, 1005, 3135, 285},
                     {&l1, "l1", 285, 1425, 4035, 1245},
                 });
    setFocusOrder({&Text1, &Text2, &Text3, &Text4, &Command1});
    Winsock1.setObjectName(QStringLiteral("Winsock1"));

    connect(&Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(&Text1, &QLineEdit::textChanged, this, &Form1::Text1_Change);
    connect(&Winsock1, &DatagramEndpoint::DataArrival, this, &Form1::Winsock1_DataArrival);
}

void Form1::showEvent(QShowEvent *event)
{
    // Load comes once, before the window is first displayed.
    if (!m_loaded) {
        m_loaded = true;
        Form_Load();
        activateWindow();
    }
    QWidget::showEvent(event);
}

void Form1::Form_Load()
{
    auto *server = new Form2; // no owner: it outlives this window if need be
    // Side by side, so that both can be used at once.
    const bool sideBySide = placeApart(this, server);
    server->show();
    if (sideBySide)
        raise(); // in front of the server window, which was made after it
}

void Form1::Command1_Click()
{
    startListen([this] {
        Winsock1.setRemoteHost(Text4.text());
        takeToPort();
        listenOnTypedPort(); // Close and Bind
    });
}

void Form1::Text1_Change()
{
    sendTextChanged(); // in the mode that sends each edit
}

void Form1::Winsock1_DataArrival(qint32 bytesTotal)
{
    m_received.resize(0); // empty if GetData fails
    skipOnError([&] { Winsock1.GetData(m_received); });
    showArrival(m_received, bytesTotal); // l1
}
