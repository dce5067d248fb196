#include "linewriter.h"

#include <QLocale>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <cstdio>
#include <io.h>
#else
#include <climits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What begins the line that tells of dropped lines ("… 12 lines dropped"),
// and no line of the server's: they begin with the time.
constexpr char TellMark = '\xe2';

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

// Waits at most `ms` for the output to take more, where the system made it
// non-blocking.
void waitWritable([[maybe_unused]] int descriptor, int ms)
{
#ifdef _WIN32
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#else
    pollfd output {descriptor, POLLOUT, 0};
    ::poll(&output, 1, ms);
#endif
}

} // namespace

struct LineWriter::State {
    std::mutex mutex;
    std::condition_variable wake;    // a batch to write, or the end
    std::condition_variable written; // the thread took and wrote what waited
    QByteArray waiting;              // the next batch
    QByteArray chunk;                // the batch being written: the thread's alone while `writing`
    bool released = false;           // `waiting` is the thread's to take
    bool writing = false;
    std::atomic<bool> ended = false;
    bool failed = false;
    qint64 dropped = 0;      // since a line last told of them
    qint64 droppedTotal = 0; // and in all
    qint64 accepted = 0;     // lines taken into `waiting`
    std::atomic<qint64> linesWritten = 0;
    // The lines that told of dropped lines and are not yet counted as
    // written, each with how many it told of; of those, how many went out.
    std::deque<qint64> notices;
    std::atomic<qint64> noticesWritten = 0;
    qint64 droppedToldOut = 0; // dropped lines that a line that went out told of
    int descriptor;
    // The most that one write hands over: where the output is a pipe or a
    // socket, what it takes whole or not at all (PIPE_BUF), so that a
    // write that the end of the program cuts short has left none of its
    // bytes, and the lines not written are counted right.
    qsizetype piece = std::numeric_limits<qsizetype>::max();
    QByteArray program;
    QByteArray output;
    std::shared_ptr<State> reports; // where a failure is told, if anywhere
    std::function<void()> readerGone;

    void run();
    // From any thread: a line to write as soon as the thread can.
    void post(QByteArrayView line)
    {
        const std::lock_guard lock(mutex);
        if (failed || waiting.size() + line.size() > Capacity)
            return;
        waiting += line;
        ++accepted;
        released = true;
        wake.notify_one();
    }
    bool writeChunk(); // whether it went out whole; else the error is in errno
    void fail(int error);
    // Says how many lines were dropped, once there is room again.
    void tellDropped()
    {
        if (dropped == 0)
            return;
        waiting += QStringLiteral("\u2026 %1 lines dropped: %2 was not read\n")
                       .arg(QLocale(QLocale::English).toString(dropped), QString::fromLatin1(output))
                       .toUtf8();
        notices.push_back(dropped);
        dropped = 0;
    }
    // The lines told of by the notices that went out since the last count.
    qint64 toldOut(bool take)
    {
        qint64 told = 0;
        const qint64 out = std::min(noticesWritten.load(), qint64(notices.size()));
        for (qint64 i = 0; i < out; ++i)
            told += notices[std::size_t(i)];
        if (take) {
            notices.erase(notices.begin(), notices.begin() + out);
            noticesWritten -= out;
            droppedToldOut += told;
        }
        return told;
    }
};

LineWriter::LineWriter(int descriptor, const QString &program, const QString &output, LineWriter *reports)
    : d(std::make_shared<State>())
{
#ifdef _WIN32
    // Where the standard streams lead, after a console was attached to them.
    if (descriptor == 1 || descriptor == 2)
        descriptor = ::_fileno(descriptor == 1 ? stdout : stderr);
#endif
    d->descriptor = descriptor;
#ifndef _WIN32
    struct stat kind {
    };
    if (::fstat(descriptor, &kind) == 0 && (S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode)))
        d->piece = PIPE_BUF;
#endif
    d->program = program.toLocal8Bit();
    d->output = output.toLatin1();
    if (reports)
        d->reports = reports->d;
    m_batch.setSingleShot(true);
    m_batch.setInterval(BatchMs);
    QObject::connect(&m_batch, &QTimer::timeout, [this] { release(); });
    std::thread([state = d] { state->run(); }).detach();
}

