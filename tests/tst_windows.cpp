// What the client and the server window do alike with their controls:
// where each stands at the opening size, at other fonts and screens and
// as the window grows, the keyboard's order, what assistive tools read and
// each control's tooltip, and what each edit of Send Text sends.

#include "fakeresolver.h"
#include "testsupport.h"
#include "udppeer.h"
#include "windowdriver.h"
#ifdef Q_OS_LINUX
#include "netns.h"
#endif
#include "framepacer.h"
#include "localtimetext.h"
#include "peerwindow.h"
#include "returnarea.h"
#include "steppedtime.h"
#include "testclock.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QProcess>
#include <QScopeGuard>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QDateTime>
#include <QElapsedTimer>
#include <QStyleOption>
#include <QMenu>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QToolTip>

#include <cerrno>

class tst_Windows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { bothWindowsData(); } // every test runs in both windows

    void textsAreNotClipped();
    void controlsStandWhereTheDesignSays_data();
    void controlsStandWhereTheDesignSays();
    void tabOrder();
    void accessibleRolesAndNames();
    void everyEditIsSent();
    void sendingBeforeStartListenUsesAFreePort();
    void badToPortSaysWhereTheTextWent_data();
    void badToPortSaysWhereTheTextWent();
    void longPasteIsSentWhole();
    void hugePasteIsCutToWhatTheBoxHolds_data();
    void hugePasteIsCutToWhatTheBoxHolds();
    void pastedLineIsSentExactly_data();
    void pastedLineIsSentExactly();
    void enterSendsTheLineAgain();
    void windowGrows();
    void windowsOpenApart();
    void everyControlTellsWhatItIsFor();
};

void tst_Windows::controlsStandWhereTheDesignSays_data()
{
    QTest::addColumn<double>("fontScale");
    QTest::newRow("the font as it is") << 1.0;
    QTest::newRow("a font that the design grows for") << 1.37;
}

void tst_Windows::controlsStandWhereTheDesignSays()
{
    // Each control's place and size in twips, 15 to the pixel, in the
    // client area of the window's opening size: the window's controls
    // stand there, all at one scale of at least 1 (the scale at which the
    // texts fit), each value rounded to the pixel.
    QFETCH_GLOBAL(QString, caption);
    QFETCH(double, fontScale);
    struct Place {
        const char *name;
        int left, top, width, height;
    };
    const QList<Place> client = {
        {"Label1", 285, 180, 900, 300},  {"Text2", 1185, 150, 735, 285},  {"Command1", 2700, 135, 1095, 300},
        {"Label2", 285, 600, 735, 240},  {"Text3", 1185, 570, 735, 285},  {"Label3", 2145, 600, 465, 285},
        {"Text4", 2685, 570, 1635, 285}, {"Label4", 285, 1035, 885, 240}, {"Text1", 1185, 1005, 3135, 285},
        {"l1", 285, 1425, 4035, 1245},
    };
    const QList<Place> server = {
        {"Label1", 285, 180, 900, 300},   {"Text2", 1185, 150, 735, 285},  {"Command1", 2700, 135, 1095, 300},
        {"Label2", 285, 600, 810, 315},   {"Text3", 1185, 570, 735, 285},  {"Label3", 2145, 600, 465, 255},
        {"Text4", 2685, 570, 1635, 285},  {"Check1", 285, 945, 2115, 255}, {"Label5", 285, 1290, 885, 240},
        {"Text1", 1185, 1260, 3135, 285}, {"l1", 285, 1740, 4020, 1095},   {"Label4", 285, 2985, 4110, 345},
    };
    const bool isClient = caption == QLatin1String("Client");
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSizeF(before.pointSizeF() * fontScale);
    QApplication::setFont(font);
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    OPEN_WINDOW(driver, caption);

    // The scales at which each value rounds to what the window has.
    double lowest = 1.0;
    double highest = 1e9;
    QStringList values;
    const auto take = [&](const QString &what, int twips, int pixels) {
        lowest = std::max(lowest, (pixels - 0.5) * 15 / twips);
        highest = std::min(highest, (pixels + 0.5) * 15 / twips);
        values << QStringLiteral("%1 %2 twips: %3 px").arg(what).arg(twips).arg(pixels);
    };
    take(QStringLiteral("width"), 4620, driver.window()->width());
    take(QStringLiteral("height"), isClient ? 2925 : 3360, driver.window()->height());
    for (const Place &place : isClient ? client : server) {
        const QWidget *control = driver.window()->findChild<QWidget *>(QLatin1String(place.name));
        QVERIFY2(control, place.name);
        const QRect at = control->geometry();
        const QString name = QString::fromLatin1(place.name);
        take(name + QStringLiteral(" left"), place.left, at.x());
        take(name + QStringLiteral(" top"), place.top, at.y());
        take(name + QStringLiteral(" width"), place.width, at.width());
        take(name + QStringLiteral(" height"), place.height, at.height());
    }
    QVERIFY2(lowest <= highest,
             qPrintable(QStringLiteral("no one scale of at least 1 gives every place: ") + values.join(QStringLiteral("; "))));
    if (fontScale == 1.0)
        qInfo("at a scale in [%.4f, %.4f]", lowest, highest);
}

