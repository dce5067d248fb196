// What the client and the server window do alike: layout, keyboard order,
// sending every edit, showing arrivals as plain text, and reporting Start
// Listen failures while going on working.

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

namespace {

// Counts the paints of a widget.
struct PaintCount : QObject {
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
    int paints = 0;
};

} // namespace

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

    void arrivalShownAsPlainText_data();
    void arrivalShownAsPlainText();
    void arrivalCanBeSelectedAndCopied();
    void longArrivalIsCopiedWhole_data();
    void longArrivalIsCopiedWhole();
    void returnAreaTellsTheSender_data();
    void returnAreaTellsTheSender();
    void returnAreaScrolls_data();
    void returnAreaScrolls();
    void everyMoveShowsTheTextFromItsTop_data();
    void everyMoveShowsTheTextFromItsTop();
    void keysActWhereThePersonClicked();
    void menuCopiesWhatWasSelectedWhenItOpened();
    void windowGrows();
    void wideReturnAreaKeepsTheBarsRoom();
    void windowsOpenApart();
    void floodIsPaintedOncePerFrame();
    void steadyStreamIsPaintedAtItsOwnPace();

    void startListenTwiceOnOnePort();
    void startListenFailureIsReported_data();
    void startListenFailureIsReported();
    void longInputIsQuotedShort_data();
    void longInputIsQuotedShort();
    void failedStartListenKeepsTheWorkingPort_data();
    void failedStartListenKeepsTheWorkingPort();
    void listeningIsShown();
    void listenPortTellsWhereToReachIt();
    void unreachableInTheBed_data();
    void unreachableInTheBed();
    void unreachableAboutAnotherPortIsNotShown();
    void broadcastIsAnsweredByAnotherHost();
    void enterInListenPortStartsListening();
    void failureShowsOnItsBox_data();
    void failureShowsOnItsBox();
    void sendThatWentOutEndsTheSignsWhileOthersWait();
    void nameThatAnswersAtLastEndsItsSign_data();
    void nameThatAnswersAtLastEndsItsSign();
    void failureShowsOnlyWhileItsBoxNamesIt_data();
    void failureShowsOnlyWhileItsBoxNamesIt();
    void sendsThatDidNotGoAreNotCounted();
    void signHasOneLook_data();
    void signHasOneLook();
    void answersAreCounted_data();
    void answersAreCounted();
    void nameBeingLookedUpIsMarked();
    void nameFailsInTimeWithEveryThreadHeld();
    void everyControlTellsWhatItIsFor();
    void toPortKeepsBothReasons();
    void withoutIPv6TheDestinationSaysSo();
    void nobodyListeningIsShown_data();
    void nobodyListeningIsShown();
    void answerAboutAnEarlierDestinationIsNotShown();
    void listenPortShowsTheBoundPort();
    void badToPortAtStartListen();

private:
    void checkReport(WindowDriver &driver, const QString &begins);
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
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    QVERIFY(peer.staysQuiet(50)); // other boxes' edits are not sent

    driver.retype("Text1", QStringLiteral("ab"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("a"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("ab"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Left);
    QTest::keyClick(driver.box("Text1"), Qt::Key_Delete);
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("a"));
    QVERIFY(peer.staysQuiet());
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
        QVERIFY(peer.staysQuiet(100));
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
    QVERIFY(peer.staysQuiet(50));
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
    QVERIFY(peer.staysQuiet());
}

void tst_Windows::arrivalShownAsPlainText_data()
{
    // What the area paints of an arrived text: its lines from the top, all
    // of what fits. "..." ends a row whose text goes on past the area.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("firstLines");
    QTest::addColumn<int>("lines"); // at least as many painted; exactly, where the text ends
    QTest::newRow("CR LF") << QByteArray("first\r\nsecond") << QStringList {"first", "second"} << 2;
    QTest::newRow("LF and CR") << QByteArray("one\ntwo\rthree") << QStringList {"one", "two", "three"} << 3;
    QTest::newRow("markup") << QByteArray("<b>x</b><br><br><br><img src=\"y\">")
                            << QStringList {"<b>x</b><br><br><br><img src=\"y\">"} << 1;
    QTest::newRow("long line of words") << QByteArray("word ").repeated(80) << QStringList {} << 3;
    // A line with no blank wraps anywhere once it is wider than the area.
    QTest::newRow("long line of digits") << QByteArray("0123456789").repeated(160) << QStringList {} << 4;
    QTest::newRow("hyphenated") << QByteArray("0000-0001-0002-0003-").repeated(80) << QStringList {} << 4;
    // Characters that take no room still leave room for what follows them.
    QTest::newRow("zero-width spaces") << QString(3000, QChar(0x200B)).append(u"hello").toUtf8() << QStringList {} << 1;
    QTest::newRow("combining marks") << QString(3000, QChar(0x0301)).append(u" hello").toUtf8() << QStringList {} << 1;
    QTest::newRow("blanks") << QByteArray(3000, ' ').append("hello") << QStringList {} << 1;
    // Past what one paint lays out: what is shown ends in "…".
    QTest::newRow("30,000 blanks") << QByteArray(30000, ' ').append("world") << QStringList {} << 1;
    // One letter with thousands of marks is one cluster: cut short to be
    // shown, and what follows it still shows.
    QTest::newRow("one cluster of 20,000 marks")
        << (QStringLiteral("a") + QString(20000, QChar(0x0301)) + QStringLiteral(" hello")).toUtf8() << QStringList {} << 1;
}

void tst_Windows::arrivalShownAsPlainText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, firstLines);
    QFETCH(int, lines);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QVERIFY(!driver.errorBox());
    QVERIFY(peer.send(bytes, driver.localPort()));
    const QString text = QString::fromUtf8(bytes);
    QTRY_COMPARE(driver.returnText(), text);

    const QStringList painted = driver.paintedLines("l1");
    QVERIFY2(painted.size() >= lines, qPrintable(painted.join(u'|')));
    if (!firstLines.isEmpty())
        QCOMPARE(painted.mid(0, firstLines.size()), firstLines);
    // Every painted line is whole and fits beside the scroll bar, and
    // together they are the start of the text, nothing left out; the bar
    // shows exactly when more of the text follows, and no "…".
    WrappingLabel *area = driver.area("l1");
    const QFontMetrics metrics = area->fontMetrics();
    if (painted.size() > 1)
        QVERIFY2(painted.size() * metrics.lineSpacing() <= area->height(), qPrintable(painted.join(u'|').left(200)));
    const bool scrolls = area->scrollBar()->isVisible();
    const int room = scrolls ? area->width() - area->scrollBar()->width() : area->width();
    QString joined;
    for (const QString &line : painted) {
        QVERIFY2(!line.endsWith(QChar(0x2026)), qPrintable(line.left(80)));
        QVERIFY2(metrics.horizontalAdvance(line.trimmed()) <= room, qPrintable(line.left(80)));
        joined += line;
    }
    QString withoutBreaks = text;
    withoutBreaks.remove(u'\r').remove(u'\n');
    QVERIFY2(withoutBreaks.startsWith(joined), qPrintable(joined.left(80)));
    QCOMPARE(scrolls, joined != withoutBreaks);
    if (text.endsWith(u"hello"))
        QVERIFY2(joined.endsWith(u"hello"), qPrintable(painted.join(u'|').right(80)));
}

void tst_Windows::arrivalCanBeSelectedAndCopied()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    const QString text = QStringLiteral("copy me");
    QVERIFY(peer.send(text.toUtf8(), driver.localPort()));
    WrappingLabel *shown = driver.area("l1");
    QTRY_COMPARE(shown->text(), text);

    // Drag across the text with the mouse, then copy.
    const int middle = shown->fontMetrics().height() / 2;
    const int past = shown->fontMetrics().horizontalAdvance(text) + 10;
    QTest::mousePress(shown, Qt::LeftButton, {}, QPoint(1, middle));
    QTest::mouseMove(shown, QPoint(past, middle));
    QTest::mouseRelease(shown, Qt::LeftButton, {}, QPoint(past, middle));
    QCOMPARE(shown->selectedText(), text);
    QCOMPARE(QApplication::focusWidget(), shown); // the click gave it the keys
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);

    // The same text again, from a peer that repeats itself, keeps the
    // selection; another text of the same length replaces it.
    QSignalSpy arrivals(driver.endpoint(), &DatagramEndpoint::DataArrival);
    QVERIFY(peer.send(text.toUtf8(), driver.localPort()));
    QTRY_COMPARE(arrivals.size(), 1);
    QCOMPARE(shown->selectedText(), text);
    QVERIFY(peer.send("copy us", driver.localPort()));
    QTRY_COMPARE(shown->text(), QStringLiteral("copy us"));
    QCOMPARE(shown->selectedText(), QString());
}

void tst_Windows::longArrivalIsCopiedWhole_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one line") << QByteArray(65507, 'w');
    QTest::newRow("words") << QByteArray("many words ").repeated(5955);
    QTest::newRow("lines") << QByteArray("line\r\n").repeated(10000);
    QTest::newRow("a cluster of 20,000 variation selectors, all shown")
        << (QStringLiteral("first line\r\na") + QString(20000, QChar(0xfe0f)) + QStringLiteral("\r\nlast line")).toUtf8();
    QTest::newRow("a cluster of 25,000 marks among lines")
        << (QStringLiteral("first line\r\na") + QString(25000, QChar(0x0301)) + QStringLiteral("\r\n")
            + QStringLiteral("line\r\n").repeated(1000))
               .toUtf8();
}

