// The boxes' signs of failure in both windows, and Start Listen: which box
// a failure shows on and until when, the mark of a name being looked up
// and its deadline, "nothing listens there", the counts of texts sent and
// answered, and Listen Port: its display, where it can be reached, and
// what a failed Start Listen reports and keeps.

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

class tst_Signs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { bothWindowsData(); } // every test runs in both windows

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

void tst_Signs::startListenTwiceOnOnePort()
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

void tst_Signs::startListenFailureIsReported_data()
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

void tst_Signs::startListenFailureIsReported()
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

void tst_Signs::checkReport(WindowDriver &driver, const QString &begins)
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

void tst_Signs::longInputIsQuotedShort_data()
{
    QTest::addColumn<QString>("listenPort");
    QTest::addColumn<int>("number");
    QTest::newRow("a million digits and letters") << QString(1'000'000, u'9').append(u'x') << int(EndpointError::Overflow);
    QTest::newRow("many short words") << QStringLiteral("1 ").repeated(50'000) << int(EndpointError::TypeMismatch);
}

void tst_Signs::longInputIsQuotedShort()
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

void tst_Signs::failedStartListenKeepsTheWorkingPort_data()
{
    QTest::addColumn<QString>("listenPort"); // "busy": a port a peer holds
    QTest::newRow("not a number") << "abc";
    QTest::newRow("out of range") << "70000";
    QTest::newRow("busy") << "busy";
    QTest::newRow("busy, then the same port again") << "busy, same";
}

void tst_Signs::failedStartListenKeepsTheWorkingPort()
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

void tst_Signs::listeningIsShown()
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

void tst_Signs::nobodyListeningIsShown_data()
{
    QTest::addColumn<SignEnds>("ends");
    QTest::newRow("an edit of To Port") << SignEnds::EditOfToPort;
    QTest::newRow("a send that draws no answer") << SignEnds::SendWithoutAnswer;
    QTest::newRow("an arrival from there") << SignEnds::ArrivalFromThere;
}

void tst_Signs::nobodyListeningIsShown()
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

void tst_Signs::answerAboutAnEarlierDestinationIsNotShown()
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

void tst_Signs::unreachableInTheBed_data()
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

void tst_Signs::broadcastIsAnsweredByAnotherHost()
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

void tst_Signs::unreachableInTheBed()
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

void tst_Signs::unreachableAboutAnotherPortIsNotShown()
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

void tst_Signs::listenPortTellsWhereToReachIt()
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

void tst_Signs::enterInListenPortStartsListening()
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

void tst_Signs::failureShowsOnItsBox_data()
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

void tst_Signs::failureShowsOnItsBox()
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

void tst_Signs::sendThatWentOutEndsTheSignsWhileOthersWait()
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

void tst_Signs::nameThatAnswersAtLastEndsItsSign_data()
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

void tst_Signs::nameThatAnswersAtLastEndsItsSign()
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

// How a lookup that a test's resolver holds ends.
enum class LookupEnds { Fails, Answers, Never };

void tst_Signs::failureShowsOnlyWhileItsBoxNamesIt_data()
{
    QTest::addColumn<QString>("sendText");  // pasted into Send Text, with To Ip "slow.test"
    QTest::addColumn<int>("pastes");        // that many times, each a little different
    QTest::addColumn<QByteArray>("edited"); // the box typed into next, if any (then a key in Send Text)
    QTest::addColumn<QString>("typed");
    QTest::addColumn<LookupEnds>("lookup"); // how slow.test's lookup ends
    QTest::addColumn<int>("told");          // the failure the endpoint tells (a Kind), or -1 for none
    QTest::addColumn<QByteArray>("last");   // the last datagram that reaches the peer, if any
    QTest::addColumn<QByteArray>("box");    // the box that shows the failure, or none
    QTest::addColumn<QString>("report");    // how its report begins
    const int lookup = int(EndpointFailure::Kind::Lookup);
    const int dropped = int(EndpointFailure::Kind::DroppedSends);
    const int waiting = int(EndpointFailure::Kind::WaitingSend);
    const QString notFound = QStringLiteral("Error 30006: Host not found: \"slow.test\" (Name or service not known)");
    const QString tooLong = EndpointError::system(EMSGSIZE, {}).report() + QStringLiteral(" (65508 bytes to 127.0.0.1");
    const QString large(64000, u'd');
    const QString tooLongForIPv4(65508, u'x');
    QTest::newRow("lookup failed, nothing edited") << "x" << 1 << QByteArray() << QString() << LookupEnds::Fails << lookup
                                                   << QByteArray() << QByteArray("Text4") << notFound;
    QTest::newRow("lookup failed, Send Text edited since") << "x" << 1 << QByteArray("Text1") << "y" << LookupEnds::Fails
                                                           << lookup << QByteArray() << QByteArray("Text4") << notFound;
    QTest::newRow("lookup failed, To Ip an address since") << "x" << 1 << QByteArray("Text4") << "127.0.0.1" << LookupEnds::Fails
                                                           << lookup << QByteArray("after") << QByteArray() << QString();
    QTest::newRow("lookup failed, To Ip another name since")
        << "x" << 1 << QByteArray("Text4") << "other.test" << LookupEnds::Fails << lookup << QByteArray() << QByteArray()
        << QString();
    QTest::newRow("sends dropped, nothing edited")
        << large << 17 << QByteArray() << QString() << LookupEnds::Never << dropped << QByteArray() << QByteArray("Text4")
        << QStringLiteral("Error 30007: Sends dropped: more than 1048576 bytes wait for \"slow.test\"");
    QTest::newRow("sends dropped, To Ip an address since")
        << large << 17 << QByteArray("Text4") << "127.0.0.1" << LookupEnds::Never << dropped << QByteArray("after")
        << QByteArray() << QString();
    QTest::newRow("waiting text too long, nothing edited")
        << tooLongForIPv4 << 1 << QByteArray() << QString() << LookupEnds::Answers << waiting << QByteArray()
        << QByteArray("Text1") << tooLong;
    QTest::newRow("waiting text too long, Send Text edited since")
        << tooLongForIPv4 << 1 << QByteArray("Text1") << "y" << LookupEnds::Answers << waiting << QByteArray("y") << QByteArray()
        << QString();
    QTest::newRow("text refused at once, Send Text edited while the name waits")
        << QString(70000, u'z') << 1 << QByteArray("Text1") << "a" << LookupEnds::Answers << -1 << QByteArray("a") << QByteArray()
        << QString();
}

void tst_Signs::failureShowsOnlyWhileItsBoxNamesIt()
{
    // A failure that comes later (a lookup's, a waiting send's) shows on
    // the box it concerns only while that box still holds what the send
    // took from it: an edit since then leaves no sign about the old name
    // or text, and the new text's own sends go where the box now says.
    QFETCH(QString, sendText);
    QFETCH(int, pastes);
    QFETCH(QByteArray, edited);
    QFETCH(QString, typed);
    QFETCH(LookupEnds, lookup);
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
    switch (lookup) {
    case LookupEnds::Fails:
        resolver.fail(QStringLiteral("slow.test"));
        break;
    case LookupEnds::Answers:
        resolver.answer(QStringLiteral("slow.test"), {QStringLiteral("127.0.0.1")});
        break;
    case LookupEnds::Never:
        break;
    }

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

void tst_Signs::signHasOneLook_data()
{
    QTest::addColumn<QString>("toPort"); // a text that is no port
    QTest::newRow("a short text") << QStringLiteral("x");
    QTest::newRow("a text that fills the box") << QStringLiteral("4000000000000x");
}

void tst_Signs::signHasOneLook()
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

void tst_Signs::sendsThatDidNotGoAreNotCounted()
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

void tst_Signs::answersAreCounted_data()
{
    QTest::addColumn<bool>("echoes"); // the peer sends each text back; else it answers nothing
    QTest::newRow("an echoing peer") << true;
    QTest::newRow("a silent peer") << false;
}

void tst_Signs::answersAreCounted()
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
    QElapsedTimer lastExchange; // from before the last key to after its answer shows
    for (const char *text : {"a", "ab", "abc"}) {
        lastExchange.start();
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
        const qint64 withinUs = lastExchange.nsecsElapsed() / 1000 + 50; // (a tenth of a ms rounds by 50 µs)
        QCOMPARE(sendText->toolTip(), description());
        // The round trip: more than nothing, and within the test's own wait.
        const qint64 roundTrip = microsecondsIn(counted.match(description()).captured(1));
        QVERIFY2(roundTrip > 0 && roundTrip <= withinUs,
                 qPrintable(QStringLiteral("%1 µs, within %2 µs").arg(roundTrip).arg(withinUs)));
        auto *area = qobject_cast<ReturnArea *>(driver.area("l1"));
        const QRegularExpressionMatch answered
            = QRegularExpression(QStringLiteral("\nThe answer to a text sent (\\d+ \u00b5s|\\d+\\.\\d ms) before\n"))
                  .match(area->senderText());
        QVERIFY2(answered.hasMatch(), qPrintable(area->senderText()));
        QCOMPARE(microsecondsIn(answered.captured(1)), roundTrip); // the same answer's
    } else {
        QVERIFY(peer.nothingWaiting());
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

void tst_Signs::nameBeingLookedUpIsMarked()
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

void tst_Signs::nameFailsInTimeWithEveryThreadHeld()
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

void tst_Signs::toPortKeepsBothReasons()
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

void tst_Signs::withoutIPv6TheDestinationSaysSo()
{
    // On a computer whose IPv6 is turned off (tst_signs_without_ipv6 runs
    // this in a network namespace with disable_ipv6 set), an IPv6
    // destination says that the computer has no IPv6.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("this computer has IPv6 (tst_signs_without_ipv6 turns it off)");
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

void tst_Signs::listenPortShowsTheBoundPort()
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

void tst_Signs::badToPortAtStartListen()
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

QTEST_MAIN(tst_Signs)
#include "tst_signs.moc"
