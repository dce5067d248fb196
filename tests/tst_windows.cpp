// What the client and the server window do alike: layout, keyboard order,
// sending every edit, showing arrivals as plain text, and reporting Start
// Listen failures while going on working.

#include "loopbackpeer.h"
#include "windowdriver.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QStyleOption>

#include <cerrno>

class tst_Windows : public QObject
{
    Q_OBJECT

private slots:
    void textsAreNotClipped_data();
    void textsAreNotClipped();
    void tabOrder_data();
    void tabOrder();
    void boxesAreNamedByTheirCaptions_data();
    void boxesAreNamedByTheirCaptions();

    void everyEditIsSent_data();
    void everyEditIsSent();
    void clearingSendsTheEmptyText_data();
    void clearingSendsTheEmptyText();
    void sendingBeforeStartListenUsesAFreePort_data();
    void sendingBeforeStartListenUsesAFreePort();
    void emptiedToPortSendsToThePreviousPort_data();
    void emptiedToPortSendsToThePreviousPort();
    void longPasteIsSentWhole_data();
    void longPasteIsSentWhole();

    void arrivalShownAsPlainText_data();
    void arrivalShownAsPlainText();
    void arrivalCanBeSelectedAndCopied_data();
    void arrivalCanBeSelectedAndCopied();

    void startListenTwiceOnOnePort_data();
    void startListenTwiceOnOnePort();
    void startListenFailureIsReported_data();
    void startListenFailureIsReported();
    void badToPortLeavesTheEndpointBound();

private:
    static void bothWindows();
};

void tst_Windows::bothWindows()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("client") << QStringLiteral("Client");
    QTest::newRow("server") << QStringLiteral("Server");
}

void tst_Windows::textsAreNotClipped_data()
{
    bothWindows();
}

void tst_Windows::textsAreNotClipped()
{
    QFETCH(QString, caption);
    WindowDriver driver(caption);
    QWidget *window = driver.window();
    QCOMPARE(window->windowTitle(), caption);
    QCOMPARE(window->minimumSize(), window->maximumSize()); // fixed size

    for (QWidget *control : window->findChildren<QWidget *>()) {
        const QFontMetrics metrics = control->fontMetrics();
        const QString name = control->objectName();
        QVERIFY2(window->rect().contains(control->geometry()), qPrintable(name));
        if (auto *label = qobject_cast<QLabel *>(control)) {
            const QRect needed = metrics.boundingRect(label->contentsRect(), int(label->alignment()), label->text());
            QVERIFY2(label->contentsRect().contains(needed), qPrintable(name));
        } else if (auto *box = qobject_cast<QLineEdit *>(control)) {
            QStyleOptionFrame option;
            option.initFrom(box);
            option.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box);
            const QRect contents = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
            QVERIFY2(contents.width() >= metrics.horizontalAdvance(box->text()) + 4, qPrintable(name));
            QVERIFY2(box->height() >= box->sizeHint().height(), qPrintable(name));
        } else if (auto *button = qobject_cast<QPushButton *>(control)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            QVERIFY2(contents.width() >= metrics.horizontalAdvance(button->text()), qPrintable(name));
            QVERIFY2(contents.height() >= metrics.height(), qPrintable(name));
        } else if (auto *check = qobject_cast<QCheckBox *>(control)) {
            QStyleOptionButton option;
            option.initFrom(check);
            option.text = check->text();
            const QRect contents = check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
            QVERIFY2(contents.width() >= metrics.horizontalAdvance(check->text()), qPrintable(name));
            QVERIFY2(check->height() >= metrics.height(), qPrintable(name));
        }
    }
}

void tst_Windows::tabOrder_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("client") << QStringLiteral("Client")
                            << QStringList{"Text1", "Text2", "Text3", "Text4", "Command1", "Text1"};
    QTest::newRow("server") << QStringLiteral("Server")
                            << QStringList{"Text1", "Text2", "Text3", "Text4", "Check1", "Command1", "Text1"};
}

void tst_Windows::tabOrder()
{
    QFETCH(QString, caption);
    QFETCH(QStringList, order);
    WindowDriver driver(caption);
    QCOMPARE(QApplication::focusWidget()->objectName(), order.front());
    for (const QString &next : order.mid(1)) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), next);
    }
}

void tst_Windows::boxesAreNamedByTheirCaptions_data()
{
    bothWindows();
}