void tst_Windows::longArrivalIsCopiedWhole()
{
    // The area lays out only what it shows; selecting all and copying
    // still gives the whole text, as does a drag from the middle of the
    // first line to far below the area, which scrolls it to the end.
    QFETCH(QByteArray, bytes);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QVERIFY(peer.send(bytes, driver.localPort()));
    const QString text = QString::fromUtf8(bytes);
    QTRY_COMPARE(driver.returnText(), text);
    WrappingLabel *shown = driver.area("l1");
    const QStringList painted = driver.paintedLines("l1");
    QVERIFY(!painted.isEmpty() && text.startsWith(painted.front()));
    QVERIFY(painted.join(QString()).size() < text.size());

    // A click into the area, then the keys, as a person gives them.
    const int middle = shown->fontMetrics().height() / 2;
    QTest::mouseClick(shown, Qt::LeftButton, {}, QPoint(1, middle));
    QCOMPARE(QApplication::focusWidget(), shown);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::SelectAll);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);

    const auto at
        = [&](qsizetype characters) { return QPoint(shown->fontMetrics().horizontalAdvance(text.left(characters)), middle); };
    QTest::mousePress(shown, Qt::LeftButton, {}, at(2));
    const QPoint farBelow(5, shown->height() + 1000);
    QTest::mouseMove(shown, farBelow);
    QScrollBar *bar = shown->scrollBar();
    QVERIFY2(QTest::qWaitFor([&] { return bar->value() == bar->maximum(); }, 10000),
             qPrintable(QStringLiteral("the drag scrolled to %1 of %2").arg(bar->value()).arg(bar->maximum())));
    QTest::mouseRelease(shown, Qt::LeftButton, {}, farBelow);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text.mid(2));

    QTest::keySequence(QApplication::focusWidget(), QKeySequence::MoveToStartOfDocument);
    QCOMPARE(shown->topPosition(), 0);
    QTest::mousePress(shown, Qt::LeftButton, {}, at(1));
    QTest::mouseMove(shown, at(4));
    QTest::mouseRelease(shown, Qt::LeftButton, {}, at(4));
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text.mid(1, 3));
}

void tst_Windows::returnAreaTellsTheSender_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("shown");
    QTest::newRow("IPv4") << int(QHostAddress::LocalHost) << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << int(QHostAddress::LocalHostIPv6) << QStringLiteral("::1");
}

void tst_Windows::returnAreaTellsTheSender()
{
    // Resting the pointer on the Return area tells who sent what it shows,
    // its size and time, and how many datagrams the window has shown; also
    // while another window is active.
    QFETCH_GLOBAL(QString, caption);
    QFETCH(int, address);
    QFETCH(QString, shown);
    LoopbackPeer peer {QHostAddress::SpecialAddress(address)};
    QSKIP_WITHOUT_LOOPBACK(peer);
    OPEN_WINDOW(driver, caption);
    WrappingLabel *area = driver.area("l1");
    QWidget elsewhere;
    const auto hover = [&] {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
            return QStringLiteral("(the last tooltip stays)");
        elsewhere.show();
        elsewhere.activateWindow();
        if (!QTest::qWaitForWindowActive(&elsewhere))
            return QStringLiteral("(no other window became active)");
        QTest::mouseMove(area, QPoint(5, 5));
        QTest::mouseMove(area, QPoint(6, 6));
        if (!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000))
            return QString();
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Before anything has arrived: only the way here by keyboard.
    QCOMPARE(hover(),
             QStringLiteral("%1: to this area by keyboard").arg(ReturnArea::focusKey().toString(QKeySequence::NativeText)));
    driver.listen(peer.port());
    QSignalSpy arrivals(driver.endpoint(), &DatagramEndpoint::DataArrival);
    // Just before midnight, and just after.
    TestClock clock(QDateTime(QDate(2027, 3, 1), QTime(23, 59, 59, 987)));
    for (int count = 1; count <= 2; ++count) {
        const QDateTime sent = QDateTime(QDate(2027, 3, 1), QTime(23, 59, 59, 987)).addMSecs((count - 1) * 26);
        clock.set(sent);
        QVERIFY(peer.send("who sent this?", driver.localPort()));
        QTRY_COMPARE(arrivals.size(), count);
        QCOMPARE(driver.returnText(), QStringLiteral("who sent this?"));
        const QStringList lines = hover().split(u'\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[3],
                 QStringLiteral("%1: to this area by keyboard").arg(ReturnArea::focusKey().toString(QKeySequence::NativeText)));
        QCOMPARE(lines[0], QStringLiteral("From %1, port %2").arg(shown).arg(peer.port()));
        // Local time, in the regional format of the answers' time, with its
        // milliseconds (the test runs in a zone 5 h 45 min east of UTC, with
        // a 12-hour clock, too).
        const QRegularExpressionMatch tip
            = QRegularExpression(QStringLiteral("^14 bytes at (.*\\d)\\.(\\d\\d\\d)(.*)$")).match(lines[1]);
        QVERIFY2(tip.hasMatch(), qPrintable(lines[1]));
        const QLocale locale = QLocale::system();
        QTime at = locale.toTime(tip.captured(1) + tip.captured(3), LocalTimeText::timeFormatWithSeconds(locale));
        QVERIFY2(at.isValid(), qPrintable(lines[1]));
        at = at.addMSecs(tip.captured(2).toInt());
        QVERIFY2(at == sent.time(),
                 qPrintable(QStringLiteral("%1, arrived at %2").arg(lines[1], sent.time().toString(u"HH:mm:ss.zzz"))));
        QCOMPARE(lines[2], QStringLiteral("Datagram %1 that this window has shown").arg(count)); // a repeat shows
    }
    // The next edit writes the destination anew: the tooltip still tells
    // who sent the text shown.
    driver.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(driver.window()));
    driver.retype("Text1", QStringLiteral("x"));
    QVERIFY(hover().startsWith(QStringLiteral("From %1, port %2\n").arg(shown).arg(peer.port())));
    QToolTip::hideText();
}

void tst_Windows::returnAreaScrolls_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("keys") << QStringLiteral("keys");
    QTest::newRow("wheel") << QStringLiteral("wheel");
    QTest::newRow("scroll bar") << QStringLiteral("bar");
}

void tst_Windows::returnAreaScrolls()
{
    // 300 lines, more than the area shows: by keys (reached with the
    // area's key, not Tab), by wheel or by the scroll bar the person moves
    // through all of them and back, no line left out; a new arrival shows
    // from its start.
    QFETCH(QString, how);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QByteArray lines;
    for (int i = 1; i <= 300; ++i)
        lines += "line " + QByteArray::number(i) + (i < 300 ? "\r\n" : "");
    QVERIFY(peer.send(lines, driver.localPort()));
    QTRY_COMPARE(driver.returnText().size(), lines.size());
    WrappingLabel *area = driver.area("l1");
    QScrollBar *bar = area->scrollBar();
    QStringList shown = driver.paintedLines("l1");
    QCOMPARE(shown.front(), QStringLiteral("line 1"));
    QVERIFY(bar->isVisible());
    QVERIFY(shown.size() > 2);
    const auto line = [](const QString &text) { return text.mid(5).toInt(); };
    // Assistive tools find the scroll bar in the area, and where it stands.
    QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(reader && reader->role() == QAccessible::ScrollBar);
    QCOMPARE(reader->parent()->object(), area);
    QVERIFY(reader->valueInterface());

    if (how == QLatin1String("keys")) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), area);
        QTest::keyClick(area, Qt::Key_PageDown);
        QStringList next = driver.paintedLines("l1");
        QCOMPARE(next.front(), shown.back()); // a page on, the last line kept
        QTest::keyClick(area, Qt::Key_Down);
        QCOMPARE(line(driver.paintedLines("l1").front()), line(next.front()) + 1);
        QTest::keySequence(area, QKeySequence::MoveToEndOfDocument);
        const QStringList end = driver.paintedLines("l1");
        QCOMPARE(end.back(), QStringLiteral("line 300"));
        QCOMPARE(end.size(), shown.size()); // a whole page, up to the last line
        QTest::keyClick(area, Qt::Key_PageUp);
        QCOMPARE(driver.paintedLines("l1").back(), end.front()); // a page back, the first line kept
        QTest::keySequence(area, QKeySequence::MoveToStartOfDocument);
    } else if (how == QLatin1String("wheel")) {
        const QPoint middle = area->rect().center();
        QWheelEvent down(middle, area->mapToGlobal(middle), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                         false);
        QApplication::sendEvent(area, &down);
        QCOMPARE(line(driver.paintedLines("l1").front()), 1 + QApplication::wheelScrollLines());
        // Notch by notch to the end, every line on the way.
        int top = line(driver.paintedLines("l1").front());
        while (driver.paintedLines("l1").back() != QStringLiteral("line 300")) {
            QApplication::sendEvent(area, &down);
            const int now = line(driver.paintedLines("l1").front());
            QVERIFY2(now > top && now <= top + QApplication::wheelScrollLines(), qPrintable(QString::number(now)));
            top = now;
        }
        QWheelEvent up(middle, area->mapToGlobal(middle), {}, QPoint(0, 120 * 300), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(area, &up);
    } else {
        // A click below the thumb: a page; the thumb dragged to the bottom: the end.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - bar->width() - 2));
        QCOMPARE(driver.paintedLines("l1").front(), shown.back());
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        QTest::mousePress(bar, Qt::LeftButton, {}, thumb.center());
        QTest::mouseMove(bar, QPoint(thumb.center().x(), bar->height() + 50));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(thumb.center().x(), bar->height() + 50));
        QCOMPARE(driver.paintedLines("l1").back(), QStringLiteral("line 300"));
        QCOMPARE(bar->value(), bar->maximum());
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->width() + 2)); // above the thumb
        QVERIFY(driver.paintedLines("l1").back() != QStringLiteral("line 300"));
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    }
    QCOMPARE(driver.paintedLines("l1"), shown);
    QCOMPARE(reader->valueInterface()->currentValue().toInt(), 0);

    // Scrolled down, a new arrival shows from its start. (The same text
    // again, from a peer that repeats itself, stays where it is.)
    area->scrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    const QStringList scrolled = driver.paintedLines("l1");
    QVERIFY(scrolled != shown);
    QCOMPARE(reader->valueInterface()->currentValue().toInt(), int(area->topPosition()));
    QSignalSpy arrivals(driver.endpoint(), &DatagramEndpoint::DataArrival);
    QVERIFY(peer.send(lines, driver.localPort()));
    QTRY_COMPARE(arrivals.size(), 1);
    QCOMPARE(driver.paintedLines("l1"), scrolled);
    QVERIFY(peer.send(lines + " and more", driver.localPort()));
    QTRY_VERIFY2(
        driver.returnText().endsWith(QStringLiteral(" and more")),
        qPrintable(QStringLiteral("awaited the text that ends \" and more\"; it shows: ") + driver.returnText().right(40)));
    QCOMPARE(driver.paintedLines("l1"), shown);
}

