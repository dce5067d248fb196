// The cost of painting what arrives: hostile texts of up to the largest
// datagram, each sent to the server window, then the Return area's paints
// timed (the window's own, and grab(), which lays out what is still to lay
// out and paints as the screen would): of the new text, after a resize by a
// pixel each way, at the window's opening size and at 1920x1200; then
// scrolled to the middle of the text and to its end, each timed from the
// scroll bar's move to the end of the paint. The reference is a plain
// label of the same size, given the same text. Target: every paint of the
// Return area within one frame (16 ms), also after each jump; the worst is
// printed against the frame.

#include "benchsupport.h"
#include "escapes.h"
#include "returnarea.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <cstdio>

namespace {

struct Kind {
    const char *name;
    QString text;
};

QString repeatedUpTo(const QString &piece, qsizetype bytes)
{
    QString text;
    while ((text + piece).toUtf8().size() <= bytes)
        text += piece;
    return text;
}

QList<Kind> hostileKinds()
{
    constexpr qsizetype Largest = 65506; // and one character more that changes each round
    QList<Kind> kinds;
    kinds.push_back({"one line of letters", QString(Largest, u'a')});
    kinds.push_back({"narrow letters", QString(Largest, u'i')});
    kinds.push_back({"wide letters, then narrow ones", QString(64, u'W') + QString(Largest - 64, u'i')});
    kinds.push_back({"one giant word of mixed letters", repeatedUpTo(QStringLiteral("abcdefghijklmnopqrstuvwxyz"), Largest)});
    kinds.push_back({"a letter and combining marks", u'a' + repeatedUpTo(QString(QChar(0x0301)), Largest - 1)});
    kinds.push_back(
        {"Arabic harakat on one letter", QString(QChar(0x0628)) + repeatedUpTo(QStringLiteral("\u064e\u0651"), Largest - 2)});
    kinds.push_back({"ZWJ emoji chain", repeatedUpTo(QStringLiteral("\U0001F468\u200D"), Largest)});
    kinds.push_back({"bidi mix", repeatedUpTo(QStringLiteral("abc \u05d0\u05d1\u05d2 \u0627\u0644 123 "), Largest)});
    kinds.push_back({"22 scripts mixed",
                     repeatedUpTo(QStringLiteral("a\u03b1\u0434\u0561\u05d0\u0628\u0915\u0995\u0b95\u0e01\u10d0"
                                                 "\uac00\u4e2d\u3042\u30a2\u1200\u1780\u0f40\u0d85\u1000\u0a95\u0c15 "),
                                  Largest)});
    kinds.push_back({"bidi controls", repeatedUpTo(QStringLiteral("\u202e\u202bx\u2067y\u202c"), Largest)});
    kinds.push_back({"10,000 short lines", repeatedUpTo(QStringLiteral("line\r\n"), Largest)});
    kinds.push_back({"zero-width spaces", repeatedUpTo(QString(QChar(0x200B)), Largest)});
    return kinds;
}

double paintMs(QWidget *widget)
{
    QElapsedTimer clock;
    clock.start();
    widget->grab();
    return clock.nsecsElapsed() / 1e6;
}

// The longest paint of the Return area during a step and the paint that
// follows it: the paint that the window's own pacing makes (of a new text,
// after a resize) or grab()'s, which lays out what is still to lay out and
// paints as the screen would; with the step's own time, where a move lays
// out at once.
class PaintClock : public QObject
{
public:
    explicit PaintClock(QWidget *area)
        : m_area(area)
    {
        area->installEventFilter(this);
    }

    double paintsMs() const { return m_longest; } // of the last step, without the step's own time

    // `settleMs`: how long the events that follow the step are handled
    // (a slow layout is made again once a resize pauses); the longest that
    // one of them held the window counts, as a paint does.
    template <typename Step> double ms(Step step, int settleMs = 0)
    {
        m_longest = m_painting = 0;
        QElapsedTimer clock;
        clock.start();
        step();
        const double stepMs = clock.nsecsElapsed() / 1e6 - m_painting;
        QElapsedTimer settling;
        settling.start();
        do {
            QElapsedTimer held;
            held.start();
            QCoreApplication::processEvents();
            m_longest = std::max(m_longest, held.nsecsElapsed() / 1e6);
        } while (settling.elapsed() < settleMs);
        m_area->grab();
        return stepMs + m_longest;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        QElapsedTimer clock;
        clock.start();
        watched->event(event); // the paint itself
        const double ms = clock.nsecsElapsed() / 1e6;
        m_longest = std::max(m_longest, ms);
        m_painting += ms;
        return true;
    }

private:
    QWidget *m_area;
    double m_longest = 0;
    double m_painting = 0; // in all
};

double worstOf(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const long rounds = option(QApplication::arguments(), "--rounds", 3);

    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window, false);
    auto *area = window->findChild<ReturnArea *>(QStringLiteral("l1"));
    BlockingSocket peer(1000);
    const QSize opening = window->size();
    PaintClock clock(area);

