// The Return area of both windows: arrivals shown as plain text, selected
// and copied, scrolled and jumped through by keys and the pointer, its
// tooltip (who sent the text shown, when, how many came), and how often it
// is painted under a flood or a steady stream.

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
#include <QProxyStyle>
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

// Qt's tooltip delays, which a person waits out once (0.7 s before the
// first tooltip shows), shortened: the tests rest the pointer many times.
class QuickToolTips : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget, QStyleHintReturn *returned) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

} // namespace

class tst_ReturnArea : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { bothWindowsData(); } // every test runs in both windows
    void initTestCase() { QApplication::setStyle(new QuickToolTips(QApplication::style()->name())); }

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
    void wideReturnAreaKeepsTheBarsRoom();
    void barIsPaintedOnlyWhereItChanges_data();
    void barIsPaintedOnlyWhereItChanges();
    void floodIsPaintedOncePerFrame();
    void steadyStreamIsPaintedAtItsOwnPace();
    void slowPaintWaitsLonger();
    void keyEndsTheStreamsPace();
};

void tst_ReturnArea::arrivalShownAsPlainText_data()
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

void tst_ReturnArea::arrivalShownAsPlainText()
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

void tst_ReturnArea::arrivalCanBeSelectedAndCopied()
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

void tst_ReturnArea::longArrivalIsCopiedWhole_data()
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

void tst_ReturnArea::longArrivalIsCopiedWhole()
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

void tst_ReturnArea::returnAreaTellsTheSender_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("shown");
    QTest::newRow("IPv4") << int(QHostAddress::LocalHost) << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << int(QHostAddress::LocalHostIPv6) << QStringLiteral("::1");
}

void tst_ReturnArea::returnAreaTellsTheSender()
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

// How the person moves through the Return area.
enum class ScrollBy { Keys, Wheel, ScrollBar };

void tst_ReturnArea::returnAreaScrolls_data()
{
    QTest::addColumn<ScrollBy>("how");
    QTest::newRow("keys") << ScrollBy::Keys;
    QTest::newRow("wheel") << ScrollBy::Wheel;
    QTest::newRow("scroll bar") << ScrollBy::ScrollBar;
}

void tst_ReturnArea::returnAreaScrolls()
{
    // 300 lines, more than the area shows: by keys (reached with the
    // area's key, not Tab), by wheel or by the scroll bar the person moves
    // through all of them and back, no line left out; a new arrival shows
    // from its start.
    QFETCH(ScrollBy, how);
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

    if (how == ScrollBy::Keys) {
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
    } else if (how == ScrollBy::Wheel) {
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
    } else { // ScrollBy::ScrollBar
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

void tst_ReturnArea::everyMoveShowsTheTextFromItsTop_data()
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

void tst_ReturnArea::everyMoveShowsTheTextFromItsTop()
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

void tst_ReturnArea::keysActWhereThePersonClicked()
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
    QVERIFY(peer.nothingWaiting());
}

void tst_ReturnArea::menuCopiesWhatWasSelectedWhenItOpened()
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

void tst_ReturnArea::wideReturnAreaKeepsTheBarsRoom()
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

void tst_ReturnArea::barIsPaintedOnlyWhereItChanges_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("barChanges");
    QTest::newRow("new text of as many lines") << 300 << false;
    QTest::newRow("new text twice as long") << 600 << true;
}

void tst_ReturnArea::barIsPaintedOnlyWhereItChanges()
{
    // A new text of the same length leaves the scroll bar as it was, and
    // the bar is not painted again with its page (in a tall area under a
    // flood, it cost as much as the page); a longer one moves the bar's
    // handle, and the bar is painted.
    QFETCH(int, lines);
    QFETCH(bool, barChanges);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    WrappingLabel *area = driver.area("l1");
    QScrollBar *bar = area->scrollBar();
    const auto text = [](const char *word, int count) {
        QString text;
        for (int i = 1; i <= count; ++i)
            text += QStringLiteral("%1 %2\r\n").arg(QLatin1String(word)).arg(i, 3, 10, QLatin1Char('0'));
        return text;
    };
    // Whether the area has been painted with a page that begins with `line`.
    struct PaintWatch : QObject {
        WrappingLabel *area;
        QString line;
        bool painted = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && !area->shownLines().isEmpty())
                painted = painted || area->shownLines().front().startsWith(line);
            return false;
        }
    } watch;
    watch.area = area;
    area->installEventFilter(&watch);
    const auto arriveAndPaint = [&](const QString &text, const QString &firstLine) {
        watch.line = firstLine;
        watch.painted = false;
        return peer.send(text.toUtf8(), driver.localPort()) && QTest::qWaitFor([&] { return watch.painted; }, 5000);
    };

    // The bar shows with the first text; the second, as long, finds it
    // settled.
    QVERIFY2(arriveAndPaint(text("line", 300), QStringLiteral("line 001")), "awaited the first text's paint");
    QVERIFY2(arriveAndPaint(text("left", 300), QStringLiteral("left 001")), "awaited the second text's paint");
    QVERIFY(bar->isVisible());
    const int maximum = bar->maximum();
    const PaintCount barPaints(bar);
    QVERIFY2(arriveAndPaint(text("next", lines), QStringLiteral("next 001")), "awaited the new text's paint");
    QCOMPARE(bar->maximum() != maximum, barChanges);
    if (barChanges)
        QTRY_VERIFY2(barPaints.paints > 0, "awaited the bar's paint after its range changed");
    else
        QCOMPARE(barPaints.paints, 0);
    QCOMPARE(area->shownLines().front(), QStringLiteral("next 001"));
}

