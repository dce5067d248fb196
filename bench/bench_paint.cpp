// The cost of showing a long arrival: a datagram of 65,507 characters on one
// line, from its sending until the server window's Return area has painted
// it, against a plain label of the same size and settings that is given the
// whole text and painted. Target: under one frame (16 ms).

#include "benchsupport.h"
#include "returnarea.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const long rounds = option(QApplication::arguments(), "--rounds", 15);

    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window, false);
    auto *area = window->findChild<ReturnArea *>(QStringLiteral("l1"));
    BlockingSocket peer(1000);

    // A label as Qt gives it, set up for plain text that wraps and can be selected.
    QLabel plain;
    plain.setTextFormat(Qt::PlainText);
    plain.setWordWrap(true);
    plain.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    plain.setTextInteractionFlags(Qt::TextSelectableByMouse);
    plain.setFixedSize(area->size());
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain))
        std::printf("the plain label was not exposed\n");

    std::vector<double> windowMs, plainMs;
    bool whole = true;
    for (long round = 0; round < rounds; ++round) {
        const QByteArray bytes(65507, char('a' + round % 26));
        const QString text = QString::fromLatin1(bytes);

        QElapsedTimer clock;
        clock.start();
        peer.sendTo(bytes, port);
        while (area->text().size() == 0 || area->text().front() != text.front())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        area->repaint();
        windowMs.push_back(clock.nsecsElapsed() / 1e6);
        whole = whole && area->text() == text;
    }
    // The plain label apart: its paints must not fall into the window's rounds.
    for (long round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        plain.setText(QString(65507, QChar(char16_t(u'a' + round % 26))));
        plain.repaint();
        plainMs.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::printf("65,507 characters on one line, shown and painted: window %.2f ms, plain label %.2f ms, ratio %.2f  (median of %ld)\n",
                median(windowMs), median(plainMs), median(windowMs) / median(plainMs), rounds);
    std::printf("the Return area holds the whole text: %s\n", whole ? "yes" : "NO");
    delete window;
    return whole ? 0 : 1;
}