    QLabel plain;
    plain.setTextFormat(Qt::PlainText);
    plain.setWordWrap(true);
    plain.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    plain.setTextInteractionFlags(Qt::TextSelectableByMouse);

    constexpr double FrameMs = 16;
    double worst = 0;
    bool whole = true;
    std::printf("%-34s %-10s %12s %12s %12s %12s %12s\n", "text", "size", "new text ms", "resized ms", "middle ms", "end ms",
                "plain label");
    // The paint of a new datagram, where the window made it while it came:
    // until the area shows `shown`.
    const auto arriveBytes = [&](const QByteArray &bytes, const QString &shown) {
        peer.send(bytes, port);
        QElapsedTimer waited;
        waited.start();
        double arrivalMs = 0;
        while (area->text() != shown && waited.elapsed() < 5000) {
            clock.ms([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); });
            arrivalMs = std::max(arrivalMs, clock.paintsMs());
        }
        whole = whole && area->text() == shown;
        return arrivalMs;
    };
    const auto arrive = [&](const QString &text) { return arriveBytes(text.toUtf8(), text); };
    // A pixel wider and taller (or narrower and shorter), as a drag of the
    // window's corner, and back; then a jump to the middle and to the end:
    // the paints of each.
    const auto resizeAndJump
        = [&](QSize size, long round, std::vector<double> &resized, std::vector<double> &middle, std::vector<double> &end) {
              const QSize step(round % 2 ? -1 : 1, round % 2 ? -1 : 1);
              resized.push_back(clock.ms([&] { window->resize(size + step); }, 2 * WrappingLabel::ReflowPauseMs));
              window->resize(size);
              clock.ms([] {}, 2 * WrappingLabel::ReflowPauseMs);
              middle.push_back(clock.ms([&] { area->scrollBar()->setSliderPosition(area->scrollBar()->maximum() / 2); }));
              end.push_back(clock.ms([&] { area->scrollBar()->triggerAction(QAbstractSlider::SliderToMaximum); }));
          };
    double worstFirst = 0; // of the first text of each kind, which loads the fonts its scripts need
    const char *worstFirstKind = "";
    for (const Kind &kind : hostileKinds()) {
        window->resize(opening);
        QCoreApplication::processEvents();
        const double first = arrive(QLatin1Char('~') + kind.text);
        if (first > worstFirst) {
            worstFirst = first;
            worstFirstKind = kind.name;
        }
        for (const QSize size : {opening, QSize(1920, 1200)}) {
            window->resize(size);
            QCoreApplication::processEvents();
            std::vector<double> newText, resized, middle, end, plainMs;
            for (long round = 0; round < rounds; ++round) {
                // The same text would not change the area: a first character that does.
                const QString text = QChar(char16_t(u'A' + round % 26)) + kind.text;
                newText.push_back(arrive(text));
                resizeAndJump(size, round, resized, middle, end);
                if (round == 0) { // a plain label takes seconds on some of these: once is enough
                    plain.setFixedSize(area->size());
                    plain.setText(text);
                    plainMs.push_back(paintMs(&plain));
                }
            }
            worst = std::max({worst, worstOf(newText), worstOf(resized), worstOf(middle), worstOf(end)});
            std::printf("%-34s %4dx%-5d %12.2f %12.2f %12.2f %12.2f %12.2f\n", kind.name, size.width(), size.height(),
                        worstOf(newText), worstOf(resized), worstOf(middle), worstOf(end), plainMs.front());
        }
    }
    // The view of bytes (Show bytes), of the largest datagram of bytes that
    // are mostly no text, new each time: 4,095 lines of hex.
    area->setShowsBytes(true);
    for (const QSize size : {opening, QSize(1920, 1200)}) {
        window->resize(size);
        QCoreApplication::processEvents();
        std::vector<double> newBytes, resized, middle, end;
        for (long round = 0; round < rounds; ++round) {
            QByteArray bytes(65507, Qt::Uninitialized);
            for (qsizetype i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 131 + round * 7) & 0xff);
            newBytes.push_back(arriveBytes(bytes, bytesView(bytes)));
            resizeAndJump(size, round, resized, middle, end);
        }
        worst = std::max({worst, worstOf(newBytes), worstOf(resized), worstOf(middle), worstOf(end)});
        std::printf("%-34s %4dx%-5d %12.2f %12.2f %12.2f %12.2f %12s\n", "bytes view, 65,507 bytes", size.width(), size.height(),
                    worstOf(newBytes), worstOf(resized), worstOf(middle), worstOf(end), "-");
    }
    area->setShowsBytes(false);
    std::printf("worst paint of the Return area: %.2f ms, %.2f of a %.0f ms frame (worst of %ld rounds a row)\n", worst,
                worst / FrameMs, FrameMs, rounds);
    std::printf("the first text of each kind, at the opening size (its fonts load, once a run): worst %.2f ms (%s)\n", worstFirst,
                worstFirstKind);
    std::printf("the Return area holds the whole text: %s\n", whole ? "yes" : "NO");
    delete window;
    return whole ? 0 : 1;
}