void tst_Windows::textsAreNotClipped()
{
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    QWidget *window = driver.window();
    QCOMPARE(window->windowTitle(), caption);

    for (QWidget *control : window->findChildren<QWidget *>()) {
        const QFontMetrics metrics = control->fontMetrics();
        const QString name = control->objectName();
        QVERIFY2(window->rect().contains(control->geometry()), qPrintable(name));
        if (auto *label = qobject_cast<QLabel *>(control)) {
            const QRect needed = metrics.boundingRect(label->contentsRect(), int(label->alignment()), label->text());
            QVERIFY2(label->contentsRect().contains(needed), qPrintable(name));
        } else if (auto *area = qobject_cast<WrappingLabel *>(control)) {
            QCOMPARE(driver.paintedLines(qPrintable(name)), QStringList {area->text()});
            QVERIFY2(area->width() >= metrics.horizontalAdvance(area->text()), qPrintable(name));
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

void tst_Windows::tabOrder()
{
    QFETCH_GLOBAL(QString, caption);
    const QStringList order = caption == QLatin1String("Client")
        ? QStringList {"Text1", "Text2", "Text3", "Text4", "Command1", "Text1"}
        : QStringList {"Text1", "Text2", "Text3", "Text4", "Check1", "Command1", "Text1"};
    OPEN_WINDOW(driver, caption);
    QCOMPARE(QApplication::focusWidget()->objectName(), order.front());
    for (const QString &next : order.mid(1)) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), next);
    }
}

void tst_Windows::accessibleRolesAndNames()
{
    // What a screen reader announces: the window as a window with its
    // caption, and each control with its role and name.
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(driver.window());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), caption);

    QList<std::tuple<const char *, QAccessible::Role, QString>> controls = {
        {"Text1", QAccessible::EditableText, "Send Text"}, {"Text2", QAccessible::EditableText, "Listen Port"},
        {"Text3", QAccessible::EditableText, "To Port"},   {"Text4", QAccessible::EditableText, "To Ip"},
        {"Command1", QAccessible::Button, "Start Listen"}, {"l1", QAccessible::StaticText, "Return"},
    };
    if (caption == QLatin1String("Server")) {
        controls.push_back({"Check1", QAccessible::CheckBox, "Auto Return Time String"});
        controls.push_back({"Label4", QAccessible::StaticText, "Status"});
    }
    for (const auto &[name, role, text] : controls) {
        QWidget *control = driver.window()->findChild<QWidget *>(QString::fromLatin1(name));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
        QVERIFY2(accessible, name);
        QCOMPARE(accessible->role(), role);
        QCOMPARE(accessible->text(QAccessible::Name), text);
        QCOMPARE(accessible->parent(), window); // inside the window, where focus moves
    }
}

