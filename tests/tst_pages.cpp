// The pages of the Return area and the status line, made on the page
// thread: they look as painted on the interface thread, a key goes out and
// is painted while a page is still being made, and a text that changes
// while its page is made shows whole, old or new, never a mix.

#include "pagemaker.h"
#include "udppeer.h"
#include "windowdriver.h"
#include "wrappinglabel.h"

#include <QApplication>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTest>

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>

namespace {

// Holds each layout of a text that it is told to hold on the page thread
// until the test lets it go (the server window's status line has pages
// too). Its state outlives it on the thread, where a layout may still be
// leaving the gate.
class LayoutGate
{
public:
    explicit LayoutGate(std::function<bool(const QString &)> holds)
        : m_state(std::make_shared<State>())
    {
        PageMaker::setBeforeLayout([state = m_state, holds](const QString &text) {
            if (!holds(text))
                return;
            std::unique_lock lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open || state->passes > 0; });
            if (!state->open)
                --state->passes;
        });
    }
    ~LayoutGate()
    {
        open();
        PageMaker::setBeforeLayout({});
    }
    // Layouts that have begun to wait (or passed) so far.
    int entered()
    {
        const std::lock_guard lock(m_state->mutex);
        return m_state->entered;
    }
    void letOneThrough()
    {
        const std::lock_guard lock(m_state->mutex);
        ++m_state->passes;
        m_state->changed.notify_all();
    }
    void open()
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->open = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        int passes = 0;
        bool open = false;
    };
    std::shared_ptr<State> m_state;
};

// The next datagram that is `bytes` (an answering window's answers to the
// peer's arrivals come before it).
bool edits(LoopbackPeer &peer, const QByteArray &bytes)
{
    for (std::optional<Datagram> got = peer.receive(); got; got = peer.receive()) {
        if (got->bytes == bytes)
            return true;
    }
    return false;
}

} // namespace

class tst_Pages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { bothWindowsData(); }
    void pageLooksAsPaintedHere_data();
    void pageLooksAsPaintedHere();
    void keyGoesOutWhileAPageIsSlow();
    void textChangedWhileItsPageIsMadeShowsWhole();
};

void tst_Pages::pageLooksAsPaintedHere_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("scrolled"); // to the end, by keys
    QString many;
    for (int i = 1; i <= 300; ++i)
        many += QStringLiteral("line %1 of many\r\n").arg(i);
    const QString scripts = QStringLiteral("a\u03b1\u0434\u05d0\u0628\u0915\u0e01\uac00\u4e2d\u3042 ").repeated(400);
    QTest::newRow("a word") << QByteArray("l1") << QStringLiteral("word") << false << false;
    QTest::newRow("many lines") << QByteArray("l1") << many << false << false;
    QTest::newRow("many lines, at their end") << QByteArray("l1") << many << false << true;
    QTest::newRow("many lines, all selected") << QByteArray("l1") << many << true << false;
    QTest::newRow("scripts, wrapped") << QByteArray("l1") << scripts << false << false;
    QTest::newRow("cut cluster") << QByteArray("l1") << (QStringLiteral("a") + QString(5000, QChar(0x0301)) + u'b') << false
                                 << false;
    QTest::newRow("status line") << QByteArray("Label4") << QStringLiteral("word") << false << false; // of the server window
}

void tst_Pages::pageLooksAsPaintedHere()
{
    // The page made on the thread, painted into an image there, is what
    // painting the label here draws, pixel for pixel.
    QFETCH(QByteArray, label);
    QFETCH(QString, text);
    QFETCH(bool, selected);
    QFETCH(bool, scrolled);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    WrappingLabel *area = driver.area(label.constData());
    if (!area)
        QSKIP("this window has no status line");
    driver.listen(peer.port());
    QVERIFY(peer.send(text.toUtf8(), driver.localPort()));
    QTRY_COMPARE(driver.returnText(), text);
    if (selected || scrolled) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), area);
        QTest::keySequence(area, selected ? QKeySequence::SelectAll : QKeySequence::MoveToEndOfDocument);
        QVERIFY(area->hasSelectedText() == selected);
    }
    const QStringList lines = driver.paintedLines(label.constData());
    QVERIFY2(area->pageShown(), "the page was not made");
    const QImage aside = area->grab().toImage();
    const auto restore = qScopeGuard([] { WrappingLabel::setPagesAside(true); });
    WrappingLabel::setPagesAside(false);
    const QImage here = area->grab().toImage();
    QCOMPARE(area->shownLines(), lines);
    QCOMPARE(aside.size(), here.size());
    QVERIFY2(aside == here, "the page made aside looks different");
}