void tst_Windows::everyMoveShowsTheTextFromItsTop_data()
{
    QTest::addColumn<QString>("text");
    QString lines;
    for (int i = 1; i <= 500; ++i)
        lines += QStringLiteral("line %1\r\n").arg(i);
    QTest::newRow("short lines") << lines;
    QTest::newRow("one long paragraph") << QStringLiteral("many words ").repeated(5000);
    QTest::newRow("empty lines and long ones") << (QStringLiteral("\n\n\r\n") + QString(9000, u'x') + QStringLiteral("\n\n")
                                                   + QStringLiteral("ab cd ").repeated(2000) + QStringLiteral("\r\r\n"));
    QTest::newRow("a cluster of 20,000 marks among lines")
        << (QStringLiteral("first\r\na") + QString(20000, QChar(0x0301)) + QStringLiteral("\r\n")
            + QStringLiteral("line\r\n").repeated(300));
}

void tst_Windows::everyMoveShowsTheTextFromItsTop()
{
    // Moves of every kind, in a fixed random order, and resizes between
    // them: after each, the area shows the text from its top line on, no
    // part left out, and the top is in the text.
    QFETCH(QString, text);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QVERIFY(peer.send(text.toUtf8(), driver.localPort()));
    QTRY_COMPARE(driver.returnText(), text);
    WrappingLabel *area = driver.area("l1");
    QScrollBar *bar = area->scrollBar();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), area);
    QString withoutBreaks = text;
    withoutBreaks.remove(u'\r').remove(u'\n');
    QRandomGenerator random(31);
    const QSize opening = driver.window()->size();
    for (int move = 0; move < 150; ++move) {
        switch (random.bounded(8)) {
        case 0:
            QTest::keyClick(area, Qt::Key_PageDown);
            break;
        case 1:
            QTest::keyClick(area, Qt::Key_PageUp);
            break;
        case 2:
            QTest::keyClick(area, Qt::Key_Down);
            break;
        case 3:
            QTest::keyClick(area, Qt::Key_Up);
            break;
        case 4:
            QTest::keySequence(area, random.bounded(2) ? QKeySequence::MoveToEndOfDocument : QKeySequence::MoveToStartOfDocument);
            break;
        case 5:
            bar->setSliderPosition(random.bounded(bar->maximum() + 1));
            break;
        case 6:
            driver.window()->resize(opening + QSize(random.bounded(400), random.bounded(300)));
            break;
        default: {
            const QPoint middle = area->rect().center();
            QWheelEvent wheel(middle, area->mapToGlobal(middle), {}, QPoint(0, random.bounded(2) ? 120 : -360), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(area, &wheel);
        }
        }
        const QStringList shown = driver.paintedLines("l1");
        const qsizetype top = area->topPosition();
        QVERIFY2(top >= 0 && top <= text.size(), qPrintable(QString::number(top)));
        QVERIFY2(!shown.isEmpty(), qPrintable(QStringLiteral("move %1").arg(move)));
        QString fromTop = text.mid(top);
        fromTop.remove(u'\r').remove(u'\n');
        const QString joined = shown.join(QString());
        QVERIFY2(fromTop.startsWith(joined),
                 qPrintable(QStringLiteral("move %1, top %2: %3").arg(move).arg(top).arg(joined.left(60))));
    }
}

void tst_Windows::keysActWhereThePersonClicked()
{
    // A click into the Return area gives it the focus (Tab does not): Ctrl+A
    // and Ctrl+C, sent to the focused widget, copy what it shows, and Send
    // Text keeps its text and sends nothing.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    driver.pasteOver("Text1", QStringLiteral("my message"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("my message"));
    QVERIFY(peer.send("received text", driver.localPort()));
    WrappingLabel *area = driver.area("l1");
    QTRY_COMPARE(area->text(), QStringLiteral("received text"));
    QGuiApplication::clipboard()->clear();

    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(area->width() - 5, 5));
    QCOMPARE(QApplication::focusWidget(), area);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::SelectAll);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("received text"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z);
    QCOMPARE(driver.box("Text1")->text(), QStringLiteral("my message"));
    QVERIFY(peer.staysQuiet(100));
}