void tst_Windows::boxesAreNamedByTheirCaptions()
{
    QFETCH(QString, caption);
    WindowDriver driver(caption);
    const QList<std::pair<const char *, QString>> names = {
        {"Text1", "Send Text"}, {"Text2", "Listen Port"}, {"Text3", "To Port"}, {"Text4", "To Ip"}};
    for (const auto &[box, name] : names) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(driver.box(box));
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), name);
    }
}

void tst_Windows::everyEditIsSent_data()
{
    bothWindows();
}

void tst_Windows::everyEditIsSent()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.retype("Text3", QString::number(peer.port()));
    QVERIFY(peer.staysQuiet(50)); // the initial text is not sent, nor are other boxes' edits

    driver.retype("Text1", QStringLiteral("ab"));
    QCOMPARE(peer.receive()->bytes, QByteArray("a"));
    QCOMPARE(peer.receive()->bytes, QByteArray("ab"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Left);
    QTest::keyClick(driver.box("Text1"), Qt::Key_Delete);
    QCOMPARE(peer.receive()->bytes, QByteArray("a"));
    QVERIFY(peer.staysQuiet());
}

void tst_Windows::clearingSendsTheEmptyText_data()
{
    bothWindows();
}

void tst_Windows::clearingSendsTheEmptyText()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.retype("Text3", QString::number(peer.port()));
    driver.retype("Text1", QString());
    const std::optional<Datagram> got = peer.receive();
    QVERIFY(got);
    QCOMPARE(got->bytes, QByteArray());
    QVERIFY(peer.staysQuiet());
}

void tst_Windows::sendingBeforeStartListenUsesAFreePort_data()
{
    bothWindows();
}

void tst_Windows::sendingBeforeStartListenUsesAFreePort()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.retype("Text3", QString::number(peer.port()));
    driver.retype("Text1", QStringLiteral("x"));
    const std::optional<Datagram> got = peer.receive();
    QVERIFY(got);
    QVERIFY(got->fromPort != 0);
    QVERIFY(peer.send("back", got->fromPort));
    QTRY_COMPARE(driver.label("l1")->text(), QStringLiteral("back"));
}

void tst_Windows::emptiedToPortSendsToThePreviousPort_data()
{
    bothWindows();
}

void tst_Windows::emptiedToPortSendsToThePreviousPort()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.retype("Text3", QString::number(peer.port()));
    driver.retype("Text1", QStringLiteral("x"));
    QCOMPARE(peer.receive()->bytes, QByteArray("x"));
    driver.retype("Text3", QString());
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("y"));
    QCOMPARE(peer.receive()->bytes, QByteArray("xy"));
    QVERIFY(!driver.errorBox());
}

void tst_Windows::longPasteIsSentWhole_data()
{
    bothWindows();
}

void tst_Windows::longPasteIsSentWhole()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.retype("Text3", QString::number(peer.port()));
    const QString text = QString(40000, u'p'); // longer than a line edit's default limit
    QGuiApplication::clipboard()->setText(text);
    QLineEdit *send = driver.box("Text1");
    send->setFocus();
    QTest::keySequence(send, QKeySequence::SelectAll);
    QTest::keySequence(send, QKeySequence::Paste);
    QCOMPARE(send->text(), text);
    QCOMPARE(peer.receive()->bytes, text.toUtf8());
}

void tst_Windows::arrivalShownAsPlainText_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lines");
    for (const char *window : {"Client", "Server"}) {
        const QByteArray name(window);
        QTest::addRow("%s, CR LF", window) << QString::fromLatin1(name) << QByteArray("first\r\nsecond") << 2;
        QTest::addRow("%s, markup", window) << QString::fromLatin1(name)
                                            << QByteArray("<b>x</b><br><br><br><img src=\"y\">") << 1;
        QTest::addRow("%s, long line", window) << QString::fromLatin1(name) << QByteArray("word ").repeated(80) << 3;
    }
}

void tst_Windows::arrivalShownAsPlainText()
{
    QFETCH(QString, caption);
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.listen(peer.port());
    QVERIFY(!driver.errorBox());
    QVERIFY(peer.send(bytes, driver.localPort()));
    QLabel *shown = driver.label("l1");
    QTRY_COMPARE(shown->text(), QString::fromUtf8(bytes));
    QVERIFY2(shownLines(shown) >= lines, qPrintable(QString::number(shownLines(shown))));
    if (lines < 3)
        QCOMPARE(shownLines(shown), lines);
}

void tst_Windows::arrivalCanBeSelectedAndCopied_data()
{
    bothWindows();
}