LineWriter::~LineWriter()
{
    const std::lock_guard lock(d->mutex);
    d->ended = true;
    d->readerGone = nullptr;
    d->wake.notify_one();
}

void LineWriter::setReaderGone(std::function<void()> readerGone)
{
    const std::lock_guard lock(d->mutex);
    d->readerGone = std::move(readerGone);
}

void LineWriter::write(QByteArrayView line)
{
    bool full = false;
    {
        const std::lock_guard lock(d->mutex);
        if (d->failed)
            return;
        if (d->waiting.size() + line.size() > Capacity) {
            ++d->dropped;
            ++d->droppedTotal;
            return;
        }
        d->tellDropped();
        d->waiting += line;
        ++d->accepted;
        full = d->waiting.size() >= BatchBytes;
    }
    if (full)
        release();
    else if (!m_batch.isActive())
        m_batch.start();
}

void LineWriter::release()
{
    m_batch.stop();
    const std::lock_guard lock(d->mutex);
    if (d->waiting.isEmpty() && d->dropped == 0)
        return;
    d->released = true;
    d->wake.notify_one();
}

bool LineWriter::flush(int ms)
{
    release();
    std::unique_lock lock(d->mutex);
    return d->written.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return d->failed || (d->waiting.isEmpty() && d->dropped == 0 && !d->writing); });
}

qint64 LineWriter::linesNotWritten() const
{
    // Those told of as dropped by a line that went out are not counted
    // again: the reader has their count.
    const std::lock_guard lock(d->mutex);
    return d->accepted + d->droppedTotal - d->linesWritten - d->droppedToldOut - d->toldOut(false);
}

void LineWriter::State::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return ended || released; });
        if (!released)
            return; // ended
        released = false;
        tellDropped(); // writing goes on: also when no new line comes
        if (waiting.isEmpty())
            continue;
        chunk.swap(waiting);
        waiting.clear();
        writing = true;
        lock.unlock();
        const bool whole = writeChunk();
        const int error = whole ? 0 : errno;
        lock.lock();
        writing = false;
        toldOut(true);
        if (!whole) {
            failed = true;
            waiting.clear();
            fail(error);
            written.notify_all();
            return;
        }
        if (dropped > 0 || !waiting.isEmpty())
            released = true; // what came meanwhile, and the count of what was dropped
        written.notify_all();
    }
}

bool LineWriter::State::writeChunk()
{
    // Counts the lines that went out whole, but for those that tell of
    // dropped lines.
    qsizetype lineStart = 0;
    for (qsizetype at = 0; at < chunk.size();) {
        const long count = writeSome(descriptor, chunk.constData() + at, std::min(chunk.size() - at, piece));
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (ended)
                return true; // the program ends: what is left is counted as not written
            waitWritable(descriptor, 100);
            continue;
        }
        if (count <= 0) {
            if (count == 0)
                errno = EIO;
            return false;
        }
        qint64 lines = 0;
        for (const char *end = chunk.constData() + at + count;;) {
            const char *next = static_cast<const char *>(
                std::memchr(chunk.constData() + lineStart, '\n', size_t(end - (chunk.constData() + lineStart))));
            if (!next)
                break;
            if (chunk.at(lineStart) != TellMark)
                ++lines;
            else
                ++noticesWritten;
            lineStart = next - chunk.constData() + 1;
        }
        linesWritten += lines;
        at += count;
    }
    chunk.clear();
    return true;
}

void LineWriter::State::fail(int error)
{
    // Under the lock, which the writer's destructor takes before the
    // program that `readerGone` ends goes.
    const bool gone = error == EPIPE;
    if (reports)
        reports->post(program + ": " + output + ": " + std::strerror(error)
                      + (gone ? QByteArray("; its reader went away, and the server ends\n")
                              : QByteArray("; the server answers on, without its lines\n")));
    if (gone && readerGone)
        readerGone();
}