void tst_Windows::everyEditIsSent()
{
    // (A window sends to an address within the edit's handler: once the
    // key is handled, anything it sent is there to be read.)
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    QVERIFY(peer.nothingWaiting()); // other boxes' edits are not sent

    driver.retype("Text1", QStringLiteral("ab"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("a"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("ab"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Left);
    QTest::keyClick(driver.box("Text1"), Qt::Key_Delete);
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("a"));
    QVERIFY(peer.nothingWaiting());
}

void tst_Windows::sendingBeforeStartListenUsesAFreePort()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text1", QStringLiteral("x"));
    const std::optional<Datagram> got = peer.receive();
    QVERIFY2(got, "no datagram came in time");
    QVERIFY(got->fromPort != 0);
    QVERIFY(peer.send("back", got->fromPort));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("back"));
}

void tst_Windows::badToPortSaysWhereTheTextWent_data()
{
    QTest::addColumn<QString>("toPort");
    QTest::addColumn<bool>("afterAnArrival"); // from another peer, which RemotePort then names
    QTest::newRow("emptied") << QString() << false;
    QTest::newRow("typo") << QStringLiteral("4000x") << false;
    QTest::newRow("typo after an arrival") << QStringLiteral("4000x") << true;
}

void tst_Windows::badToPortSaysWhereTheTextWent()
{
    // A To Port that is no port: the edit still goes out, to RemotePort as
    // it is, and To Port's sign says which port that is, and why.
    QFETCH(QString, toPort);
    QFETCH(bool, afterAnArrival);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    driver.retype("Text1", QStringLiteral("x"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("x"));
    LoopbackPeer other;
    if (afterAnArrival) {
        QVERIFY(other.send("hello", driver.localPort()));
        QTRY_COMPARE(driver.returnText(), QStringLiteral("hello"));
    }
    driver.retype("Text3", toPort);
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("y"));
    LoopbackPeer &reached = afterAnArrival ? other : peer;
    QCOMPARE_NEXT_DATAGRAM(reached, QByteArray("xy"));
    const QString why = afterAnArrival ? QStringLiteral("the port the last arrival came from")
                                       : QStringLiteral("the last port that To Port gave");
    const QString sign = driver.failureIn("Text3");
    QVERIFY2(sign.endsWith(QStringLiteral("; sent to port %1, %2").arg(reached.port()).arg(why)), qPrintable(sign));
    QVERIFY(!driver.errorBox());
}

void tst_Windows::longPasteIsSentWhole()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    const QString text = QString(40000, u'p'); // longer than a line edit's default limit
    driver.pasteOver("Text1", text);
    QCOMPARE(driver.box("Text1")->text(), text);
    QCOMPARE_NEXT_DATAGRAM(peer, text.toUtf8());
}

void tst_Windows::hugePasteIsCutToWhatTheBoxHolds_data()
{
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<int>("most"); // what its content can be
    QTest::newRow("Send Text: one datagram and a character") << QByteArray("Text1") << DatagramEndpoint::LargestDatagram + 1;
    QTest::newRow("To Ip: a host name with brackets and a scope") << QByteArray("Text4") << 300;
    QTest::newRow("Listen Port: an IPv6 address with its interface and a port") << QByteArray("Text2") << 80;
    QTest::newRow("To Port") << QByteArray("Text3") << 16;
}