void tst_Windows::menuCopiesWhatWasSelectedWhenItOpened()
{
    // A new datagram replaces the text while the menu is open: Copy still
    // copies what was selected when it opened.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QVERIFY(peer.send("first text", driver.localPort()));
    WrappingLabel *area = driver.area("l1");
    QTRY_COMPARE(area->text(), QStringLiteral("first text"));
    area->selectAll();
    QGuiApplication::clipboard()->clear();
    bool triggered = false;
    QTimer::singleShot(0, area, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        QVERIFY(peer.send("second text", driver.localPort()));
        if (!QTest::qWaitFor([&] { return area->text() == QLatin1String("second text"); }, 5000))
            qWarning("the second text did not arrive while the menu was open");
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("&Copy") && action->isEnabled()) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                triggered = true;
            }
        }
        if (!triggered)
            menu->close();
    });
    QContextMenuEvent open(QContextMenuEvent::Keyboard, QPoint(5, 5), area->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(area, &open);
    QVERIFY(triggered);
    QCOMPARE(area->text(), QStringLiteral("second text"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("first text"));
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

void tst_Windows::wideReturnAreaKeepsTheBarsRoom()
{
    // In a wide window the Return area keeps the scroll bar's room whether
    // the bar shows or not: a text that needs no bar breaks where it breaks
    // beside the bar, so it does not rewrap as the bar comes. At the opening
    // size a text that needs no bar has the area's whole width.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QWidget *window = driver.window();
    WrappingLabel *area = driver.area("l1");
    const QFontMetrics metrics = area->fontMetrics();
    // A word as wide as the area holds, wider than the room beside the bar.
    const auto widestWord = [&] {
        qsizetype n = 1;
        while (metrics.horizontalAdvance(QString(n + 1, u'x')) <= area->width())
            ++n;
        return QString(n, u'x');
    };
    const auto arrive = [&](const QString &text) {
        return peer.send(text.toUtf8(), driver.localPort()) && QTest::qWaitFor([&] { return driver.returnText() == text; });
    };
    const int barWidth = area->scrollBar()->sizeHint().width();

    const QString narrowWord = widestWord();
    QVERIFY(metrics.horizontalAdvance(narrowWord) > area->width() - barWidth);
    QVERIFY(arrive(narrowWord + QStringLiteral(" end")));
    QCOMPARE(driver.paintedLines("l1"), (QStringList {narrowWord + u' ', QStringLiteral("end")}));
    QVERIFY(!area->scrollBar()->isVisible());

    window->resize(1600, window->height());
    QTRY_COMPARE(window->width(), 1600);
    const QString wideWord = widestWord();
    QVERIFY(metrics.horizontalAdvance(wideWord) > area->width() - barWidth);
    const QString fits = wideWord + QStringLiteral(" end");
    QVERIFY(arrive(fits));
    const QStringList alone = driver.paintedLines("l1");
    QVERIFY(!area->scrollBar()->isVisible());
    QCOMPARE(alone.join(QString()), fits);
    QVERIFY2(alone.front().size() < wideWord.size(), qPrintable(alone.front())); // broken beside the bar's room
    for (const QString &line : alone)
        QVERIFY2(metrics.horizontalAdvance(line.trimmed()) <= area->width() - barWidth, qPrintable(line));

    QString longer = fits + QStringLiteral("\r\n");
    for (int i = 1; i <= 300; ++i)
        longer += QStringLiteral("line %1\r\n").arg(i);
    QVERIFY(arrive(longer));
    QCOMPARE(driver.paintedLines("l1").mid(0, alone.size()), alone);
    QVERIFY(area->scrollBar()->isVisible());

    // A long text of many scripts, slow to lay out in a large area: after
    // a resize its lines break anew for the new width, at once where laying
    // out is fast, else once the resize pauses; both, whatever this
    // computer's speed.
    const QString scripts = QStringLiteral("a\u03b1\u0434\u05d0\u0628\u0915\u0e01\uac00\u4e2d\u3042\u1200\u1780 ");
    const auto restore = qScopeGuard([] { WrappingLabel::setSlowLayoutFromMs(WrappingLabel::SlowLayoutMs); });
    for (const double slowFrom : {1e9, 0.0}) {
        WrappingLabel::setSlowLayoutFromMs(slowFrom);
        window->resize(1600, window->height());
        QVERIFY(arrive(scripts.repeated(slowFrom == 0 ? 2001 : 2000))); // 62,000 bytes
        window->resize(1600, 1000);
        QTRY_COMPARE(window->size(), QSize(1600, 1000));
        QTRY_VERIFY2(driver.paintedLines("l1").size() > 10,
                     qPrintable(QStringLiteral("awaited more than 10 lines after the resize; painted: %1")
                                    .arg(driver.paintedLines("l1").size())));
        window->resize(1200, 900);
        QTRY_COMPARE(window->size(), QSize(1200, 900));
        const auto fitNewWidth = [&] {
            const QStringList lines = driver.paintedLines("l1");
            return lines.size() > 10
                && std::all_of(
                       lines.begin(), lines.end(),
                       [&](const QString &line) { return metrics.horizontalAdvance(line.trimmed()) <= area->width() - barWidth; })
                && metrics.horizontalAdvance(lines.front()) > area->width() * 3 / 4;
        };
        QTRY_VERIFY2(fitNewWidth(),
                     qPrintable(QStringLiteral("awaited lines that fit the new width (every layout slow: %1); painted: ")
                                    .arg(slowFrom == 0 ? "yes" : "no")
                                + driver.paintedLines("l1").join(u'|').left(200)));
    }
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

void tst_Windows::floodIsPaintedOncePerFrame()
{
    // Arrivals change the Return area thousands of times a second; the
    // window is painted at most about once per frame, and what it paints
    // last is the last text.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    WrappingLabel *area = driver.area("l1");
    PaintCount count(area);
    QElapsedTimer flood;
    qint64 lastArrivalMs = 0;
    int arrivals = 0;
    QObject::connect(driver.endpoint(), &DatagramEndpoint::DataArrival, &count, [&] {
        ++arrivals;
        lastArrivalMs = flood.elapsed();
    });
    const int total = 3000;
    flood.start();
    for (int i = 1; i <= total; ++i)
        QVERIFY(peer.send("arrival " + QByteArray::number(i), driver.localPort()));
    QTRY_COMPARE(arrivals, total);
    const int paintsDuringFlood = count.paints;
    const qreal rate = area->screen()->refreshRate();
    const double frameMs = rate >= 1 ? 1000 / rate : 16;
    // The pacer holds back Qt's UpdateRequest and sends its own later
    // (docs/design.md); these words say which half of that Qt broke.
    QVERIFY2(paintsDuringFlood <= lastArrivalMs / frameMs + 3,
             qPrintable(QStringLiteral("%1 paints in %2 ms: the window is no longer paced; does Qt still ask "
                                       "for paints through QEvent::UpdateRequest on the window?")
                            .arg(paintsDuringFlood)
                            .arg(lastArrivalMs)));
    // The last arrival is painted, at the latest in the next frame.
    const QStringList last {QStringLiteral("arrival %1").arg(total)};
    QVERIFY2(QTest::qWaitFor([&] { return area->shownLines() == last; }, 5000),
             "the last text was not painted: does Qt still paint when a window is sent an UpdateRequest?");
}

void tst_Windows::steadyStreamIsPaintedAtItsOwnPace()
{
    // A second of datagrams a millisecond apart: after the first frames the
    // window paints StreamPaintsPerSecond times a second, not once a frame,
    // and it ends showing the last text.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    WrappingLabel *area = driver.area("l1");
    const PaintCount count(area);
    QElapsedTimer stream;
    stream.start();
    int sent = 0;
    while (stream.elapsed() < 1000) {
        QVERIFY(peer.send("datagram " + QByteArray::number(++sent), driver.localPort()));
        QTest::qWait(1);
    }
    const qint64 ms = stream.elapsed();
    const qint64 most = FramePacer::StreamFrames + 2 + ms * FramePacer::StreamPaintsPerSecond / 1000;
    QVERIFY2(count.paints <= most,
             qPrintable(
                 QStringLiteral("%1 paints in %2 ms of %3 datagrams; at most %4").arg(count.paints).arg(ms).arg(sent).arg(most)));
    const QStringList last {QStringLiteral("datagram %1").arg(sent)};
    QVERIFY2(QTest::qWaitFor([&] { return area->shownLines() == last; }, 5000),
             "the last text was not painted: does Qt still paint when a window is sent an UpdateRequest?");
}

void tst_Windows::startListenTwiceOnOnePort()
{
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.retype("Text2", QStringLiteral("0"));
    driver.press("Command1");
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    driver.retype("Text2", QString::number(port));
    driver.press("Command1");
    driver.press("Command1");
    QVERIFY(!driver.errorBox());
    QCOMPARE(driver.localPort(), port);
    LoopbackPeer peer;
    QVERIFY(peer.send("same port", port));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("same port"));
}

void tst_Windows::startListenFailureIsReported_data()
{
    const auto program = [](EndpointError::Number number, const char *words) {
        return QStringLiteral("Error %1: ").arg(number) + QString::fromUtf8(words);
    };
    QTest::addColumn<QString>("toPort");
    QTest::addColumn<QString>("listenPort"); // "busy": a port a peer holds
    QTest::addColumn<QString>("report");     // how the report begins
    QTest::addColumn<bool>("clientOnly");    // only the client window writes the destination
    QTest::newRow("busy Listen Port") << "9"
                                      << "busy" << EndpointError::system(EADDRINUSE, {}).report() + QStringLiteral(" (port ")
                                      << false;
    QTest::newRow("Listen Port not a number")
        << "9"
        << "20x0" << program(EndpointError::TypeMismatch, "Listen Port: \"20x0\" is not a port number (0 to 65535)") << false;
    QTest::newRow("Listen Port with markup")
        << "9"
        << "<b>1</b>" << program(EndpointError::TypeMismatch, "Listen Port: \"<b>1</b>\" is not a port number") << false;
    QTest::newRow("Listen Port out of range")
        << "9"
        << "70000" << program(EndpointError::InvalidPort, "Listen Port: \"70000\" is not a port number (0 to 65535)") << false;
    QTest::newRow("empty Listen Port") << "9"
                                       << "" << program(EndpointError::TypeMismatch, "Listen Port: \"\" is not a port number")
                                       << false;
    QTest::newRow("empty To Port") << ""
                                   << "0"
                                   << program(EndpointError::TypeMismatch, "To Port: \"\" is not a port number (1 to 65535)")
                                   << true;
    QTest::newRow("To Port not a number") << "abc"
                                          << "0"
                                          << program(EndpointError::TypeMismatch,
                                                     "To Port: \"abc\" is not a port number (1 to 65535)")
                                          << true;
    QTest::newRow("To Port zero") << "0"
                                  << "0"
                                  << program(EndpointError::InvalidPort, "To Port: \"0\" is not a port number (1 to 65535)")
                                  << true;
    QTest::newRow("To Port overflow") << "4294967296"
                                      << "0" << program(EndpointError::Overflow, "To Port: \"4294967296\" is not a port number")
                                      << true;
}

void tst_Windows::startListenFailureIsReported()
{
    QFETCH_GLOBAL(QString, caption);
    QFETCH(QString, toPort);
    QFETCH(QString, listenPort);
    QFETCH(QString, report);
    QFETCH(bool, clientOnly);
    LoopbackPeer holder(QHostAddress::AnyIPv4);
    OPEN_WINDOW(driver, caption);
    driver.retype("Text3", toPort);
    driver.retype("Text2", listenPort == QLatin1String("busy") ? QString::number(holder.port()) : listenPort);
    driver.press("Command1");

    QMessageBox *shownReport = driver.errorBox();
    if (clientOnly && caption == QLatin1String("Server")) {
        QVERIFY(!shownReport); // the server window's Start Listen does not read To Port
        QVERIFY(driver.localPort() != 0);
        return;
    }
    checkReport(driver, report);
    if (QTest::currentTestFailed())
        return;
    // The window goes on working.
    LoopbackPeer peer;
    driver.sendTo(peer.port());
    driver.retype("Text1", QStringLiteral("still here"));
    bool arrived = false;
    while (!arrived) {
        const std::optional<Datagram> got = peer.receive();
        QVERIFY2(got, "no datagram came in time");
        arrived = got->bytes == "still here";
    }
}

void tst_Windows::checkReport(WindowDriver &driver, const QString &begins)
{
    QMessageBox *report = driver.errorBox();
    QVERIFY(report);
    QTRY_VERIFY2(report->isVisible(), "awaited the report shown");
    QVERIFY(report->isModal());
    QVERIFY2(report->text().startsWith(begins), qPrintable(report->text()));
    // Typed text in the description is shown as it was typed, not as markup.
    const QStringList shown = [&] {
        QStringList texts;
        for (const QLabel *label : report->findChildren<QLabel *>()) {
            if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text()))
                texts << label->text();
        }
        return texts;
    }();
    QVERIFY2(shown.contains(report->text()), qPrintable(report->text()));
    // A report stays small, whatever was typed.
    QVERIFY2(report->text().size() < 300, qPrintable(report->text().left(300)));
    QVERIFY(report->sizeHint().height() < 400);
    report->accept();
    QTRY_VERIFY2(!driver.errorBox(), "awaited the report's end once accepted");
}

void tst_Windows::longInputIsQuotedShort_data()
{
    QTest::addColumn<QString>("listenPort");
    QTest::addColumn<int>("number");
    QTest::newRow("a million digits and letters") << QString(1'000'000, u'9').append(u'x') << int(EndpointError::Overflow);
    QTest::newRow("many short words") << QStringLiteral("1 ").repeated(50'000) << int(EndpointError::TypeMismatch);
}

void tst_Windows::longInputIsQuotedShort()
{
    // A long paste is cut to what the box holds, and the report quotes that.
    QFETCH_GLOBAL(QString, caption);
    QFETCH(QString, listenPort);
    QFETCH(int, number);
    OPEN_WINDOW(driver, caption);
    driver.pasteOver("Text2", listenPort);
    const QString kept = driver.box("Text2")->text();
    QVERIFY(kept.size() <= 80 && listenPort.startsWith(kept));
    QElapsedTimer clock;
    clock.start();
    driver.press("Command1");
    checkReport(driver,
                QStringLiteral("Error %1: Listen Port: %2 is not a port number").arg(number).arg(EndpointError::quoted(kept)));
    QVERIFY2(clock.elapsed() < 3000, "the report took seconds to come up");
}

void tst_Windows::failedStartListenKeepsTheWorkingPort_data()
{
    QTest::addColumn<QString>("listenPort"); // "busy": a port a peer holds
    QTest::newRow("not a number") << "abc";
    QTest::newRow("out of range") << "70000";
    QTest::newRow("busy") << "busy";
    QTest::newRow("busy, then the same port again") << "busy, same";
}

void tst_Windows::failedStartListenKeepsTheWorkingPort()
{
    // A Listen Port that is no port number is refused before anything is
    // released, and a port in use is found out before the old one goes.
    QFETCH_GLOBAL(QString, caption);
    QFETCH(QString, listenPort);
    LoopbackPeer holder(QHostAddress::AnyIPv4);
    OPEN_WINDOW(driver, caption);
    driver.listen(9);
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    driver.retype("Text2", listenPort.startsWith(u"busy") ? QString::number(holder.port()) : listenPort);
    driver.press("Command1");
    QMessageBox *report = driver.errorBox();
    QVERIFY(report);
    QVERIFY2(!report->text().contains(QStringLiteral("no longer listens")), qPrintable(report->text()));
    report->accept();
    QTRY_VERIFY2(!driver.errorBox(), "awaited the report's end once accepted");
    QCOMPARE(driver.localPort(), port);
    if (listenPort.endsWith(u"same")) {
        // Back to the port it listens on: closed and bound again.
        driver.retype("Text2", QString::number(port));
        driver.press("Command1");
        QVERIFY(!driver.errorBox());
        QCOMPARE(driver.localPort(), port);
    }
    LoopbackPeer peer;
    QVERIFY(peer.send("still listening", port));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("still listening"));
}

