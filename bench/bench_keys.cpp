// How soon a typed key shows while the window is flooded: the real program
// on an X display, its client window listening, a key at a time typed into
// Send Text through xdotool, timed from the key until the box is painted
// with it (what a person sees: the X server's damage reports on the window,
// and the box's pixels changed beyond its text cursor), and until its edit
// arrives at a peer. Contenders: during floods of hard texts, 1,000 a
// second and a new one each time, into the client window (one letter with
// 32,000 combining marks; unclosed nested bidi embeddings; 22 scripts
// mixed), at the opening size and at 1920x1200 and 3840x2160, there also
// with a resize before each key (a pixel wider and taller, and back); with
// --scale 2, at twice the size (QT_SCALE_FACTOR). Each flooded row also
// times the newest arrival: the flood pauses after a text that begins with
// a line of full blocks, timed until the Return area's first line shows
// them. With --before PATH, another build of the program (an older one)
// runs the same rows first, in the same run. With --rows, only the rows
// named (a comma-separated list of "opening", "1920x1200", "1920x1200r",
// "3840x2160" and "3840x2160r", r for resized).
// Reference: the same keys with no flood. Targets: p99 within 50 ms and the
// worst within 100 ms in every row, for the paint and for the datagram.

#include "benchsupport.h"
#include "xkeyboard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QTest>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Until the edit of this many bytes comes (earlier ones may still come
// first); false when none comes in time.
bool awaitEdit(const BlockingSocket &peer, long size)
{
    static std::vector<char> buffer(65536);
    long got = 0;
    while ((got = peer.receiveInto(buffer.data(), long(buffer.size()))) >= 0 && got != size)
        ;
    return got == size;
}

// What the X server shows of a part of a window: the damage it reports
// on the window, and the part's pixels.
class PaintWatch
{
public:
    PaintWatch(quint32 window, const QRect &part)
        : m_connection(xcb_connect(nullptr, nullptr)),
          m_window(window),
          m_part(part)
    {
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_damage_query_version_reply_t *version
            = xcb_damage_query_version_reply(m_connection, xcb_damage_query_version(m_connection, 1, 1), nullptr);
        if (!version)
            return;
        std::free(version);
        m_event = xcb_get_extension_data(m_connection, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        m_damage = xcb_generate_id(m_connection);
        xcb_damage_create(m_connection, m_damage, m_window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        xcb_flush(m_connection);
        m_ready = true;
    }
    ~PaintWatch() { xcb_disconnect(m_connection); }
    bool isReady() const { return m_ready; }

    // The part's pixels now.
    std::vector<quint8> pixels() const
    {
        std::vector<quint8> bytes;
        xcb_get_image_reply_t *image
            = xcb_get_image_reply(m_connection,
                                  xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_window, qint16(m_part.x()),
                                                qint16(m_part.y()), quint16(m_part.width()), quint16(m_part.height()), ~0u),
                                  nullptr);
        if (image) {
            const quint8 *data = xcb_get_image_data(image);
            bytes.assign(data, data + xcb_get_image_data_length(image));
            std::free(image);
        }
        return bytes;
    }

    // Whether the part is painted otherwise than `before` in more columns
    // than a text cursor takes.
    bool changedFrom(const std::vector<quint8> &before) const { return changedColumns(before, pixels()) > CursorColumns; }

    // How much of the part is dark (under half the brightness of white):
    // a line of full blocks makes most of its height so.
    double darkShare() const
    {
        const std::vector<quint8> now = pixels();
        const size_t count = size_t(std::max(1, m_part.width() * m_part.height()));
        if (now.size() < count * 4)
            return 0;
        size_t dark = 0;
        for (size_t i = 0; i < count; ++i)
            dark += int(now[4 * i]) + now[4 * i + 1] + now[4 * i + 2] < 3 * 128;
        return double(dark) / double(count);
    }

    // The connection's socket, readable when the server has told more.
    int socket() const { return xcb_get_file_descriptor(m_connection); }
    // Whether the server has reported damage to the part since the last
    // call; the reports taken, and the next one asked for.
    bool takeDamage()
    {
        bool damaged = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == m_event) {
                const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
                damaged = damaged
                    || QRect(notify->area.x, notify->area.y, notify->area.width, notify->area.height).intersects(m_part);
            }
            std::free(event);
        }
        if (damaged) {
            xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
            xcb_flush(m_connection);
        }
        return damaged;
    }

