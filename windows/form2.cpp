#include "form2.h"

#include "warningsign.h"

#include <QStringBuilder>
#include <QStyle>

Form2::Form2(QWidget *parent)
    : PeerWindow(QStringLiteral("Server"), parent)
{
    setUpControls({.sendText = &Text1,
                   .listenPort = &Text2,
                   .toPort = &Text3,
                   .toIp = &Text4,
                   .sendCaption = &Label5,
                   .listenCaption = &Label1,
                   .toPortCaption = &Label2,
                   .toIpCaption = &Label3,
                   .startListen = &Command1,
                   .returnArea = &l1,
                   .endpoint = &Winsock2,
                   .statusLine = &Label4});
    placeInTwips(4620, 3360,
                 {
                     {&Label1, "Label1", 285, 180, 900, 300},
                     {&Text2, "Text2", 1185, 150, 735, 285},
                     {&Command1, "Command1", 2700, 135, 1095, 300},
                     {&Label2, "Label2", 285, 600, 810, 315},
                     {&Text3, "Text3", 1185, 570, 735, 285},
                     {&Label3, "Label3", 2145, 600, 465, 255},
                     {&Text4, "Text4", 2685, 570, 1635, 285},
                     {&Check1, "Check1", 285, 945, 2115, 255},
                     {&Label5, "Label5", 285, 1290, 885, 240},
                     {&Text1, "Text1", 1185, 1260, 3135, 285},
                     {&l1, "l1", 285, 1740, 4020, 1095},
                     {&Label4, "Label4", 285, 2985, 4110, 345},
                 });
    setFocusOrder({&Text1, &Text2, &Text3, &Text4, &Check1, &Command1});
    // The sign's place: right of the check box, on its row, in room the
    // window leaves empty.
    m_answerSign.setObjectName(QStringLiteral("answerSign"));
    WarningSign::placeBeside(&m_answerSign, &Check1);
    m_answerSign.hide();
    Winsock2.setObjectName(QStringLiteral("Winsock2"));
    WarningSign::describe(&Check1, checkDescription());
    Label4.setToolTip(tr("After each arrival: the port this window listens on, and the port the datagram came from"));

    connect(&Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
    connect(&Text1, &QLineEdit::textChanged, this, &Form2::Text1_Change);
    connect(&Winsock2, &DatagramEndpoint::DataArrival, this, &Form2::Winsock2_DataArrival);
}

QString Form2::checkDescription()
{
    return tr("While ticked, every arrival is answered, to its sender, with \"Return Time: \", the date and time, "
              "and the text it carried");
}

QString Form2::statusLine(qint32 localPort, qint32 remotePort)
{
    return QStringLiteral("Connected Local Port = ") % QString::number(localPort) % QStringLiteral(" RemotePort = ")
        % QString::number(remotePort);
}

// The reference is to the kept text, which a later call with other ports replaces.
const QString &Form2::StatusLineText::forPorts(qint32 localPort, qint32 remotePort)
{
    // The null test covers the first call: ports 0 and 0 would match the initial values and return
    // a text never made.
    if (m_text.isNull() || localPort != m_local || remotePort != m_remote) {
        m_local = localPort;
        m_remote = remotePort;
        m_text = statusLine(localPort, remotePort);
    }
    return m_text;
}

void Form2::Command1_Click()
{
    // Form1 also takes To Ip and To Port in this step; here the press only listens.
    startListen([this] {
        listenOnTypedPort(); // Close and Bind
    });
}

void Form2::Text1_Change()
{
    sendTextChanged(); // in the mode that sends each edit
}

void Form2::Winsock2_DataArrival(qint32 bytesTotal)
{
    m_received.resize(0); // empty if GetData fails
    skipOnError([&] { Winsock2.GetData(m_received); });
    showArrival(m_received, bytesTotal); // l1
    Label4.setText(m_status.forPorts(Winsock2.LocalPort(), Winsock2.RemotePort()));
    if (Check1.isChecked())
        answer(m_received);
}

void Form2::answer(QByteArrayView received)
{
    try {
        Winsock2.SendBytes(m_answer.to(received));
        if (Winsock2.lastSendWentOut())
            endAnswerFailure();
    } catch (const EndpointError &error) {
        showFailure(Winsock2.failureOf(error));
    }
}

void Form2::showAnswerFailure(const EndpointFailure &failure)
{
    // Once per kind: a flood of answers that fail alike changes nothing more.
    if (m_answerFailure && m_answerFailure->isLike(failure))
        return;
    m_answerFailure = failure;
    const QString report = ReturnTimeAnswer::failureReport(failure);
    m_answerSign.setToolTip(report);
    WarningSign::showBeside(&m_answerSign, &Check1);
    // The failure first, then what the box does.
    WarningSign::describe(&Check1, report + u'\n' + checkDescription());
}

void Form2::endAnswerFailure()
{
    if (!m_answerFailure)
        return;
    m_answerFailure.reset();
    m_answerSign.hide();
    m_answerSign.setToolTip(QString());
    WarningSign::describe(&Check1, checkDescription());
}