void tst_Windows::listeningIsShown()
{
    // Whether the window listens, and on which port, without pressing
    // anything: the Listen Port box in bold while the window listens on
    // its number, and its tooltip and accessible description say so.
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    QLineEdit *box = driver.box("Text2");
    const auto description = [&] { return QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description); };
    QVERIFY(!box->font().bold());
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Not listening")), qPrintable(box->toolTip()));
    QCOMPARE(description(), box->toolTip());

    driver.listen(9);
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    QVERIFY(box->font().bold());
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Listening on port %1\n").arg(port)), qPrintable(box->toolTip()));
    QCOMPARE(description(), box->toolTip());

    // Edited to another number, the box no longer shows where it listens.
    driver.retype("Text2", QStringLiteral("1"));
    QVERIFY(!box->font().bold());
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Listening on port %1;").arg(port)), qPrintable(box->toolTip()));
    driver.retype("Text2", QString::number(port));
    QVERIFY(box->font().bold());
}

// What ends the sign that nothing listens where To Port sends.
enum class SignEnds { EditOfToPort, SendWithoutAnswer, ArrivalFromThere };

void tst_Windows::nobodyListeningIsShown_data()
{
    QTest::addColumn<SignEnds>("ends");
    QTest::newRow("an edit of To Port") << SignEnds::EditOfToPort;
    QTest::newRow("a send that draws no answer") << SignEnds::SendWithoutAnswer;
    QTest::newRow("an arrival from there") << SignEnds::ArrivalFromThere;
}

void tst_Windows::nobodyListeningIsShown()
{
    // Typing while nothing listens at To Ip and To Port: the computer's
    // "port unreachable" shows on To Port as a sign, no dialog, and the
    // window goes on listening. The sign ends with an edit of the box, a
    // send that draws no such answer for a moment, or an arrival from there.
    QSKIP_WITHOUT_UNREACHABLE();
    QFETCH_GLOBAL(QString, caption);
    QFETCH(SignEnds, ends);
    SteppedTime time;
    OPEN_WINDOW(driver, caption);
    const quint16 nobody = portNobodyHolds();
    driver.listen(nobody);
    QSignalSpy told(driver.endpoint(), &DatagramEndpoint::Error);
    QLineEdit *toPort = driver.box("Text3");
    const QString said
        = QStringLiteral("Nothing listens on 127.0.0.1 port %1 (the computer answered: port unreachable)").arg(nobody);
    const auto description = [&] { return QAccessible::queryAccessibleInterface(toPort)->text(QAccessible::Description); };
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("a"));
    QTRY_COMPARE(driver.failureIn("Text3"), said);
    QCOMPARE(description(), toPort->toolTip());
    QVERIFY(driver.showsSign("Text3"));
    QVERIFY(driver.signLeavesTheText("Text3"));
    QVERIFY(!driver.showsSign("Text4"));
    QVERIFY(!driver.errorBox());
    // More keys, more answers: the sign stays as it is, past its quiet time.
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("b"));
    QTRY_VERIFY2(told.size() >= 2, "awaited the computer's answer to the second key");
    time.step(2 * PeerWindow::UnreachableQuietMs);
    QCOMPARE(driver.failureIn("Text3"), said);

    switch (ends) {
    case SignEnds::EditOfToPort: {
        LoopbackPeer peer;
        driver.sendTo(peer.port());
        QVERIFY2(driver.showsOwnDescription("Text3"), qPrintable(description()));
        break;
    }
    case SignEnds::SendWithoutAnswer: {
        // Over once the quiet time after the send has passed, not before.
        LoopbackPeer there(QHostAddress::LocalHost, nobody);
        QVERIFY(there.isBound());
        QTest::keyClicks(driver.box("Text1"), QStringLiteral("c"));
        QCOMPARE_NEXT_DATAGRAM(there, driver.box("Text1")->text().toUtf8());
        time.step(PeerWindow::UnreachableQuietMs - 1);
        QCOMPARE(driver.failureIn("Text3"), said);
        time.step(1);
        QVERIFY2(driver.showsOwnDescription("Text3"), qPrintable(description()));
        break;
    }
    case SignEnds::ArrivalFromThere: {
        LoopbackPeer there(QHostAddress::LocalHost, nobody);
        QVERIFY(there.isBound());
        QVERIFY(there.send("here now", driver.localPort()));
        QTRY_COMPARE(driver.returnText(), QStringLiteral("here now"));
        QVERIFY2(driver.showsOwnDescription("Text3"), qPrintable(description()));
        break;
    }
    }
    QVERIFY(!driver.showsSign("Text3"));
}

void tst_Windows::answerAboutAnEarlierDestinationIsNotShown()
{
    // A key sends to a port where nothing listens, and To Port is edited
    // before the computer's answer is read: the answer is about a
    // destination that the box no longer names, and shows nowhere.
    QSKIP_WITHOUT_UNREACHABLE();
    OPEN_WINDOW_WITH_PEER(driver, peer);
    const quint16 nobody = portNobodyHolds();
    driver.listen(nobody);
    QSignalSpy told(driver.endpoint(), &DatagramEndpoint::Error);
    // Keys without the event loop between them: the answer waits unread.
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("a"));
    driver.sendTo(peer.port());
    QVERIFY(told.wait(5000)); // read now, and told by the endpoint
    QCOMPARE(failureIn(told.front()).kind, EndpointFailure::Kind::Unreachable);
    QVERIFY(!driver.showsSign("Text3"));
    QVERIFY(!driver.showsSign("Text4"));
    QVERIFY2(driver.showsOwnDescription("Text3"), qPrintable(driver.box("Text3")->toolTip()));
}

void tst_Windows::unreachableInTheBed_data()
{
    QTest::addColumn<QString>("toIp");
    QTest::addColumn<bool>("hostThere");
#ifdef Q_OS_LINUX
    QTest::newRow("nothing listens on host B") << Bed::B << true;
    QTest::newRow("no host at that address") << QStringLiteral("10.77.0.50") << false;
#else
    QTest::newRow("no bed here") << QString() << false; // the bed is Linux's: skipped
#endif
}

void tst_Windows::broadcastIsAnsweredByAnotherHost()
{
    // On host A of the two-host bed: a text to the link's broadcast address
    // is answered by host B, from its own address: it counts as answered,
    // and the counts name who answered.
#ifdef Q_OS_LINUX
    QSKIP_OUTSIDE_TWO_HOST_BED();
    QFETCH_GLOBAL(QString, caption);
    const auto echo = onHostB([] { return std::make_unique<UdpPeer>(QStringLiteral("0.0.0.0")); });
    QVERIFY(echo->isBound());
    OPEN_WINDOW(driver, caption);
    driver.listen(echo->port());
    driver.retype("Text4", Bed::Broadcast);
    driver.pasteOver("Text1", QStringLiteral("anyone?"));
    const std::optional<Datagram> got = echo->receive();
    QVERIFY2(got, "the broadcast did not reach host B");
    QCOMPARE(got->bytes, QByteArray("anyone?"));
    QVERIFY(onHostB([&] { return echo->sendTo(got->bytes, Bed::A1, driver.localPort()); }));
    const QRegularExpression counted(
        QStringLiteral("\n1 text sent to %1 port %2; 1 answered, the last by %3, the last after (\\d+ \u00b5s|\\d+\\.\\d ms)$")
            .arg(QRegularExpression::escape(Bed::Broadcast))
            .arg(echo->port())
            .arg(QRegularExpression::escape(Bed::B)));
    QTRY_VERIFY2(counted.match(driver.box("Text1")->toolTip()).hasMatch(), qPrintable(driver.box("Text1")->toolTip()));
#else
    QSKIP("the two-host bed is made of Linux network namespaces");
#endif
}

void tst_Windows::unreachableInTheBed()
{
    // On host A of the two-host bed: typed to host B where nothing
    // listens, To Port shows B's answer; typed to an address on B's link
    // where no host is, To Ip shows A's own "host unreachable" (after the
    // neighbour lookup's retries, about 3 s). An edit of the box ends it.
#ifdef Q_OS_LINUX
    QSKIP_OUTSIDE_TWO_HOST_BED();
    QSKIP_WITHOUT_UNREACHABLE();
    QFETCH_GLOBAL(QString, caption);
    QFETCH(QString, toIp);
    QFETCH(bool, hostThere);
    OPEN_WINDOW(driver, caption);
    quint16 nobody = 9;
    if (hostThere) {
        const auto gone = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
        nobody = gone->port(); // free again once it goes
    }
    driver.listen(nobody);
    driver.retype("Text4", toIp);
    const char *box = hostThere ? "Text3" : "Text4";
    const QString said = hostThere
        ? QStringLiteral("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(toIp).arg(nobody)
        : QStringLiteral("This computer found no way to %1 on its network (host unreachable)").arg(toIp);
    const auto description
        = [&] { return QAccessible::queryAccessibleInterface(driver.box(box))->text(QAccessible::Description); };
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("a"));
    QTRY_COMPARE_WITH_TIMEOUT(driver.failureIn(box), said, 15000);
    QCOMPARE(description(), driver.box(box)->toolTip());
    QVERIFY(driver.showsSign(box));
    QVERIFY(!driver.errorBox());
    driver.retype(box, hostThere ? QString::number(nobody + 1) : Bed::B);
    QVERIFY(!driver.showsSign(box));
    QVERIFY2(driver.showsOwnDescription(box), qPrintable(description()));
#else
    QSKIP("the two-host bed is made of Linux network namespaces");
#endif
}

