#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The server's lines for its standard output, or its reports for its
// standard error, written on a thread of their own, so that a reader that
// is slow, or never reads, or goes away never holds the thread that
// answers. Lines wait in a buffer of Capacity bytes; past it, newer lines
// are dropped and counted, and a line says how many once writing goes on.
//
// Lines are handed to the thread in batches: at most BatchMs after the
// first line of a batch, or at once when a batch holds BatchBytes, so that
// the thread is woken, and writes, once for many lines. Output that the
// system calls non-blocking (EAGAIN) is waited for until it takes more.
//
// A reader that goes away (EPIPE) ends the writing, and calls
// `readerGone` on the writer's thread; any other failure (a full device,
// ENOSPC) is reported once, through `reports`, and no line is written
// after it. Made and used on a thread with an event loop (the batches'
// timer).
class LineWriter
{
public:
    static constexpr qsizetype Capacity = 4 << 20;
    static constexpr qsizetype BatchBytes = 64 << 10;
    static constexpr int BatchMs = 10; // within the 20 ms that make `| grep` seem at once

    // `program` names the program in its reports, `output` the output
    // ("standard output"); a failure is told through `reports` (null:
    // told nowhere).
    LineWriter(int descriptor, const QString &program, const QString &output, LineWriter *reports = nullptr);
    ~LineWriter(); // waits for nothing: lines not yet written are left
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Called once, on the writing thread, when the reader went away.
    void setReaderGone(std::function<void()> readerGone);

    void write(QByteArrayView line); // with its line end
    // Hands what waits to the thread and waits at most `ms` for the lines
    // so far to be written: whether they were.
    bool flush(int ms);
    // Lines given to write that did not reach the output (yet): dropped
    // (unless a line that reached it told of them), waiting, or lost with it.
    qint64 linesNotWritten() const;

private:
    void release(); // hands the batch to the thread

    struct State;
    std::shared_ptr<State> d; // shared with the thread, which may outlive the writer
    QTimer m_batch;
};