void tst_Windows::arrivalCanBeSelectedAndCopied()
{
    QFETCH(QString, caption);
    LoopbackPeer peer;
    WindowDriver driver(caption);
    driver.listen(peer.port());
    const QString text = QStringLiteral("copy me");
    QVERIFY(peer.send(text.toUtf8(), driver.localPort()));
    QLabel *shown = driver.label("l1");
    QTRY_COMPARE(shown->text(), text);

    // Drag across the text with the mouse, then copy.
    const int middle = shown->fontMetrics().height() / 2;
    QTest::mousePress(shown, Qt::LeftButton, {}, QPoint(1, middle));
    QTest::mouseMove(shown, QPoint(shown->fontMetrics().horizontalAdvance(text) + 10, middle));
    QTest::mouseRelease(shown, Qt::LeftButton, {}, QPoint(shown->fontMetrics().horizontalAdvance(text) + 10, middle));
    QCOMPARE(shown->selectedText(), text);
    QTest::keySequence(shown, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
}

void tst_Windows::startListenTwiceOnOnePort_data()
{
    bothWindows();
}

void tst_Windows::startListenTwiceOnOnePort()
{
    QFETCH(QString, caption);
    const quint16 port = freeUdpPort();
    WindowDriver driver(caption);
    driver.retype("Text2", QString::number(port));
    driver.press("Command1");
    driver.press("Command1");
    QVERIFY(!driver.errorBox());
    QCOMPARE(driver.localPort(), port);
}

void tst_Windows::startListenFailureIsReported_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("toPort");
    QTest::addColumn<QString>("listenPort"); // "busy": a port a peer holds
    QTest::addColumn<int>("error");
    for (const char *window : {"Client", "Server"}) {
        const QString name = QString::fromLatin1(window);
        QTest::addRow("%s, busy Listen Port", window) << name << "9" << "busy" << EADDRINUSE;
        QTest::addRow("%s, Listen Port not a number", window) << name << "9" << "20x0" << 13;
        QTest::addRow("%s, Listen Port out of range", window) << name << "9" << "70000" << 380;
        QTest::addRow("%s, empty Listen Port", window) << name << "9" << "" << 13;
    }
    // Only the client window writes the destination at Start Listen.
    QTest::newRow("Client, empty To Port") << "Client" << "" << "0" << 13;
    QTest::newRow("Client, To Port not a number") << "Client" << "abc" << "0" << 13;
    QTest::newRow("Client, To Port zero") << "Client" << "0" << "0" << 380;
    QTest::newRow("Client, To Port overflow") << "Client" << "4294967296" << "0" << 6;
}

void tst_Windows::startListenFailureIsReported()
{
    QFETCH(QString, caption);
    QFETCH(QString, toPort);
    QFETCH(QString, listenPort);
    QFETCH(int, error);
    LoopbackPeer holder(QHostAddress::AnyIPv4);
    WindowDriver driver(caption);
    driver.retype("Text3", toPort);
    driver.retype("Text2", listenPort == QLatin1String("busy") ? QString::number(holder.port()) : listenPort);
    driver.press("Command1");

    QMessageBox *report = driver.errorBox();
    QVERIFY(report);
    QTRY_VERIFY(report->isVisible());
    QVERIFY(report->isModal());
    QCOMPARE(report->textFormat(), Qt::PlainText);
    QVERIFY2(report->text().startsWith(QStringLiteral("Error %1: ").arg(error)), qPrintable(report->text()));
    report->accept();
    QTRY_VERIFY(!driver.errorBox());

    // The window goes on working.
    LoopbackPeer peer;
    driver.retype("Text3", QString::number(peer.port()));
    driver.retype("Text1", QStringLiteral("still here"));
    bool arrived = false;
    while (!arrived) {
        const std::optional<Datagram> got = peer.receive();
        QVERIFY(got);
        arrived = got->bytes == "still here";
    }
}

void tst_Windows::badToPortLeavesTheEndpointBound()
{
    LoopbackPeer peer;
    WindowDriver driver(QStringLiteral("Client"));
    driver.listen(peer.port());
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    driver.retype("Text3", QString());
    driver.press("Command1");
    QVERIFY(driver.errorBox());
    QCOMPARE(driver.localPort(), port);
    QVERIFY(peer.send("kept", port));
    QTRY_COMPARE(driver.label("l1")->text(), QStringLiteral("kept"));
}

QTEST_MAIN(tst_Windows)
#include "tst_windows.moc"