void tst_Windows::hugePasteIsCutToWhatTheBoxHolds()
{
    // Ten megabytes pasted: the box keeps their start, as much as its
    // content can be. Send Text then holds more than a datagram carries:
    // nothing goes out, and the box says that the paste was cut.
    QFETCH(QByteArray, box);
    QFETCH(int, most);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    QString pasted;
    for (int i = 0; pasted.size() < 10'000'000; ++i)
        pasted += QString::number(i) + u' ';
    driver.pasteOver(box.constData(), pasted);
    const QString kept = driver.box(box.constData())->text();
    QVERIFY2(kept.size() <= most && kept.size() >= most / 2, qPrintable(QString::number(kept.size())));
    QVERIFY(pasted.startsWith(kept));
    if (box == "Text1") {
        QVERIFY(peer.nothingWaiting());
        const QString tip = driver.failureIn("Text1");
        QVERIFY2(tip.startsWith(EndpointError::system(EMSGSIZE, {}).report()), qPrintable(tip));
        QVERIFY2(tip.endsWith(QStringLiteral("Send Text holds at most %1 characters, and cuts a longer paste there").arg(most)),
                 qPrintable(tip));
    }
}

void tst_Windows::pastedLineIsSentExactly_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("carriage return") << QStringLiteral("before\rafter");
    QTest::newRow("CR LF") << QStringLiteral("one\r\ntwo");
    QTest::newRow("tab") << QStringLiteral("a\tb");
    QTest::newRow("control characters") << QStringLiteral("\x01\x1b[0m\x7f\u0085");
    QTest::newRow("outside the BMP") << QStringLiteral("\U0001F600 \U0001D11E");
    QTest::newRow("blanks at the ends") << QStringLiteral("  padded  ");
    QTest::newRow("nothing: the box cleared") << QString();
}

void tst_Windows::pastedLineIsSentExactly()
{
    // What goes on the wire is the box's text in UTF-8, nothing dropped,
    // added or changed.
    QFETCH(QString, line);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.pasteOver("Text1", line);
    QCOMPARE(driver.box("Text1")->text(), line);
    const std::optional<Datagram> got = peer.receive();
    QVERIFY2(got, "no datagram came in time");
    QCOMPARE(got->bytes, line.toUtf8());
    QVERIFY(peer.nothingWaiting());
}

void tst_Windows::enterSendsTheLineAgain()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text1", QStringLiteral("ab"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("a"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("ab"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Return);
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("ab"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Enter); // the keypad's
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("ab"));
    QCOMPARE(driver.box("Text1")->text(), QStringLiteral("ab"));
    QVERIFY(peer.nothingWaiting());
}