void tst_Pages::keyGoesOutWhileAPageIsSlow()
{
    // A page whose layout does not end: a key in Send Text still goes out
    // and is painted, the area keeps showing the last page, and the new one
    // comes once its layout ends.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    WrappingLabel *area = driver.area("l1");
    const QStringList before = driver.paintedLines("l1");
    LayoutGate gate([](const QString &text) { return text == QLatin1String("the slow page"); });
    const int entered = gate.entered();
    QVERIFY(peer.send("the slow page", driver.localPort()));
    QTRY_COMPARE(driver.returnText(), QStringLiteral("the slow page"));
    QTRY_VERIFY2(gate.entered() > entered, "awaited the page's layout");

    QLineEdit *sendText = driver.box("Text1");
    sendText->setFocus();
    const PaintCount boxPaints(sendText);
    const QByteArray edit = (sendText->text() + u'k').toUtf8();
    QTest::keyClick(sendText, Qt::Key_K);
    QVERIFY2(edits(peer, edit), "the key's edit did not go out");
    QTRY_VERIFY2(boxPaints.paints > 0, "awaited the paint of Send Text");
    QVERIFY(!area->pageShown());
    QCOMPARE(area->shownLines(), before);

    gate.open();
    QTRY_VERIFY2(area->pageShown(), "awaited the page once its layout ended");
    QCOMPARE(driver.paintedLines("l1"), QStringList {QStringLiteral("the slow page")});
}

void tst_Pages::textChangedWhileItsPageIsMadeShowsWhole()
{
    // While the page of one text is laid out, a second one and a third
    // come: the area shows the first whole, then the newest whole, never
    // lines of two texts. (The second's page is never made: a newer one
    // replaced it before it began.)
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    WrappingLabel *area = driver.area("l1");
    driver.paintedLines("l1");
    const auto text = [](char letter) {
        QString lines;
        for (int i = 0; i < 40; ++i)
            lines += QString(20, QChar::fromLatin1(letter)) + QStringLiteral("\r\n");
        return lines;
    };
    const auto linesOf = [](char letter) { return QStringList(40, QString(20, QChar::fromLatin1(letter))); };
    LayoutGate gate([](const QString &text) { return text.size() > 20 && text.left(20) == QString(20, text[0]); });
    const int entered = gate.entered();
    QVERIFY(peer.send(text('a').toUtf8(), driver.localPort()));
    QTRY_COMPARE(driver.returnText(), text('a'));
    QTRY_VERIFY2(gate.entered() == entered + 1, "awaited the first page's layout");
    QVERIFY(peer.send(text('b').toUtf8(), driver.localPort()));
    QTRY_COMPARE(driver.returnText(), text('b'));
    QVERIFY(peer.send(text('c').toUtf8(), driver.localPort()));
    QTRY_COMPARE(driver.returnText(), text('c'));

    // What the area shows, each time it is looked at: the first lines of
    // the pages, in turn, and any page that is not one text's whole.
    QStringList seen;
    QList<QStringList> mixed;
    const auto shows = [&](char letter) {
        const QStringList shown = area->shownLines();
        if (shown.isEmpty())
            return false;
        if (shown.front() != seen.value(seen.size() - 1))
            seen << shown.front();
        if (shown.size() > 1 && shown != QStringList(shown.size(), shown.front()))
            mixed << shown;
        return shown == linesOf(letter).mid(0, shown.size());
    };
    gate.letOneThrough();
    QTRY_VERIFY2(shows('a'), qPrintable(area->shownLines().join(u'|').left(200)));
    QTRY_VERIFY2(gate.entered() == entered + 2, "awaited the newest page's layout");
    QVERIFY2(shows('a'), "the first text's page gave way before the next was made");
    gate.open();
    QTRY_VERIFY2(area->pageShown() && shows('c'), qPrintable(area->shownLines().join(u'|').left(200)));
    QVERIFY2(mixed.isEmpty(), qPrintable(mixed.value(0).join(u'|')));
    QCOMPARE(seen.mid(seen.indexOf(QString(20, u'a'))), (QStringList {QString(20, u'a'), QString(20, u'c')}));
    QCOMPARE(gate.entered(), entered + 2);
}

QTEST_MAIN(tst_Pages)
#include "tst_pages.moc"
