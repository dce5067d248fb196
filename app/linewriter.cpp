#include "linewriter.h"

#include <QLocale>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Writes with the system's call, not through stdio, so that a write that
// never returns holds no lock that the rest of the program needs.
long writeSome(int descriptor, const char *data, qsizetype size)
{
#ifdef _WIN32
    return ::_write(descriptor, data, unsigned(std::min<qsizetype>(size, 1 << 30)));
#else
    long written;
    do {
        written = long(::write(descriptor, data, size_t(size)));
    } while (written < 0 && errno == EINTR);
    return written;
#endif
}

} // namespace

struct LineWriter::State {
    std::mutex mutex;
    std::condition_variable wake;    // lines to write, or the end
    std::condition_variable written; // the thread took and wrote what waited
    QByteArray waiting;
    bool writing = false;
    bool ended = false;
    bool failed = false;
    qint64 dropped = 0;
    int descriptor;
    QByteArray program;

    void run();
    void report(int error);
    // Says how many lines were dropped, once there is room again.
    void tellDropped()
    {
        if (dropped == 0)
            return;
        waiting += QStringLiteral("\u2026 %1 lines dropped: standard output was not read\n")
                       .arg(QLocale(QLocale::English).toString(dropped))
                       .toUtf8();
        dropped = 0;
    }
};

LineWriter::LineWriter(int descriptor, const QString &program)
    : d(std::make_shared<State>())
{
    d->descriptor = descriptor;
    d->program = program.toLocal8Bit();
    std::thread([state = d] { state->run(); }).detach();
}

LineWriter::~LineWriter()
{
    const std::lock_guard lock(d->mutex);
    d->ended = true;
    d->wake.notify_one();
}

void LineWriter::write(QByteArrayView line)
{
    const std::lock_guard lock(d->mutex);
    if (d->failed)
        return;
    if (d->waiting.size() + line.size() > Capacity) {
        ++d->dropped;
        return;
    }
    d->tellDropped();
    d->waiting += line;
    d->wake.notify_one();
}

bool LineWriter::flush(int ms)
{
    std::unique_lock lock(d->mutex);
    return d->written.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return d->failed || (d->waiting.isEmpty() && !d->writing); });
}

void LineWriter::State::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return ended || !waiting.isEmpty(); });
        if (waiting.isEmpty())
            return; // ended
        QByteArray chunk;
        chunk.swap(waiting);
        writing = true;
        lock.unlock();
        int error = 0;
        for (qsizetype at = 0; at < chunk.size();) {
            const long written = writeSome(descriptor, chunk.constData() + at, chunk.size() - at);
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                break;
            }
            at += written;
        }
        chunk.clear();
        lock.lock();
        writing = false;
        if (error != 0) {
            failed = true;
            waiting.clear();
            lock.unlock();
            report(error);
            written.notify_all();
            return;
        }
        tellDropped(); // writing goes on: also when no new line comes
        written.notify_all();
    }
}

void LineWriter::State::report(int error)
{
    const QByteArray text
        = program + ": standard output: " + std::strerror(error) + "; the server answers on, without its lines\n";
#ifdef _WIN32
    [[maybe_unused]] const int result = ::_write(2, text.constData(), unsigned(text.size()));
#else
    [[maybe_unused]] const ssize_t result = ::write(2, text.constData(), size_t(text.size()));
#endif
}