void tst_Windows::windowGrows()
{
    // The window opens at its smallest size. Made larger, the Return area
    // grows with it and shows more of a long text; the status line stays
    // below it; Send Text and To Ip grow to the right; the other controls
    // keep their places. Back at the opening size, all are as they opened.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    QWidget *window = driver.window();
    const QSize opening = window->size();
    QCOMPARE(window->minimumSize(), opening);
    QVERIFY(window->maximumSize().width() > opening.width());
    QMap<QString, QRect> places;
    for (QWidget *control : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        places[control->objectName()] = control->geometry();

    driver.listen(peer.port());
    QByteArray lines;
    for (int i = 1; i <= 40; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    QVERIFY(peer.send(lines, driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QString::fromLatin1(lines));
    const int shownBefore = int(driver.paintedLines("l1").size());

    window->resize(opening + QSize(200, 300));
    QTRY_COMPARE(window->size(), opening + QSize(200, 300));
    for (QWidget *control : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        const QString name = control->objectName();
        const QRect before = places.value(name);
        if (name == QLatin1String("l1"))
            QCOMPARE(control->geometry(), before.adjusted(0, 0, 200, 300));
        else if (name == QLatin1String("Label4") && caption == QLatin1String("Server"))
            QCOMPARE(control->geometry(), before.translated(0, 300).adjusted(0, 0, 200, 0));
        else if (name == QLatin1String("Text1") || name == QLatin1String("Text4"))
            QCOMPARE(control->geometry(), before.adjusted(0, 0, 200, 0));
        else
            QCOMPARE(control->geometry(), before);
    }
    // (At once, or once the resize pauses where laying out is slow.)
    const qsizetype shownAfter = shownBefore + 300 / driver.area("l1")->fontMetrics().lineSpacing() - 1;
    QTRY_VERIFY2(driver.paintedLines("l1").size() >= shownAfter,
                 qPrintable(QStringLiteral("%1 lines before, %2 after").arg(shownBefore).arg(driver.paintedLines("l1").size())));
    QCOMPARE(driver.paintedLines("l1").front(), QStringLiteral("line 1"));

    // It cannot be made smaller than it opened.
    window->resize(opening - QSize(50, 50));
    QTRY_COMPARE(window->size(), opening);
    for (QWidget *control : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        QCOMPARE(control->geometry(), places.value(control->objectName()));
}

void tst_Windows::windowsOpenApart()
{
    // At start the two windows stand side by side on the screen, within the
    // room its task bars leave, so that both can be used at once. On a
    // screen too narrow for both, each is at an edge, the server window
    // whole: they overlap by no more than they must (and the room left for
    // window frames, which are not known before the windows show). Run at
    // scale 1 and 2, and on a small screen.
    OPEN_WINDOW(driver, QStringLiteral("Client"));
    QWidget *server = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->windowTitle() == QLatin1String("Server") && window->isVisible())
            server = window;
    }
    QVERIFY(server);
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        QCOMPARE(server->devicePixelRatio(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    const QRect client = driver.window()->frameGeometry();
    const QRect serverFrame = server->frameGeometry();
    const QRect room = driver.window()->screen()->availableGeometry();
    const QString where = QStringLiteral("in %9x%10: client %1,%2 %3x%4, server %5,%6 %7x%8")
                              .arg(client.x())
                              .arg(client.y())
                              .arg(client.width())
                              .arg(client.height())
                              .arg(serverFrame.x())
                              .arg(serverFrame.y())
                              .arg(serverFrame.width())
                              .arg(serverFrame.height())
                              .arg(room.width())
                              .arg(room.height());
    QVERIFY2(room.contains(client), qPrintable(where));
    QVERIFY2(room.contains(serverFrame), qPrintable(where));
    const int mustOverlap = client.width() + serverFrame.width() - room.width();
    if (mustOverlap < 0) {
        QVERIFY2(!client.intersects(serverFrame), qPrintable(where));
    } else {
        const int frames = 16; // a border each side
        QCOMPARE(client.left(), room.left());
        QVERIFY2(client.intersected(serverFrame).width() <= mustOverlap + frames, qPrintable(where));
    }
}

void tst_Windows::everyControlTellsWhatItIsFor()
{
    // A tooltip, and the same for assistive tools, on every control that
    // takes input, and on the status line.
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    QStringList controls {QStringLiteral("Text1"), QStringLiteral("Text2"), QStringLiteral("Text3"), QStringLiteral("Text4"),
                          QStringLiteral("Command1")};
    if (caption == QLatin1String("Server"))
        controls << QStringLiteral("Check1");
    for (const QString &name : std::as_const(controls)) {
        auto *control = driver.window()->findChild<QWidget *>(name);
        QVERIFY2(control, qPrintable(name));
        QVERIFY2(control->toolTip().size() > 20, qPrintable(name + u' ' + control->toolTip()));
        QCOMPARE(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Description), control->toolTip());
    }
    QVERIFY2(driver.box("Text4")->toolTip().contains(QStringLiteral("host name")), qPrintable(driver.box("Text4")->toolTip()));
    const QString startListen = driver.window()->findChild<QWidget *>(QStringLiteral("Command1"))->toolTip();
    QVERIFY2(startListen.contains(QStringLiteral("Listen Port")) && startListen.contains(QStringLiteral("again")),
             qPrintable(startListen));
    if (caption == QLatin1String("Server"))
        QVERIFY(!driver.area("Label4")->toolTip().isEmpty());
}

QTEST_MAIN(tst_Windows)
#include "tst_windows.moc"