void tst_ReturnArea::floodIsPaintedOncePerFrame()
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

void tst_ReturnArea::steadyStreamIsPaintedAtItsOwnPace()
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

namespace {

// Each paint of the area takes `ms` of the program's (stepped) time; the
// moments the paints began.
struct SlowPaints : QObject {
    SlowPaints(WrappingLabel *area, SteppedTime &time, int ms)
        : area(area),
          time(time),
          ms(ms)
    {
        area->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            began << ProgramTime::nowMs();
            time.step(ms);
        }
        return false;
    }
    // Once the area's page is made (its thread runs on real time, as fast
    // as a frame or faster), steps time a millisecond at a time until the
    // area has been painted `paints` times in all (at most a second):
    // whether it was.
    bool stepUntil(qsizetype paints)
    {
        if (!QTest::qWaitFor([this] { return area->pageShown(); }, 5000))
            return false;
        for (int i = 0; i < 1000 && began.size() < paints; ++i)
            time.step(1);
        return began.size() >= paints;
    }
    WrappingLabel *area;
    SteppedTime &time;
    int ms;
    QList<qint64> began;
};

} // namespace

void tst_ReturnArea::slowPaintWaitsLonger()
{
    // A paint that took 40 ms: the next one begins 120 ms after it ended
    // (three times as long), so that painting takes about a quarter of
    // the time, and not a millisecond before.
    SteppedTime time;
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    time.step(1000); // long after the first paints
    SlowPaints slow(driver.area("l1"), time, 40);
    QVERIFY(peer.send("one", driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("one"));
    QVERIFY2(slow.stepUntil(1), "the first arrival was not painted");
    QVERIFY(peer.send("two", driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("two"));
    QVERIFY2(slow.stepUntil(2), "the second arrival was not painted");
    QCOMPARE(slow.began[1] - (slow.began[0] + 40), 3 * 40);
    QCOMPARE(driver.area("l1")->shownLines(), QStringList {QStringLiteral("two")});
}

void tst_ReturnArea::keyEndsTheStreamsPace()
{
    // Arrivals frame after frame make a stream, painted
    // StreamPaintsPerSecond times a second, not once a frame; a key in the
    // window paints at the next frame again.
    SteppedTime time;
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    time.step(1000);
    WrappingLabel *area = driver.area("l1");
    SlowPaints paints(area, time, 0);
    const auto arrive = [&](const QString &text) {
        return peer.send(text.toUtf8(), driver.localPort()) && QTest::qWaitFor([&] { return driver.returnText() == text; }, 5000);
    };
    // Each arrival as soon as the last paint is done: paints a frame apart.
    const qsizetype streak = FramePacer::StreamFrames + 1;
    for (qsizetype i = 0; i <= streak; ++i) {
        QVERIFY(arrive(QStringLiteral("stream %1").arg(i)));
        QVERIFY2(paints.stepUntil(i + 1), qPrintable(QStringLiteral("arrival %1 was not painted").arg(i)));
    }
    const qint64 frame = paints.began[1] - paints.began[0];
    QVERIFY2(frame > 0 && frame <= FramePacer::FallbackFrameMs, qPrintable(QString::number(frame)));
    // A stream now: the next paint waits for the stream's pace.
    QCOMPARE(paints.began[streak] - paints.began[streak - 1], 1000 / FramePacer::StreamPaintsPerSecond);
    QVERIFY(arrive(QStringLiteral("still streaming")));
    QTRY_VERIFY2(area->pageShown(), "awaited the page of the last arrival");
    time.step(frame);
    QCOMPARE(paints.began.size(), streak + 1); // not at the frame
    QTest::keyClick(driver.box("Text2"), Qt::Key_Shift);
    QCoreApplication::processEvents();
    time.step(0);
    QCOMPARE(paints.began.size(), streak + 2); // at once: its frame has passed
    QCOMPARE(area->shownLines(), QStringList {QStringLiteral("still streaming")});
}

QTEST_MAIN(tst_ReturnArea)
#include "tst_returnarea.moc"
