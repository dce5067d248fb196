// Composing before sending: Send Text's modes (each edit, or Enter only)
// and its escapes, chosen from its context menu, and the bytes that each
// puts on the wire, as a peer of the test receives them.

#include "testsupport.h"
#include "udppeer.h"
#include "windowdriver.h"

#include <QLineEdit>
#include <QToolTip>
#include <QTest>

#include <algorithm>

namespace {

enum class Mode { EachEdit, OnEnter };
enum class Escapes { Off, Read };

} // namespace

Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Escapes)

class tst_Compose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { bothWindowsData(); }
    void bytesOnTheWire_data();
    void bytesOnTheWire();
    void badEscapeIsShownOnSendText_data();
    void badEscapeIsShownOnSendText();
    void tooltipSaysTheMode();
    void shownTooltipFollowsTheCounts();

private:
    // The window's Send Text set to the mode and the escapes, from its menu.
    static void choose(WindowDriver &driver, Mode mode, Escapes escapes);
};

void tst_Compose::choose(WindowDriver &driver, Mode mode, Escapes escapes)
{
    if (mode == Mode::OnEnter)
        QVERIFY(driver.chooseFromContextMenu("Text1", QStringLiteral("Send on Enter")));
    if (escapes == Escapes::Read)
        QVERIFY(driver.chooseFromContextMenu("Text1", QStringLiteral("Read escapes (\\r \\n \\t \\0 \\\\ \\xHH)")));
}

void tst_Compose::bytesOnTheWire_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<Escapes>("escapes");
    QTest::addColumn<QString>("typed");          // into an empty Send Text, key by key
    QTest::addColumn<QList<QByteArray>>("sent"); // what the peer receives, Enter's last
    const auto bytes = [](const char *data, int size) { return QByteArray(data, size); };
    QTest::newRow("each edit: every key, then Enter")
        << Mode::EachEdit << Escapes::Off << "ab" << QList<QByteArray> {"a", "ab", "ab"};
    QTest::newRow("on Enter: the line once") << Mode::OnEnter << Escapes::Off << "reboot" << QList<QByteArray> {"reboot"};
    QTest::newRow("escapes off: a backslash as typed") << Mode::OnEnter << Escapes::Off << "a\\nb" << QList<QByteArray> {"a\\nb"};
    QTest::newRow("escapes: CR LF at the end") << Mode::OnEnter << Escapes::Read << "ping\\r\\n"
                                               << QList<QByteArray> {"ping\r\n"};
    QTest::newRow("escapes: a tab, a NUL, a backslash")
        << Mode::OnEnter << Escapes::Read << "a\\tb\\0c\\\\" << QList<QByteArray> {bytes("a\tb\0c\\", 6)};
    QTest::newRow("escapes: hex, bytes that are no UTF-8")
        << Mode::OnEnter << Escapes::Read << "\\x00\\xff\\xFE" << QList<QByteArray> {bytes("\x00\xff\xfe", 3)};
    QTest::newRow("escapes beside UTF-8") << Mode::OnEnter << Escapes::Read << "caf\u00e9\\n"
                                          << QList<QByteArray> {"caf\xc3\xa9\n"};
    // Each edit with escapes: what is unfinished while it is typed does
    // not go out; the line goes once it is whole.
    QTest::newRow("each edit, escapes: only whole ones go")
        << Mode::EachEdit << Escapes::Read << "\\x41" << QList<QByteArray> {"A", "A"};
}

void tst_Compose::bytesOnTheWire()
{
    QFETCH(Mode, mode);
    QFETCH(Escapes, escapes);
    QFETCH(QString, typed);
    QFETCH(QList<QByteArray>, sent);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    choose(driver, mode, escapes);
    driver.retype("Text1", QString()); // empty: one datagram in each edit's mode
    if (mode == Mode::EachEdit)
        QCOMPARE_NEXT_DATAGRAM(peer, "");
    const bool ascii = std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii)
        QTest::keyClicks(driver.box("Text1"), typed);
    else
        driver.pasteOver("Text1", typed); // keys for letters beyond ASCII: a paste, as from another program
    QTest::keyClick(driver.box("Text1"), Qt::Key_Return);
    for (const QByteArray &datagram : sent)
        QCOMPARE_NEXT_DATAGRAM(peer, datagram);
    // A datagram that the test sends itself comes next: nothing more went.
    UdpPeer marker(QStringLiteral("127.0.0.1"));
    QVERIFY(marker.sendTo("marker", QStringLiteral("127.0.0.1"), peer.port()));
    QCOMPARE_NEXT_DATAGRAM(peer, "marker");
}