private:
    static constexpr int CursorColumns = 4; // a blink of the cursor changes these at most

    int changedColumns(const std::vector<quint8> &before, const std::vector<quint8> &now) const
    {
        if (before.size() != now.size() || m_part.width() <= 0 || m_part.height() <= 0)
            return m_part.width();
        const size_t row = now.size() / size_t(m_part.height());
        const size_t pixel = row / size_t(m_part.width());
        int changed = 0;
        for (int x = 0; x < m_part.width(); ++x) {
            for (int y = 0; y < m_part.height(); ++y) {
                const size_t at = size_t(y) * row + size_t(x) * pixel;
                if (std::memcmp(&before[at], &now[at], pixel) != 0) {
                    ++changed;
                    break;
                }
            }
        }
        return changed;
    }

    xcb_connection_t *m_connection;
    quint32 m_window;
    QRect m_part;
    xcb_damage_damage_t m_damage = 0;
    quint8 m_event = 0;
    bool m_ready = false;
};

struct Times {
    std::vector<double> paint; // ms from the key until Send Text showed it; -1 where it did not
    std::vector<double> edit;  // until its edit came; -1 where none came
};

// Each key's times. Send Text starts empty and is emptied again now and
// then. `resize`, where given, runs before each key.
Times typeKeys(Keyboard &client, PaintWatch &box, const BlockingSocket &peer, long keys,
               const std::function<void(long)> &resize = {})
{
    // Fewer than Send Text shows at twice the scale: a key typed into a
    // full box scrolls it, and its pixels may not change at all.
    constexpr long LineLength = 20;
    Times times;
    for (long i = 0; i < keys; ++i) {
        const long length = i % LineLength + 1;
        if (resize)
            resize(i);
        const std::vector<quint8> before = box.pixels();
        QElapsedTimer clock;
        clock.start();
        client.key(QStringLiteral("x"), 0);
        // The box's paint and the edit's datagram, whichever comes first.
        double shown = -1;
        double sent = -1;
        bool look = true; // at the box's pixels: at first, then after each damage report
        static std::vector<char> buffer(65536);
        while ((shown < 0 || sent < 0) && clock.elapsed() < 5000) {
            if (shown < 0 && look && box.changedFrom(before))
                shown = clock.nsecsElapsed() / 1e6;
            pollfd ready[2] = {{box.socket(), POLLIN, 0}, {int(peer.handle()), POLLIN, 0}};
            if (::poll(ready, 2, int(std::max<qint64>(1, 5000 - clock.elapsed()))) <= 0)
                continue;
            if (ready[1].revents & POLLIN) {
                const long got = peer.receiveInto(buffer.data(), long(buffer.size()));
                if (got == length && sent < 0)
                    sent = clock.nsecsElapsed() / 1e6;
            }
            look = shown < 0 && box.takeDamage();
        }
        times.paint.push_back(shown);
        times.edit.push_back(sent);
        if (length == LineLength || i == keys - 1) {
            client.key(QStringLiteral("ctrl+a BackSpace"), 0);
            awaitEdit(peer, 0);
        }
    }
    return times;
}

struct Kind {
    const char *name;
    QByteArray datagram;
};

QList<Kind> floodKinds()
{
    // Sample letters of 22 scripts, one after the other, over and over.
    const QString scripts = QStringLiteral("a\u03b1\u0434\u0561\u05d0\u0628\u0915\u0995\u0b95\u0e01\u10d0"
                                           "\uac00\u4e2d\u3042\u30a2\u1200\u1780\u0f40\u0d85\u1000\u0a95\u0c15 ");
    QString mixed;
    while (mixed.size() + scripts.size() < 20000)
        mixed += scripts;
    QString embeddings;
    while (embeddings.size() < 20000)
        embeddings += QStringLiteral("\u202b\u202a\u202e\u202d abc \u05d0\u05d1 \u0627\u0644 ");
    return {
        {"one letter, 32,000 marks", (QStringLiteral("a") + QString(32000, QChar(0x0301))).toUtf8()},
        {"unclosed nested bidi embeddings", embeddings.toUtf8()},
        {"22 scripts mixed", mixed.toUtf8()},
    };
}

// The newest arrival's time until shown, in ms (-1 where it was not shown
// within 5 s): the flood thread sends the probe when asked and then pauses
// until told to go on.
struct Probe {
    std::atomic<bool> asked = false;
    std::atomic<bool> paused = false;
    std::atomic<qint64> sentNs = 0;
};

QByteArray probeText(const QByteArray &datagram)
{
    return QString(60, QChar(0x2588)).toUtf8() + '\n' + datagram;
}

