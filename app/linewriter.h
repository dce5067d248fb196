#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

// The server's lines for its standard output, written on a thread of their
// own, so that a reader that is slow, or never reads, or goes away never
// holds the thread that answers. Lines wait in a buffer of Capacity bytes;
// past it, newer lines are dropped and counted, and a line says how many
// once writing goes on. A reader that goes away (EPIPE) or a full device
// (ENOSPC) is reported once on standard error, and no line is written
// after it.
class LineWriter
{
public:
    static constexpr qsizetype Capacity = 4 << 20;

    // `program` names the program in its reports.
    LineWriter(int descriptor, const QString &program);
    ~LineWriter(); // waits for nothing: lines not yet written are left
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    void write(QByteArrayView line); // with its line end
    // Waits at most `ms` for the lines so far to be written: whether they were.
    bool flush(int ms);

private:
    struct State;
    std::shared_ptr<State> d; // shared with the thread, which may outlive the writer
};