void tst_Windows::unreachableAboutAnotherPortIsNotShown()
{
    // On host A of the two-host bed, sending to a peer on host B: an ICMP
    // answer about another port of B is not told, and shows on no box;
    // one about the destination's port shows on To Port.
#ifdef Q_OS_LINUX
    QSKIP_OUTSIDE_TWO_HOST_BED();
    QSKIP_WITHOUT_UNREACHABLE();
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    const auto peer = onHostB([] { return std::make_unique<UdpPeer>(Bed::B); });
    driver.listen(peer->port());
    driver.retype("Text4", Bed::B);
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("a"));
    QVERIFY2(peer->receive(), "the peer on host B heard nothing");
    QSignalSpy errors(driver.endpoint(), &DatagramEndpoint::Error);
    const quint16 other = quint16(peer->port() == 65535 ? 1024 : peer->port() + 1);
    // Once a datagram that came after it is shown, and the event loop has
    // turned: an error waiting in the socket would show in every turn.
    QVERIFY(sendForgedUnreachable(driver.localPort(), Bed::B, other));
    QVERIFY(onHostB([&] { return peer->sendTo("after it", Bed::A1, driver.localPort()); }));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("after it"));
    runEventLoopTurns();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : failureIn(errors.front()).report()));
    for (const char *box : {"Text1", "Text2", "Text3", "Text4"})
        QVERIFY2(!driver.showsSign(box), box);
    QVERIFY(sendForgedUnreachable(driver.localPort(), Bed::B, peer->port()));
    QTRY_COMPARE(errors.size(), 1);
    const QString said
        = QStringLiteral("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(Bed::B).arg(peer->port());
    const auto description
        = [&] { return QAccessible::queryAccessibleInterface(driver.box("Text3"))->text(QAccessible::Description); };
    QCOMPARE(driver.failureIn("Text3"), said);
    QCOMPARE(description(), driver.box("Text3")->toolTip());
    for (const char *box : {"Text1", "Text2", "Text4"})
        QVERIFY2(!driver.showsSign(box), box);
#else
    QSKIP("the two-host bed is made of Linux network namespaces");
#endif
}

void tst_Windows::listenPortTellsWhereToReachIt()
{
    // On host A of the two-host bed, whose addresses are known: while the
    // window listens, Listen Port's tooltip lists them by interface, the
    // link-local ones as To Ip takes them, and no loopback. An address
    // added later shows when the tooltip opens again.
#ifdef Q_OS_LINUX
    QSKIP_OUTSIDE_TWO_HOST_BED();
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.listen(9);
    QLineEdit *box = driver.box("Text2");
    const QString listed = QStringLiteral("Listening on port %1\nAt these addresses of this computer:\n").arg(driver.localPort());
    const auto lines = [&] { return box->toolTip().mid(listed.size()).split(u'\n'); };
    QVERIFY2(box->toolTip().startsWith(listed), qPrintable(box->toolTip()));
    const QStringList expected {
        Bed::InterfaceA + QStringLiteral(": ")
            + QStringList {Bed::A1, Bed::A2, Bed::A1v6, Bed::A2v6, Bed::ALinkLocal + u'%' + Bed::InterfaceA}.join(
                QStringLiteral(", ")),
        Bed::InterfaceA2 + QStringLiteral(": ") + Bed::ALinkLocal2 + u'%' + Bed::InterfaceA2,
    };
    // The order of the addresses in a line is the system's.
    const auto sorted = [](QStringList lines) {
        for (QString &line : lines) {
            QStringList addresses = line.section(QStringLiteral(": "), 1).split(QStringLiteral(", "));
            addresses.sort();
            line = line.section(QStringLiteral(": "), 0, 0) + QStringLiteral(": ") + addresses.join(QStringLiteral(", "));
        }
        lines.sort();
        return lines;
    };
    QStringList shown = lines();
    // Last, what a link-local address's interface means.
    const QString note = shown.takeLast();
    QVERIFY2(note.startsWith(QStringLiteral("In an fe80:: address, %")) && note.endsWith(QStringLiteral("or leaves it out.")),
             qPrintable(note));
    QCOMPARE(sorted(shown), sorted(expected));
    // In each line IPv4 first, then global IPv6, then link-local.
    for (const QString &line : std::as_const(shown)) {
        int lastRank = 0;
        for (const QString &address : line.section(QStringLiteral(": "), 1).split(QStringLiteral(", "))) {
            const int rank = !address.contains(u':') ? 0 : address.startsWith(QStringLiteral("fe80:")) ? 2 : 1;
            QVERIFY2(rank >= lastRank, qPrintable(line));
            lastRank = rank;
        }
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description), box->toolTip());

    const QString added = QStringLiteral("10.77.0.3");
    const auto ip = [](const QStringList &arguments) {
        QProcess command;
        command.start(QStringLiteral("ip"), arguments);
        return command.waitForFinished(10000) && command.exitCode() == 0;
    };
    QVERIFY(ip(
        {QStringLiteral("addr"), QStringLiteral("add"), added + QStringLiteral("/24"), QStringLiteral("dev"), Bed::InterfaceA}));
    const auto removeAdded = qScopeGuard([&] {
        ip({QStringLiteral("addr"), QStringLiteral("del"), added + QStringLiteral("/24"), QStringLiteral("dev"),
            Bed::InterfaceA});
    });
    QVERIFY2(!box->toolTip().contains(added), "listed before the tooltip opened");
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), box->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(box, &hover);
    QVERIFY2(box->toolTip().contains(Bed::InterfaceA + QStringLiteral(": ")) && box->toolTip().contains(added),
             qPrintable(box->toolTip()));
#else
    QSKIP("the two-host bed is made of Linux network namespaces");
#endif
}

void tst_Windows::enterInListenPortStartsListening()
{
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.retype("Text2", QStringLiteral("0"));
    QTest::keyClick(driver.box("Text2"), Qt::Key_Return);
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    QCOMPARE(driver.box("Text2")->text(), QString::number(port));
    LoopbackPeer peer;
    QVERIFY(peer.send("heard", port));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("heard"));
}

void tst_Windows::failureShowsOnItsBox_data()
{
    QTest::addColumn<QByteArray>("box");   // where the failure is shown
    QTest::addColumn<QString>("typed");    // what is typed into it first
    QTest::addColumn<QString>("sendText"); // then pasted into Send Text
    QTest::addColumn<QString>("report");   // how the shown report begins
    QTest::addColumn<QString>("fixed");    // typed into the box to end it
    QTest::newRow("no host name") << QByteArray("Text4") << QStringLiteral("no such host") << QStringLiteral("x")
                                  << QStringLiteral("Error %1: Host not found: \"no such host\"").arg(EndpointError::HostNotFound)
                                  << QStringLiteral("127.0.0.1");
    QTest::newRow("To Port not a number") << QByteArray("Text3") << QStringLiteral("abc") << QStringLiteral("x")
                                          << QStringLiteral(
                                                 "Error %1: To Port: \"abc\" is not a port number (1 to 65535); sent to port ")
                                                 .arg(EndpointError::TypeMismatch)
                                          << QString();
    QTest::newRow("text too long in UTF-8") << QByteArray("Text1") << QString() << QString(40000, QChar(0xe9))
                                            << EndpointError::system(EMSGSIZE, {}).report()
            + QStringLiteral(" (80000 bytes in UTF-8")
                                            << QStringLiteral("short");
    QTest::newRow("text too long for IPv4") << QByteArray("Text1") << QString() << QString(65508, u'x')
                                            << EndpointError::system(EMSGSIZE, {}).report()
            + QStringLiteral(" (65508 bytes to 127.0.0.1")
                                            << QStringLiteral("short");
}