std::vector<double> timeNewest(Probe &probe, const PaintWatch &firstLine, const QElapsedTimer &clock, int probes)
{
    std::vector<double> shown;
    for (int i = 0; i < probes; ++i) {
        // From a flood's page, not the last probe's; not shown where
        // neither comes.
        probe.asked = QTest::qWaitFor([&] { return firstLine.darkShare() < 0.3; }, 2000);
        if (!probe.asked || !QTest::qWaitFor([&] { return bool(probe.paused); }, 2000)) {
            probe.asked = false;
            shown.push_back(-1);
            continue;
        }
        double took = -1;
        while (clock.nsecsElapsed() - probe.sentNs < 5'000'000'000LL) {
            if (firstLine.darkShare() > 0.5) {
                took = (clock.nsecsElapsed() - probe.sentNs) / 1e6;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        shown.push_back(took);
        probe.paused = false;
        QTest::qWait(50); // the flood again, before the next probe
    }
    return shown;
}

int runProgram(const QString &path, long keys, long scale, const QStringList &rows)
{
    BlockingSocket peer(2000);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (scale != 1)
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    program.setProcessEnvironment(environment);
    program.start(path, {});
    if (!program.waitForStarted()) {
        std::printf("the program did not start\n");
        return 1;
    }
    Keyboard client(QStringLiteral("Client"));
    if (!client.found()) {
        std::printf("no client window\n");
        return 1;
    }
    // The program gives the client window the keyboard once it is shown.
    if (!QTest::qWaitFor([&] { return focusedWindow() == client.id(); }, 10000) || !client.focus()) {
        std::printf("the client window did not get the keyboard\n");
        return 1;
    }
    const QList<quint16> portsBefore = udpPortsOf(program.processId());
    client.tabAndRetype(QStringLiteral("0"));                         // Listen Port: a free one
    client.tabAndRetype(QString::number(peer.port()));                // To Port
    client.key(QStringLiteral("Tab Tab space Tab ctrl+a BackSpace")); // Start Listen, Send Text emptied
    const quint16 clientPort = newUdpPort(program.processId(), portsBefore);
    if (clientPort == 0 || !awaitEdit(peer, 0)) {
        std::printf("the client window did not listen or sent nothing\n");
        return 1;
    }

    // Send Text's place in the client area, from the window's opening size
    // (its controls stand at twips of the design, 15 to the pixel, at one
    // scale); the box keeps its place as the window grows.
    const QSize opening = geometryOf(client.id()).size();
    const double twipsScale = opening.width() * 15.0 / 4620;
    const auto pixels = [twipsScale](int twips) { return int(std::lround(twips / 15.0 * twipsScale)); };
    PaintWatch box(client.id().toUInt(), QRect(pixels(1185), pixels(1005), pixels(3135), pixels(285)));
    // The Return area's first line, where a probe's blocks show.
    const PaintWatch firstLine(client.id().toUInt(), QRect(pixels(300), pixels(1440), pixels(1800), pixels(120)));
    if (!box.isReady()) {
        std::printf("the X server tells no damage (no DAMAGE extension)\n");
        return 1;
    }

    const auto lost = [](const std::vector<double> &ms) { return long(std::count(ms.begin(), ms.end(), -1.0)); };
    const Times quiet = typeKeys(client, box, peer, keys);
    std::printf("a key until Send Text shows it, and until its edit goes out, %ld keys a row, at scale %ld\n", keys, scale);
    std::printf(
        "  %-32s %-18s  shown: p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms   sent: p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n",
        "no flood (reference)", "", percentile(quiet.paint, 50), percentile(quiet.paint, 99), percentile(quiet.paint, 100),
        percentile(quiet.edit, 50), percentile(quiet.edit, 99), percentile(quiet.edit, 100));
    long missing = lost(quiet.edit);
    long unseen = lost(quiet.paint);
    double worstP99 = 0, worst = 0, worstShownP99 = 0, worstShown = 0, worstNewestP99 = 0;
    long newestUnseen = 0;
    struct Size {
        QSize size;
        bool resizes;
    };
    for (const Size &row : {Size {opening, false}, Size {{1920, 1200}, false}, Size {{1920, 1200}, true},
                            Size {{3840, 2160}, false}, Size {{3840, 2160}, true}}) {
        const QString name = row.size == opening ? QStringLiteral("opening")
                                                 : QStringLiteral("%1x%2%3")
                                                       .arg(row.size.width())
                                                       .arg(row.size.height())
                                                       .arg(row.resizes ? QStringLiteral("r") : QString());
        if (!rows.isEmpty() && !rows.contains(name))
            continue;
        xdotool({"windowsize", "--sync", client.id(), QString::number(row.size.width()), QString::number(row.size.height())});
        for (const Kind &kind : floodKinds()) {
            std::atomic<bool> flooding = true;
            std::atomic<int> sent = 0;
            Probe probe;
            QElapsedTimer probeClock;
            probeClock.start();
            std::thread flood([&] {
                const BlockingSocket sender(10);
                while (flooding) {
                    if (probe.paused) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    // A new text each time, which the window lays out anew.
                    const QByteArray text = QByteArray::number(int(sent)).rightJustified(6, '0') + ' ' + kind.datagram;
                    if (probe.asked) {
                        probe.sentNs = probeClock.nsecsElapsed();
                        sender.send(probeText(text), clientPort);
                        probe.asked = false;
                        probe.paused = true;
                    } else {
                        sender.send(text, clientPort);
                    }
                    ++sent;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            const bool started = QTest::qWaitFor([&] { return sent >= 200; }, 10000); // the flood under way
            Times flooded;
            std::vector<double> newest;
            if (started) {
                // A pixel wider and taller and back, before each key, as a
                // drag of the window's corner.
                const auto resize = [&](long i) {
                    const int by = i % 2 ? 0 : 1;
                    xdotool({"windowsize", client.id(), QString::number(row.size.width() + by),
                             QString::number(row.size.height() + by)});
                };
                flooded = row.resizes ? typeKeys(client, box, peer, keys, resize) : typeKeys(client, box, peer, keys);
                newest = timeNewest(probe, firstLine, probeClock, 10);
            }
            flooding = false;
            flood.join();
            if (!started) {
                std::printf("the flood did not start\n");
                return 1;
            }
            missing += lost(flooded.edit);
            unseen += lost(flooded.paint);
            worstP99 = std::max(worstP99, percentile(flooded.edit, 99));
            worst = std::max(worst, percentile(flooded.edit, 100));
            worstShownP99 = std::max(worstShownP99, percentile(flooded.paint, 99));
            worstShown = std::max(worstShown, percentile(flooded.paint, 100));
            worstNewestP99 = std::max(worstNewestP99, percentile(newest, 99));
            newestUnseen += lost(newest);
            const QString size = QStringLiteral("%1x%2%3")
                                     .arg(row.size.width())
                                     .arg(row.size.height())
                                     .arg(row.resizes ? QStringLiteral(", resized") : QString());
            std::printf(
                "  %-32s %-18s  shown: p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms   sent: p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms"
                "   newest arrival: p50 %6.1f ms  p99 %6.1f ms  (not shown: %ld, no edit: %ld, newest not shown: %ld)\n",
                kind.name, qPrintable(size), percentile(flooded.paint, 50), percentile(flooded.paint, 99),
                percentile(flooded.paint, 100), percentile(flooded.edit, 50), percentile(flooded.edit, 99),
                percentile(flooded.edit, 100), percentile(newest, 50), percentile(newest, 99), lost(flooded.paint),
                lost(flooded.edit), lost(newest));
            std::fflush(stdout);
        }
    }
    program.kill();
    program.waitForFinished();
    std::printf("flooded, until shown: worst p99 %.1f ms, %.2f of the 50 ms target; worst %.1f ms, %.2f of the 100 ms target; "
                "keys not shown within 5 s: %ld\n",
                worstShownP99, worstShownP99 / 50, worstShown, worstShown / 100, unseen);
    std::printf("flooded, until sent:  worst p99 %.1f ms, %.2f of the 50 ms target; worst %.1f ms, %.2f of the 100 ms target; "
                "edits that did not come: %ld\n",
                worstP99, worstP99 / 50, worst, worst / 100, missing);
    std::printf(
        "flooded, the newest arrival until shown: worst p99 %.1f ms, %.2f of the 100 ms target; not shown within 5 s: %ld\n",
        worstNewestP99, worstNewestP99 / 100, newestUnseen);
    return missing == 0 && unseen == 0 && newestUnseen == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const long keys = option(arguments, "--keys", 100);
    const long scale = option(arguments, "--scale", 1); // the program's, as QT_SCALE_FACTOR
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::printf("bench_keys needs an X display (run it under xvfb-run)\n");
        return 77;
    }
    const qsizetype rowsAt = arguments.indexOf(QStringLiteral("--rows"));
    const QStringList rows = rowsAt > 0 && rowsAt + 1 < arguments.size() ? arguments[rowsAt + 1].split(u',') : QStringList();
    const qsizetype before = arguments.indexOf(QStringLiteral("--before"));
    int status = 0;
    if (before > 0 && before + 1 < arguments.size()) {
        std::printf("== before: %s\n", qPrintable(arguments[before + 1]));
        std::fflush(stdout);
        status |= runProgram(arguments[before + 1], keys, scale, rows);
        std::printf("== this build\n");
    }
    status |= runProgram(QStringLiteral(UDP_PEERS_BINARY), keys, scale, rows);
    return status;
}