void tst_Compose::badEscapeIsShownOnSendText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("said"); // after "Error 30015: Bad escape: "
    QTest::newRow("no such escape") << "a\\q"
                                    << "\\q at character 2 is no escape (\\r \\n \\t \\0 \\\\ \\xHH)";
    QTest::newRow("one hex digit") << "\\x4"
                                   << "the escape \\x at character 1 takes two hex digits (\\x00 to \\xff)";
    QTest::newRow("a letter for a digit") << "\\x4g"
                                          << "the escape \\x at character 1 takes two hex digits (\\x00 to \\xff)";
    QTest::newRow("a backslash at the end") << "ok\\"
                                            << "the escape at character 3 is unfinished: a backslash ends the text";
}

void tst_Compose::badEscapeIsShownOnSendText()
{
    // A bad or unfinished escape sends nothing and says why on Send Text;
    // the next line that reads goes out, and the sign goes with it.
    QFETCH(QString, typed);
    QFETCH(QString, said);
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.sendTo(peer.port());
    choose(driver, Mode::OnEnter, Escapes::Read);
    driver.pasteOver("Text1", typed);
    QTest::keyClick(driver.box("Text1"), Qt::Key_Return);
    QTRY_VERIFY2(driver.showsSign("Text1"), "Send Text shows no sign");
    QCOMPARE(driver.box("Text1")->toolTip().section(u'\n', 0, 0),
             QStringLiteral("Error %1: Bad escape: %2; nothing was sent").arg(EndpointError::BadEscape).arg(said));
    driver.pasteOver("Text1", QStringLiteral("fine\\n"));
    QTest::keyClick(driver.box("Text1"), Qt::Key_Return);
    QCOMPARE_NEXT_DATAGRAM(peer, "fine\n");
    QVERIFY(!driver.showsSign("Text1"));
}

void tst_Compose::tooltipSaysTheMode()
{
    OPEN_WINDOW_WITH_PEER(driver, peer);
    QLineEdit *box = driver.box("Text1");
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Every edit sends the whole line")), qPrintable(box->toolTip()));
    choose(driver, Mode::OnEnter, Escapes::Read);
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Enter sends the whole line as one datagram to To Ip and To Port; "
                                                      "edits send nothing")),
             qPrintable(box->toolTip()));
    QVERIFY2(box->toolTip().contains(QStringLiteral("Escapes are read")), qPrintable(box->toolTip()));
    QCOMPARE(box->accessibleDescription(), box->toolTip());
    QVERIFY(driver.chooseFromContextMenu("Text1", QStringLiteral("Send each edit")));
    QVERIFY2(box->toolTip().startsWith(QStringLiteral("Every edit sends the whole line")), qPrintable(box->toolTip()));
}

void tst_Compose::shownTooltipFollowsTheCounts()
{
    // The tooltip that shows while the pointer rests on Send Text changes
    // when what it says changes: here the counts, once the answer comes.
    OPEN_WINDOW_WITH_PEER(driver, peer);
    driver.listen(peer.port());
    QLineEdit *box = driver.box("Text1");
    driver.pasteOver("Text1", QStringLiteral("x"));
    const std::optional<Datagram> sent = peer.receive();
    QVERIFY2(sent, "nothing was sent");
    QTRY_VERIFY2(box->toolTip().endsWith(QStringLiteral("none answered yet. UDP confirms nothing: a peer that does not "
                                                        "answer, or a firewall that drops, looks the same.")),
                 qPrintable(box->toolTip()));
    QToolTip::hideText();
    QTest::mouseMove(box, box->rect().center());
    QTest::mouseMove(box, box->rect().center() + QPoint(1, 1));
    QTRY_VERIFY2(QToolTip::isVisible() && QToolTip::text() == box->toolTip(), "the tooltip did not show");
    QVERIFY(peer.send(sent->bytes, driver.localPort())); // the echo
    QTRY_VERIFY2(QToolTip::text().contains(QStringLiteral("; 1 answered, the last after ")), qPrintable(QToolTip::text()));
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), box->toolTip());
}

QTEST_MAIN(tst_Compose)
#include "tst_compose.moc"