void tst_Windows::failureShowsOnItsBox()
{
    // A failed step of an edit shows on the box it is about, in a way that
    // a glance sees (a sign in the box) and assistive tools read (its
    // description), until the next edit of that box or the next send that
    // goes out.
    QFETCH(QByteArray, box);
    QFETCH(QString, typed);
    QFETCH(QString, sendText);
    QFETCH(QString, report);
    QFETCH(QString, fixed);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    QLineEdit *flagged = driver.box(box.constData());
    const auto shown = [&] {
        return driver.showsSign(box.constData()) ? QAccessible::queryAccessibleInterface(flagged)->text(QAccessible::Description)
                                                 : QString();
    };
    driver.pasteOver("Text1", QStringLiteral("first"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("first"));
    QCOMPARE(shown(), QString());
    if (!typed.isEmpty())
        driver.retype(box.constData(), typed);
    driver.pasteOver("Text1", sendText);
    QTRY_VERIFY2(shown().startsWith(report), qPrintable(shown()));
    QCOMPARE(flagged->toolTip(), shown());
    QVERIFY2(driver.signLeavesTheText(box.constData()), "the sign covers the box's text");
    QVERIFY(!driver.errorBox()); // no dialog for a keystroke
    for (const char *other : {"Text1", "Text2", "Text3", "Text4"}) {
        if (box != other)
            QVERIFY2(!driver.showsSign(other), other);
    }

    if (fixed.isEmpty()) {
        // The text still went to the last port that converted; the sign
        // stays while the box holds no port.
        peer.receive();
        QTest::keyClicks(driver.box("Text1"), QStringLiteral("y"));
        QVERIFY(!shown().isEmpty());
        fixed = QString::number(peer.port());
    }
    driver.retype(box.constData(), fixed);
    if (box == "Text1") {
        for (const char *edit : {"s", "sh", "sho", "shor", "short"})
            QCOMPARE_NEXT_DATAGRAM(peer, QByteArray(edit));
    }
    QCOMPARE(shown(), QString());
    QVERIFY2(driver.showsOwnDescription(box.constData()), qPrintable(flagged->toolTip()));
}

void tst_Windows::sendThatWentOutEndsTheSignsWhileOthersWait()
{
    // A send to a name waits for its lookup; then, with To Ip an address,
    // a text too long for IPv4 is refused, and a short one goes out at once:
    // that ends Send Text's sign, though the send to the name still waits.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text4", QStringLiteral("localhost")); // looked up on a thread: its answer waits for the event loop
    driver.retype("Text1", QStringLiteral("w"));
    QVERIFY(driver.endpoint()->isWaitingForLookup());
    driver.retype("Text4", QStringLiteral("127.0.0.1"));
    driver.pasteOver("Text1", QString(65508, u'x'));
    QVERIFY2(driver.box("Text1")->toolTip().startsWith(EndpointError::system(EMSGSIZE, {}).report()),
             qPrintable(driver.box("Text1")->toolTip()));
    driver.retype("Text1", QStringLiteral("s"));
    QVERIFY(driver.endpoint()->isWaitingForLookup()); // the older send, still
    QVERIFY2(driver.showsOwnDescription("Text1"), qPrintable(driver.box("Text1")->toolTip()));
    QVERIFY(!driver.showsSign("Text1"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("s"));
    QCOMPARE_NEXT_DATAGRAM(peer, QByteArray("w")); // the name's, once it answered
}

void tst_Windows::nameThatAnswersAtLastEndsItsSign_data()
{
    QTest::addColumn<QString>("sendText"); // pasted into Send Text, with To Ip "flaky.test"
    QTest::addColumn<int>("pastes");       // that many times, each a little different
    QTest::addColumn<bool>("fails");       // the first lookup fails (else it hangs)
    QTest::addColumn<QString>("report");   // how To Ip's report begins
    QTest::newRow("the name was not found") << "x" << 1 << true
                                            << QStringLiteral(
                                                   "Error 30006: Host not found: \"flaky.test\" (Name or service not known)");
    QTest::newRow("its waiting sends were dropped")
        << QString(64000, u'd') << 17 << false << QStringLiteral("Error 30007: Sends dropped: more than 1048576 bytes wait");
}

void tst_Windows::nameThatAnswersAtLastEndsItsSign()
{
    // To Ip shows a failure of its name; the next key in Send Text sends
    // to the name again, and waits for it. Once the name answers and the
    // waiting text goes out, To Ip's sign is over, though To Ip was not
    // edited since.
    QFETCH(QString, sendText);
    QFETCH(int, pastes);
    QFETCH(bool, fails);
    QFETCH(QString, report);
    FakeResolver resolver; // outlives the window, whose lookups it answers
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text4", QStringLiteral("flaky.test"));
    for (int i = 0; i < pastes; ++i)
        driver.pasteOver("Text1", pastes == 1 ? sendText : sendText + QString::number(i));
    if (fails)
        resolver.fail(QStringLiteral("flaky.test"));
    QTRY_VERIFY2(driver.failureIn("Text4").startsWith(report), qPrintable(driver.box("Text4")->toolTip()));
    driver.pasteOver("Text1", QStringLiteral("at last"));
    QTRY_VERIFY2(resolver.waiting(QStringLiteral("flaky.test")) == 1, "awaited a lookup of flaky.test");
    QVERIFY(driver.showsSign("Text4")); // nothing went out yet
    resolver.answer(QStringLiteral("flaky.test"), {QStringLiteral("127.0.0.1")});
    std::optional<Datagram> got;
    do {
        got = peer.receive();
        QVERIFY2(got, "\"at last\" did not reach the peer");
    } while (got->bytes != "at last");
    QTRY_VERIFY2(!driver.showsSign("Text4"), qPrintable(driver.box("Text4")->toolTip()));
    QVERIFY2(driver.showsOwnDescription("Text4"), qPrintable(driver.box("Text4")->toolTip()));
}

void tst_Windows::failureShowsOnlyWhileItsBoxNamesIt_data()
{
    QTest::addColumn<QString>("sendText");  // pasted into Send Text, with To Ip "slow.test"
    QTest::addColumn<int>("pastes");        // that many times, each a little different
    QTest::addColumn<QByteArray>("edited"); // the box typed into next, if any (then a key in Send Text)
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("lookup");  // how slow.test's lookup ends: "fails", "answers" or "" (it hangs)
    QTest::addColumn<int>("told");        // the failure the endpoint tells (a Kind), or -1 for none
    QTest::addColumn<QByteArray>("last"); // the last datagram that reaches the peer, if any
    QTest::addColumn<QByteArray>("box");  // the box that shows the failure, or none
    QTest::addColumn<QString>("report");  // how its report begins
    const int lookup = int(EndpointFailure::Kind::Lookup);
    const int dropped = int(EndpointFailure::Kind::DroppedSends);
    const int waiting = int(EndpointFailure::Kind::WaitingSend);
    const QString notFound = QStringLiteral("Error 30006: Host not found: \"slow.test\" (Name or service not known)");
    const QString tooLong = EndpointError::system(EMSGSIZE, {}).report() + QStringLiteral(" (65508 bytes to 127.0.0.1");
    const QString large(64000, u'd');
    const QString tooLongForIPv4(65508, u'x');
    QTest::newRow("lookup failed, nothing edited")
        << "x" << 1 << QByteArray() << QString() << "fails" << lookup << QByteArray() << QByteArray("Text4") << notFound;
    QTest::newRow("lookup failed, Send Text edited since")
        << "x" << 1 << QByteArray("Text1") << "y"
        << "fails" << lookup << QByteArray() << QByteArray("Text4") << notFound;
    QTest::newRow("lookup failed, To Ip an address since")
        << "x" << 1 << QByteArray("Text4") << "127.0.0.1"
        << "fails" << lookup << QByteArray("after") << QByteArray() << QString();
    QTest::newRow("lookup failed, To Ip another name since") << "x" << 1 << QByteArray("Text4") << "other.test"
                                                             << "fails" << lookup << QByteArray() << QByteArray() << QString();
    QTest::newRow("sends dropped, nothing edited")
        << large << 17 << QByteArray() << QString() << "" << dropped << QByteArray() << QByteArray("Text4")
        << QStringLiteral("Error 30007: Sends dropped: more than 1048576 bytes wait for \"slow.test\"");
    QTest::newRow("sends dropped, To Ip an address since") << large << 17 << QByteArray("Text4") << "127.0.0.1"
                                                           << "" << dropped << QByteArray("after") << QByteArray() << QString();
    QTest::newRow("waiting text too long, nothing edited") << tooLongForIPv4 << 1 << QByteArray() << QString() << "answers"
                                                           << waiting << QByteArray() << QByteArray("Text1") << tooLong;
    QTest::newRow("waiting text too long, Send Text edited since")
        << tooLongForIPv4 << 1 << QByteArray("Text1") << "y"
        << "answers" << waiting << QByteArray("y") << QByteArray() << QString();
    QTest::newRow("text refused at once, Send Text edited while the name waits")
        << QString(70000, u'z') << 1 << QByteArray("Text1") << "a"
        << "answers" << -1 << QByteArray("a") << QByteArray() << QString();
}

void tst_Windows::failureShowsOnlyWhileItsBoxNamesIt()
{
    // A failure that comes later (a lookup's, a waiting send's) shows on
    // the box it concerns only while that box still holds what the send
    // took from it: an edit since then leaves no sign about the old name
    // or text, and the new text's own sends go where the box now says.
    QFETCH(QString, sendText);
    QFETCH(int, pastes);
    QFETCH(QByteArray, edited);
    QFETCH(QString, typed);
    QFETCH(QString, lookup);
    QFETCH(int, told);
    QFETCH(QByteArray, last);
    QFETCH(QByteArray, box);
    QFETCH(QString, report);
    FakeResolver resolver; // outlives the window, whose lookups it answers
    OPEN_WINDOW_WITH_PEER(driver, peer);
    QSignalSpy failures(driver.endpoint(), &DatagramEndpoint::Error);
    driver.sendTo(peer.port());
    driver.retype("Text4", QStringLiteral("slow.test"));
    // Keys without the event loop between them: what the endpoint tells
    // later waits until the edit is made.
    for (int i = 0; i < pastes; ++i)
        driver.pasteOver("Text1", pastes == 1 ? sendText : sendText + QString::number(i));
    QCOMPARE(resolver.waiting(QStringLiteral("slow.test")), 1);
    if (!edited.isEmpty()) {
        driver.retype(edited.constData(), typed);
        if (edited != "Text1")
            driver.pasteOver("Text1", QStringLiteral("after"));
    }
    if (lookup == QLatin1String("fails"))
        resolver.fail(QStringLiteral("slow.test"));
    else if (lookup == QLatin1String("answers"))
        resolver.answer(QStringLiteral("slow.test"), {QStringLiteral("127.0.0.1")});

    const auto toldKinds = [&] {
        QStringList kinds;
        for (const QList<QVariant> &failure : std::as_const(failures))
            kinds << QString::number(int(failureIn(failure).kind));
        return kinds;
    };
    if (told >= 0)
        QTRY_VERIFY2(toldKinds().contains(QString::number(told)),
                     qPrintable(QStringLiteral("awaited a failure of kind %1; told: %2").arg(told).arg(toldKinds().join(u' '))));
    if (!last.isEmpty()) {
        std::optional<Datagram> got;
        do {
            got = peer.receive();
            QVERIFY2(got, qPrintable(QStringLiteral("\"%1\" did not reach the peer").arg(QString::fromUtf8(last))));
        } while (got->bytes != last);
    }
    for (const char *other : {"Text1", "Text2", "Text3", "Text4"}) {
        if (box != other)
            QVERIFY2(!driver.showsSign(other),
                     qPrintable(QStringLiteral("%1 shows: %2").arg(other, driver.box(other)->toolTip())));
    }
    if (!box.isEmpty()) {
        QVERIFY(driver.showsSign(box.constData()));
        const QString shown = QAccessible::queryAccessibleInterface(driver.box(box.constData()))->text(QAccessible::Description);
        QVERIFY2(shown.startsWith(report), qPrintable(shown));
    }
}

void tst_Windows::signHasOneLook_data()
{
    QTest::addColumn<QString>("toPort"); // a text that is no port
    QTest::newRow("a short text") << QStringLiteral("x");
    QTest::newRow("a text that fills the box") << QStringLiteral("4000000000000x");
}

void tst_Windows::signHasOneLook()
{
    // A failure's sign looks the same however much of the box its text
    // fills (and at scale 2, in tst_windows_scale_2): the frame, no icon
    // over the text; and it goes with the failure.
    QFETCH(QString, toPort);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text3", toPort);
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("a"));
    QLineEdit *box = driver.box("Text3");
    QTRY_VERIFY2(box->property("warningFrame").toBool(), "To Port shows no sign");
    for (const QAction *action : box->actions())
        QVERIFY2(!action->isVisible() || action->objectName() != QLatin1String("warningSign"), "an icon shows too");
    QVERIFY(driver.signLeavesTheText("Text3"));
    driver.retype("Text3", QString::number(peer.port()));
    QVERIFY(!box->property("warningFrame").toBool());
    QVERIFY(!driver.showsSign("Text3"));
}

void tst_Windows::sendsThatDidNotGoAreNotCounted()
{
    // A send to a name that is none goes nowhere, and is not counted as
    // sent; once To Ip names the peer, the counts start with what went
    // there, under its address.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QLineEdit *sendText = driver.box("Text1");
    driver.retype("Text4", QStringLiteral("no such host!"));
    driver.pasteOver("Text1", QStringLiteral("lost"));
    QTRY_VERIFY2(driver.showsSign("Text4"), "To Ip shows no sign");
    QVERIFY2(!sendText->toolTip().contains(QStringLiteral(" sent to ")), qPrintable(sendText->toolTip()));
    driver.retype("Text4", QStringLiteral("127.0.0.1"));
    driver.pasteOver("Text1", QStringLiteral("found"));
    QCOMPARE_NEXT_DATAGRAM(peer, "found");
    QTRY_VERIFY2(sendText->toolTip().endsWith(QStringLiteral("\n1 text sent to 127.0.0.1 port %1; none answered yet. UDP "
                                                             "confirms nothing: a peer that does not answer, or a "
                                                             "firewall that drops, looks the same.")
                                                  .arg(peer.port())),
                 qPrintable(sendText->toolTip()));
}

void tst_Windows::answersAreCounted_data()
{
    QTest::addColumn<bool>("echoes"); // the peer sends each text back; else it answers nothing
    QTest::newRow("an echoing peer") << true;
    QTest::newRow("a silent peer") << false;
}

void tst_Windows::answersAreCounted()
{
    // Send Text tells how many texts went to the destination and how many
    // came back, with the last round trip, and the Return area tells an
    // answer's; a peer that never answers is told as such, with no sign.
    // An edit of To Port starts the counts again.
    QFETCH(bool, echoes);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QLineEdit *sendText = driver.box("Text1");
    const auto description = [&] { return QAccessible::queryAccessibleInterface(sendText)->text(QAccessible::Description); };
    const QString to = QStringLiteral("127.0.0.1 port %1").arg(peer.port());
    for (const char *text : {"a", "ab", "abc"}) {
        if (text[1] == '\0')
            driver.pasteOver("Text1", QString::fromLatin1(text));
        else
            QTest::keyClicks(sendText, QString::fromLatin1(text).right(1));
        const std::optional<Datagram> got = peer.receive();
        QVERIFY2(got && got->bytes == text, text);
        if (echoes)
            QVERIFY(peer.send(got->bytes, driver.localPort()));
    }
    if (echoes) {
        const QRegularExpression counted(
            QStringLiteral("\n3 texts sent to %1; 3 answered, the last after (\\d+ \u00b5s|\\d+\\.\\d ms)$")
                .arg(QRegularExpression::escape(to)));
        QTRY_VERIFY2(counted.match(description()).hasMatch(), qPrintable(description()));
        QCOMPARE(sendText->toolTip(), description());
        auto *area = qobject_cast<ReturnArea *>(driver.area("l1"));
        QVERIFY2(area->senderText().contains(
                     QRegularExpression(QStringLiteral("\nThe answer to a text sent (\\d+ \u00b5s|\\d+\\.\\d ms) before\n"))),
                 qPrintable(area->senderText()));
    } else {
        QVERIFY(peer.staysQuiet());
        QVERIFY2(description().endsWith(QStringLiteral("\n3 texts sent to %1; none answered yet. UDP confirms nothing: a peer "
                                                       "that does not answer, or a firewall that drops, looks the same.")
                                            .arg(to)),
                 qPrintable(description()));
    }
    QVERIFY(!driver.showsSign("Text1"));
    LoopbackPeer other;
    driver.sendTo(other.port());
    QVERIFY2(!description().contains(QStringLiteral("sent to")), qPrintable(description()));
    QTest::keyClicks(sendText, QStringLiteral("d"));
    QCOMPARE_NEXT_DATAGRAM(other, "abcd");
    QVERIFY2(description().contains(QStringLiteral("\n1 text sent to 127.0.0.1 port %1; none answered yet").arg(other.port())),
             qPrintable(description()));
}

void tst_Windows::nameBeingLookedUpIsMarked()
{
    // While To Ip's name is looked up, the box shows a quiet mark, no
    // warning, and says so; the mark goes when the name answers, and the
    // text goes out.
    FakeResolver resolver;
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    driver.retype("Text4", QStringLiteral("slow.example"));
    QVERIFY(!driver.showsLookupMark());
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("x"));
    QVERIFY(driver.showsLookupMark());
    QVERIFY(!driver.showsSign("Text4"));
    const auto description
        = [&] { return QAccessible::queryAccessibleInterface(driver.box("Text4"))->text(QAccessible::Description); };
    QCOMPARE(description(), QStringLiteral("Looking up slow.example\u2026"));
    QCOMPARE(driver.box("Text4")->toolTip(), description());
    resolver.answer(QStringLiteral("slow.example"), {QStringLiteral("127.0.0.1")});
    QCOMPARE_NEXT_DATAGRAM(peer, "Text1x");
    QTRY_VERIFY2(!driver.showsLookupMark(), "the mark stayed once the name answered");
    QVERIFY2(driver.showsOwnDescription("Text4") && !description().startsWith(QStringLiteral("Looking up")),
             qPrintable(description()));
}

