// What counting the answers costs a window: AnswerTally's work for each text
// sent and each answer, against the decoding of the same answer from UTF-8,
// which every arrival costs the window anyway (GetData). Printed as time for
// each answer, the share of a core at 20,000 answers a second, and the ratio.

#include "answertally.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

struct Row {
    const char *name;
    qsizetype size; // of each text
    bool answer;    // a server's answer ("Return Time: ..."), else an echo
    int inFlight;   // texts sent before their answers come
};

double nsPer(qint64 ns, long count)
{
    return double(ns) / double(count);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    long count = 200000;
    const QStringList arguments = app.arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--answers"));
    if (at > 0 && at + 1 < arguments.size())
        count = arguments[at + 1].toLong();

    const Row rows[] = {
        {"echo, 16 B", 16, false, 1},     {"echo, 16 B, 64 in flight", 16, false, 64},     {"server answer, 16 B", 16, true, 1},
        {"echo, 1024 B", 1024, false, 1}, {"echo, 1024 B, 64 in flight", 1024, false, 64},
    };
    volatile qsizetype sink = 0;
    for (const Row &row : rows) {
        // The texts as the window sends them and the answers' bytes as they come.
        std::vector<QString> texts;
        std::vector<QByteArray> answers;
        for (long i = 0; i < 1024; ++i) {
            const QString text = QString::number(i).rightJustified(int(row.size), u'.');
            texts.push_back(text);
            answers.push_back((row.answer ? QStringLiteral("Return Time: 25/12/2026 17:05:24\r\n") + text : text).toUtf8());
        }
        // The window's work for each answer (decoding it), with the counting
        // and without, each a loop of its own, timed whole.
        AnswerTally tally;
        QElapsedTimer clock;
        clock.start();
        for (long i = 0; i < count; i += row.inFlight) {
            for (int j = 0; j < row.inFlight; ++j)
                tally.sent(texts[size_t((i + j) % 1024)], clock.nsecsElapsed());
            for (int j = 0; j < row.inFlight; ++j) {
                const QString received = QString::fromUtf8(answers[size_t((i + j) % 1024)]); // GetData
                if (const std::optional<AnswerTally::Answer> answer = tally.arrived(received, clock.nsecsElapsed()))
                    sink = sink + answer->roundTripNs.value_or(0);
            }
        }
        const qint64 withNs = clock.nsecsElapsed();
        clock.start();
        for (long i = 0; i < count; ++i) {
            const QString received = QString::fromUtf8(answers[size_t(i % 1024)]);
            sink = sink + received.size();
        }
        const qint64 decodeNs = clock.nsecsElapsed();
        const qint64 tallyNs = withNs - decodeNs;
        const double tallyPer = nsPer(tallyNs, count);
        const double decodePer = nsPer(decodeNs, count);
        std::printf("tally %-28s %7.0f ns an answer (%.2f %% of a core at 20,000/s)   decoding it %7.0f ns   ratio %.2f"
                    "   answered %lld of %lld\n",
                    row.name, tallyPer, tallyPer * 20000 / 1e7, decodePer, tallyPer / decodePer,
                    static_cast<long long>(tally.answeredCount()), static_cast<long long>(tally.sentCount()));
    }
    return 0;
}
