// The start of the program: the client window's Load opens the server window
// first; the client comes up in front, with the focus in its Send Text box.

#include "form1.h"
#include "udppeer.h"
#include "windowdriver.h"

#include <QPointer>
#include <QWindow>

class ShowOrder : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The native windows, in the order they go on screen.
        if (event->type() == QEvent::Show && watched->isWindowType())
            shown.push_back(static_cast<QWindow *>(watched)->title());
        return false;
    }
    QStringList shown;
};

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void serverOpensFirst();
    void initialTextsAreNotSent();
    void closingTheClientLeavesTheServer();
};

void tst_Startup::serverOpensFirst()
{
    ShowOrder order;
    qApp->installEventFilter(&order);
    OPEN_WINDOW(driver, QStringLiteral("Client"));
    qApp->removeEventFilter(&order);
    QCOMPARE(order.shown, (QStringList {QStringLiteral("Server"), QStringLiteral("Client")}));

    QWidget *server = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->windowTitle() == QLatin1String("Server"))
            server = top;
    }
    QVERIFY(server);
    QVERIFY(!server->parentWidget()); // no owner
    QVERIFY(server->isVisible());
    QCOMPARE(QApplication::activeWindow(), driver.window());
    QCOMPARE(QApplication::focusWidget(), driver.box("Text1"));
}

void tst_Startup::initialTextsAreNotSent()
{
    // Peers where the starting values point, there before the windows open.
    LoopbackPeer server(QHostAddress::LocalHost, 3001);
    LoopbackPeer client(QHostAddress::LocalHost, 2000);
    if (!server.isBound() || !client.isBound())
        QSKIP("port 3001 or 2000 on 127.0.0.1 is in use on this machine");
    OPEN_WINDOW(driver, QStringLiteral("Client"));
    QVERIFY(server.staysQuiet(300));
    QVERIFY(client.staysQuiet(10));

    // Only an edit sends: the same peers do hear one.
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("!"));
    const std::optional<Datagram> edit = server.receive();
    QVERIFY(edit);
    QCOMPARE(edit->bytes, QByteArray("Text1!"));
}

void tst_Startup::closingTheClientLeavesTheServer()
{
    OPEN_WINDOW(driver, QStringLiteral("Client"));
    QPointer<QWidget> client = driver.window();
    QPointer<QWidget> server;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->windowTitle() == QLatin1String("Server"))
            server = top;
    }
    QVERIFY(server);
    QTest::keySequence(client, QKeySequence::Close);
    QTRY_VERIFY2(!client, "awaited the client window's end once closed"); // closing destroys the window
    QVERIFY(server && server->isVisible());

    LoopbackPeer peer;
    auto *listen = server->findChild<QLineEdit *>(QStringLiteral("Text2"));
    listen->setText(QStringLiteral("0"));
    server->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    const quint16 port = quint16(server->findChild<DatagramEndpoint *>()->LocalPort());
    QVERIFY(peer.send("still listening", port));
    QTRY_COMPARE(server->findChild<WrappingLabel *>(QStringLiteral("l1"))->text(), QStringLiteral("still listening"));
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