void tst_Windows::nameFailsInTimeWithEveryThreadHeld()
{
    // Names that never answer hold every lookup thread; the name typed
    // next, 2 s later, still fails within its time, counted from its send
    // (not from when a thread was free), and says why.
    FakeResolver resolver;
    SteppedTime time;
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    for (int i = 0; i < DatagramEndpoint::MaxLookupThreads; ++i) {
        driver.retype("Text4", QStringLiteral("hang%1.test").arg(i));
        QTest::keyClicks(driver.box("Text1"), QStringLiteral("h"));
    }
    time.step(2000);
    driver.retype("Text4", QStringLiteral("last.test"));
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("l"));
    QCOMPARE(resolver.waiting(QStringLiteral("last.test")), 0); // no thread for it
    time.step(DatagramEndpoint::LookupTimeoutMs - 1);
    QCoreApplication::processEvents();
    QVERIFY2(driver.showsLookupMark(), qPrintable(driver.box("Text4")->toolTip()));
    QVERIFY(!driver.showsSign("Text4"));
    time.step(1);
    const QString said = QStringLiteral("Error %1: Host not found: \"last.test\" (no lookup thread free: %2 names that do "
                                        "not answer hold them)")
                             .arg(EndpointError::HostNotFound)
                             .arg(DatagramEndpoint::MaxLookupThreads);
    QTRY_COMPARE(driver.failureIn("Text4"), said);
    QVERIFY(driver.showsSign("Text4"));
    QVERIFY(!driver.showsLookupMark());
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

void tst_Windows::toPortKeepsBothReasons()
{
    // To Port holds no port, so the text goes to the port the last arrival
    // came from, where nothing listens any more: To Port tells both, the
    // older first.
    QSKIP_WITHOUT_UNREACHABLE();
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    quint16 gone = 0;
    {
        LoopbackPeer peer;
        gone = peer.port();
        driver.listen(peer.port());
        QVERIFY(peer.send("here", driver.localPort()));
        QTRY_COMPARE(driver.returnText(), QStringLiteral("here"));
    }
    driver.retype("Text3", QStringLiteral("abc"));
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("x"));
    const QString notAPort = QStringLiteral("Error %1: To Port: \"abc\" is not a port number (1 to 65535); sent to port %2, "
                                            "the port the last arrival came from")
                                 .arg(EndpointError::TypeMismatch)
                                 .arg(gone);
    const QString nobody
        = QStringLiteral("Nothing listens on 127.0.0.1 port %1 (the computer answered: port unreachable)").arg(gone);
    QTRY_COMPARE(driver.failureIn("Text3"), notAPort + u'\n' + nobody);
    QCOMPARE(QAccessible::queryAccessibleInterface(driver.box("Text3"))->text(QAccessible::Description),
             driver.box("Text3")->toolTip());
    QVERIFY(driver.showsSign("Text3"));
}

void tst_Windows::withoutIPv6TheDestinationSaysSo()
{
    // On a computer whose IPv6 is turned off (tst_windows_without_ipv6 runs
    // this in a network namespace with disable_ipv6 set), an IPv6
    // destination says that the computer has no IPv6.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("this computer has IPv6 (tst_windows_without_ipv6 turns it off)");
    }
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    driver.retype("Text4", QStringLiteral("::1"));
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("6"));
    const QString said
        = EndpointError::system(EAFNOSUPPORT, QStringLiteral("::1 is an IPv6 address, and this computer has no IPv6")).report();
    QTRY_COMPARE(driver.failureIn("Text4"), said);
    QVERIFY(driver.showsSign("Text4"));
    driver.retype("Text4", QStringLiteral("127.0.0.1"));
    QTest::keyClicks(driver.box("Text1"), QStringLiteral("4"));
    QCOMPARE_NEXT_DATAGRAM(peer, "Text164");
}

void tst_Windows::listenPortShowsTheBoundPort()
{
    QFETCH_GLOBAL(QString, caption);
    OPEN_WINDOW(driver, caption);
    driver.retype("Text2", QStringLiteral("0"));
    driver.press("Command1");
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    QCOMPARE(driver.box("Text2")->text(), QString::number(port));
    LoopbackPeer peer;
    QVERIFY(peer.send("to the shown port", driver.box("Text2")->text().toUShort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("to the shown port"));
    // A port typed as a number stays as typed.
    driver.retype("Text2", QStringLiteral(" %1").arg(port));
    driver.press("Command1");
    QCOMPARE(driver.box("Text2")->text(), QStringLiteral(" %1").arg(port));
}

void tst_Windows::badToPortAtStartListen()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    const quint16 port = driver.localPort();
    QVERIFY(port != 0);
    driver.retype("Text2", QString::number(port));
    driver.retype("Text3", QString());
    driver.press("Command1");
    // The client window fails before it closes its endpoint; the server
    // window does not read To Port at all.
    QCOMPARE(bool(driver.errorBox()), caption == QLatin1String("Client"));
    QCOMPARE(driver.localPort(), port);
    QVERIFY(peer.send("kept", port));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("kept"));
}

QTEST_MAIN(tst_Windows)
#include "tst_windows.moc"
