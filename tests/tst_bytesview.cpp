// The Return area's view of bytes, chosen from its context menu: the last
// arrival as offsets, hex and printable characters, in a fixed-pitch font,
// and the text again; and how many bytes of an arrival are no UTF-8.

#include "returnarea.h"
#include "testsupport.h"
#include "udppeer.h"
#include "windowdriver.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QTest>

// Sends real datagrams from a loopback peer to a listening window and compares what its Return
// area then shows and counts. Each test opens a window and a peer, calls listen, and only then
// arrive, which sends to the window's local port and waits for the sender text to change. The menu
// entry "Show bytes" switches the view between the checks. The _data functions fill the columns
// that QFETCH reads by name, so names and types must agree in both.
class tst_BytesView : public QObject
{
    Q_OBJECT

private slots:
    // Global rows: Qt Test runs each test function again for every one of them, times the
    // function's own rows.
    void initTestCase_data() { bothWindowsData(); }
    void view_data();
    void view();
    void largestDatagram();
    void notUtf8IsCounted_data();
    void notUtf8IsCounted();

private:
    // The window's Return area, with `bytes` arrived from `peer`.
    static ReturnArea *arrive(WindowDriver &driver, LoopbackPeer &peer, const QByteArray &bytes);
};

// Needs a window that listens already. Returns null if the send fails or nothing arrives in 5
// seconds, so callers check the pointer before they use it.
ReturnArea *tst_BytesView::arrive(WindowDriver &driver, LoopbackPeer &peer, const QByteArray &bytes)
{
    auto *area = qobject_cast<ReturnArea *>(driver.area("l1"));
    const QString before = area->senderText();
    if (!peer.send(bytes, driver.localPort()))
        return nullptr;
    // Waits on the sender text, since an empty datagram need not change the shown text. An arrival
    // that left the sender text as it was would time out here.
    if (!QTest::qWaitFor([&] { return area->senderText() != before; }, 5000))
        return nullptr;
    return area;
}

void tst_BytesView::view_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QByteArray() << "(no bytes: the datagram was empty)";
    // The hex column is padded to its full width, so the bar stands where it does in a line of
    // sixteen.
    QTest::newRow("one") << QByteArray("A") << "0000  41                                                |A|";
    // The size 16 keeps the NUL, where the array would otherwise end. The literal is split because
    // A to F would be read as more digits of \xfe.
    QTest::newRow("sixteen, one line") << QByteArray("Hello\r\n\0\xff\xfe"
                                                     "ABCDEF",
                                                     16)
                                       << "0000  48 65 6c 6c 6f 0d 0a 00  ff fe 41 42 43 44 45 46  |Hello.....ABCDEF|";
    // The seventeenth byte has offset 16, so the second line begins with 0010.
    QTest::newRow("seventeen, two lines") << QByteArray("0123456789abcdefg")
                                          << "0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                                             "0010  67                                                |g|";
    QTest::newRow("UTF-8, byte by byte") << QByteArray("\xc3\xa9")
                                         << "0000  c3 a9                                             |..|";
}

void tst_BytesView::view()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    ReturnArea *area = arrive(driver, peer, bytes);
    QVERIFY2(area, "the datagram did not arrive");
    QCOMPARE(driver.returnText(), QString::fromUtf8(bytes));
    // Taken before the switch, to compare once the text view is back.
    const QFont textFont = area->font();
    QVERIFY(WindowDriver::chooseFromContextMenu(area, QStringLiteral("Show bytes")));
    QCOMPARE(driver.returnText(), shown);
    QCOMPARE(area->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // Copied as the text is: all of it.
    area->setFocus();
    QTest::keySequence(area, QKeySequence::SelectAll);
    QTest::keySequence(area, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), shown);
    // The next arrival shows as bytes too; switched back, its text shows,
    // in the window's font.
    ReturnArea *again = arrive(driver, peer, "next");
    QVERIFY2(again, "the next datagram did not arrive");
    QCOMPARE(driver.returnText(), QStringLiteral("0000  6e 65 78 74                                       |next|"));
    // The same entry switches back, and the last arrival shows as text without being sent again.
    QVERIFY(WindowDriver::chooseFromContextMenu(area, QStringLiteral("Show bytes")));
    QCOMPARE(driver.returnText(), QStringLiteral("next"));
    QCOMPARE(area->font(), textFont);
}

void tst_BytesView::largestDatagram()
{
    // 65,507 bytes: 4,095 lines, the last with three bytes.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    auto *area = qobject_cast<ReturnArea *>(driver.area("l1"));
    // Chosen before anything has arrived, so the datagram goes straight into the bytes view.
    QVERIFY(WindowDriver::chooseFromContextMenu(area, QStringLiteral("Show bytes")));
    QByteArray bytes(65507, 'z');
    // DEL is ASCII but not printable, so the last line must show it as a dot.
    bytes[65506] = '\x7f';
    QVERIFY2(arrive(driver, peer, bytes), "the datagram did not arrive");
    const QStringList lines = driver.returnText().split(u'\n');
    QCOMPARE(lines.size(), 4095);
    QCOMPARE(lines.at(1), QStringLiteral("0010  7a 7a 7a 7a 7a 7a 7a 7a  7a 7a 7a 7a 7a 7a 7a 7a  |zzzzzzzzzzzzzzzz|"));
    // 4,094 full lines hold 65,504 bytes, which is ffe0 in hex; three bytes remain.
    QCOMPARE(lines.last(), QStringLiteral("ffe0  7a 7a 7f                                          |zz.|"));
}

void tst_BytesView::notUtf8IsCounted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("size"); // as the tooltip's second line begins
    // The closing " at " matters: without it, "3 bytes" would also match a line that goes on to
    // count bad bytes.
    QTest::newRow("text") << QByteArray("abc") << "3 bytes at ";
    QTest::newRow("one byte") << QByteArray("\xff") << "1 byte, 1 of them not UTF-8 at ";
    QTest::newRow("two stray bytes") << QByteArray("\xff\xfe"
                                                   "A")
                                     << "3 bytes, 2 of them not UTF-8 at ";
    // e2 opens a sequence of three bytes and the third is missing: both present bytes count, the
    // three letters do not.
    QTest::newRow("a cut sequence") << QByteArray("end\xe2\x82") << "5 bytes, 2 of them not UTF-8 at ";
    // Each byte of a refused sequence counts: two of the overlong slash and three of the surrogate
    // U+D800 make 5.
    QTest::newRow("an overlong form, a surrogate") << QByteArray("\xc0\xaf\xed\xa0\x80") << "5 bytes, 5 of them not UTF-8 at ";
    QTest::newRow("four bytes of UTF-8") << QByteArray("\xf0\x9f\x98\x80") << "4 bytes at ";
}

void tst_BytesView::notUtf8IsCounted()
{
    // The tooltip says how many bytes are no UTF-8, in either view.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, size);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    ReturnArea *area = arrive(driver, peer, bytes);
    QVERIFY2(area, "the datagram did not arrive");
    QVERIFY2(area->senderText().section(u'\n', 1, 1).startsWith(size), qPrintable(area->senderText()));
    QVERIFY(WindowDriver::chooseFromContextMenu(area, QStringLiteral("Show bytes")));
    QVERIFY2(area->senderText().section(u'\n', 1, 1).startsWith(size), qPrintable(area->senderText()));
}

QTEST_MAIN(tst_BytesView)
#include "tst_bytesview.moc"
