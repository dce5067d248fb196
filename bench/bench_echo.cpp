// Answer rate of the server window, and of the server program
// (udp-peers-server, its lines to a pipe that `cat` reads), against a plain
// recvfrom/sendto loop that builds the same answer text. A load generator keeps W numbered requests in
// flight and checks every answer: it must end with its request and come once.
// Then the CPU that each costs at steady rates of 16-byte datagrams (and,
// beside them, a bare Qt event loop and the endpoint without its window), and
// the window's CPU use while nothing arrives; and the system calls that the
// server program makes for an answer, counted by strace where it is. The load generators and the
// reference loops are processes of their own, so that the window's process
// holds the window alone.

#include "benchsupport.h"
#include "datagramendpoint.h"
#include "localtimetext.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

struct LoadResult {
    double perSecond = 0;
    long lost = 0, wrong = 0, twice = 0;
};

// A request of `size` bytes that ends in its 16-digit number.
QByteArray request(long number, long size)
{
    return QByteArray(std::max<long>(0, size - 16), '.') + QByteArray::number(number).rightJustified(16, '0');
}

// CPU time the process has used, user and system, in seconds.
double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

LoadResult generateLoad(quint16 serverPort, long requests, int inFlight, long size)
{
    BlockingSocket socket(2000);
    std::vector<bool> answered(requests, false);
    LoadResult result;
    QElapsedTimer clock;
    clock.start();
    long sent = 0, received = 0;
    for (; sent < std::min<long>(inFlight, requests); ++sent)
        socket.send(request(sent, size), serverPort);
    std::vector<char> buffer(65536);
    while (received < requests) {
        const long n = socket.receiveInto(buffer.data(), long(buffer.size()));
        if (n < 0) { // nothing for two seconds: the rest is lost
            result.lost = requests - received;
            break;
        }
        const QByteArray answer = QByteArray::fromRawData(buffer.data(), n);
        const long number = n >= 16 ? answer.right(16).toLong() : -1;
        if (!answer.startsWith("Return Time: ") || number < 0 || number >= sent
            || !answer.endsWith("\r\n" + request(number, size))) {
            ++result.wrong;
            ++received;
        } else if (answered[number]) {
            ++result.twice;
        } else {
            answered[number] = true;
            ++received;
        }
        if (sent < requests)
            socket.send(request(sent++, size), serverPort);
    }
    result.perSecond = requests / (clock.nsecsElapsed() / 1e9);
    return result;
}

// Sends 16-byte datagrams at a steady rate for `seconds`, each at its due
// time, and counts the answers: those that come back within the run and
// half a second after.
long steadyLoad(quint16 serverPort, long rate, double seconds)
{
    ::prctl(PR_SET_TIMERSLACK, 1L); // wake at the due time, not up to 50 us later
    BlockingSocket socket(500);
    std::atomic<long> answers = 0;
    std::atomic<bool> sending = true;
    std::thread receiver([&] {
        std::vector<char> buffer(65536);
        for (;;) {
            if (socket.receiveInto(buffer.data(), long(buffer.size())) >= 0)
                ++answers;
            else if (!sending)
                break; // half a second of nothing after the last send
        }
    });
    const long count = long(rate * seconds);
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        const long long due = start.tv_nsec + i * 1'000'000'000LL / rate;
        timespec at {start.tv_sec + time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        socket.send(request(i, 16), serverPort);
    }
    sending = false;
    receiver.join();
    return answers;
}

// The answer's text, as the window makes it.
QByteArray answerTo(const char *data, long size, LocalTimeText &time)
{
    return (QStringLiteral("Return Time: ") + time.now() + QStringLiteral("\r\n") + QString::fromUtf8(data, size)).toUtf8();
}

// The reference: what a program without any window would do.
// Runs until `stop`; the CPU time the thread used.
double plainLoop(const BlockingSocket &socket, const std::atomic<bool> &stop)
{
    const double cpuBefore = threadCpuSeconds();
    LocalTimeText time;
    std::vector<char> buffer(65536);
    while (!stop) {
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const long n
            = ::recvfrom(int(socket.handle()), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            continue;
        const QByteArray answer = answerTo(buffer.data(), n, time);
        ::sendto(int(socket.handle()), answer.constData(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
    return threadCpuSeconds() - cpuBefore;
}

// Runs the event loop until this process's input ends; the CPU time the
// thread used meanwhile.
double runUntilInputEnds()
{
    const double cpuBefore = threadCpuSeconds();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return threadCpuSeconds() - cpuBefore;
}

// The floor of any program that waits in Qt's event loop: a socket
// notifier, then the same calls and answer as the plain loop, and no window.
double bareQtLoop(const LoopbackPeer &socket)
{
    LocalTimeText time;
    std::vector<char> buffer(65536);
    const int fd = int(socket.handle());
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        for (;;) {
            sockaddr_in from {};
            socklen_t length = sizeof from;
            const long n
                = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                return;
            const QByteArray answer = answerTo(buffer.data(), n, time);
            ::sendto(fd, answer.constData(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    });
    return runUntilInputEnds();
}

// The window's endpoint alone, answering as the server window does, with no
// window: what the endpoint costs, apart from what showing costs.
double endpointLoop(DatagramEndpoint &endpoint)
{
    LocalTimeText time;
    QObject::connect(&endpoint, &DatagramEndpoint::DataArrival, [&] {
        QString received;
        endpoint.GetData(received);
        endpoint.SendData(QStringLiteral("Return Time: ") + time.now() + QStringLiteral("\r\n") + received);
    });
    return runUntilInputEnds();
}

// The server program, its lines to a pipe that `cat` reads and throws
// away, as a reader such as grep or the journal would take them.
struct ServerProgram {
    QProcess reader;
    QProcess server;
    quint16 port = 0;
    explicit ServerProgram(const QString &binary)
    {
        reader.setStandardOutputFile(QProcess::nullDevice());
        server.setStandardOutputProcess(&reader);
        reader.start(QStringLiteral("cat"));
        server.start(binary, {QStringLiteral("--port"), QStringLiteral("0")});
        static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
        QByteArray said;
        server.setReadChannel(QProcess::StandardError);
        while (!listening.match(QString::fromLocal8Bit(said)).hasMatch()) {
            said += server.readAllStandardError();
            if (!listening.match(QString::fromLocal8Bit(said)).hasMatch() && !server.waitForReadyRead(5000))
                qFatal("udp-peers-server did not say its port: %s", said.constData());
        }
        port = quint16(listening.match(QString::fromLocal8Bit(said)).captured(1).toUInt());
    }
    ~ServerProgram()
    {
        server.terminate();
        server.waitForFinished(5000);
        reader.waitForFinished(5000);
    }
    // The CPU time of all its threads so far, in seconds (the kernel's
    // nanoseconds on a CPU, from schedstat).
    double cpuSeconds() const
    {
        double total = 0;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(server.processId());
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + u'/' + task + QStringLiteral("/schedstat"));
            if (stat.open(QIODevice::ReadOnly))
                total += stat.readAll().split(' ').value(0).toDouble() / 1e9;
        }
        return total;
    }
};

struct SteadyResult {
    double cpuSeconds = 0; // of the program that answers, over the run
    long answers = 0;
};

// The load generators and the plain loop each run as a process of their
// own, started from this program: the window's process holds the window
// and nothing else, as when a peer on the desk sends to it.
QProcess *startChild(const QStringList &arguments)
{
    auto *child = new QProcess;
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start(QCoreApplication::applicationFilePath(), arguments);
    if (!child->waitForStarted())
        qFatal("could not start %s", qPrintable(arguments.join(u' ')));
    return child;
}

// The child's last line of output, once it has ended (after `ms` at most).
QList<QByteArray> lastLineOf(QProcess *child, int ms = 600000)
{
    if (child->state() != QProcess::NotRunning && !child->waitForFinished(ms))
        qFatal("%s did not end", qPrintable(child->arguments().join(u' ')));
    if (child->exitStatus() != QProcess::NormalExit || child->exitCode() != 0)
        qFatal("%s failed", qPrintable(child->arguments().join(u' ')));
    const QList<QByteArray> lines = child->readAllStandardOutput().trimmed().split('\n');
    delete child;
    return lines.last().split(' ');
}

// Runs the window's event loop until the child ends; returns its last line.
QList<QByteArray> runWindowUntilEnded(QProcess *child)
{
    QEventLoop loop;
    QObject::connect(child, &QProcess::finished, &loop, &QEventLoop::quit);
    if (child->state() != QProcess::NotRunning)
        loop.exec();
    return lastLineOf(child);
}

// A reference loop in a process of its own (--plain-loop, --qt-loop,
// --endpoint-loop); its port is its first line.
struct ReferenceProcess {
    QProcess *child;
    quint16 port = 0;
    explicit ReferenceProcess(const char *loop = "--plain-loop")
        : child(startChild({QLatin1String(loop)}))
    {
        while (!child->canReadLine() && child->waitForReadyRead(5000)) { }
        port = quint16(child->readLine().trimmed().toUShort());
        if (!port)
            qFatal("the reference loop did not say its port");
    }
    // Ends the loop; the CPU time its thread used.
    double end()
    {
        child->closeWriteChannel();
        return lastLineOf(child, 5000).value(0).toDouble();
    }
};

QStringList loadArguments(quint16 port, long requests, int inFlight, long size)
{
    return {QStringLiteral("--load"), QString::number(port), QString::number(requests), QString::number(inFlight),
            QString::number(size)};
}

QStringList steadyArguments(quint16 port, long rate, double seconds)
{
    return {QStringLiteral("--steady-load"), QString::number(port), QString::number(rate), QString::number(seconds)};
}

LoadResult loadResultOf(const QList<QByteArray> &line)
{
    LoadResult result;
    result.perSecond = line.value(0).toDouble();
    result.lost = line.value(1).toLong();
    result.wrong = line.value(2).toLong();
    result.twice = line.value(3).toLong();
    return result;
}

LoadResult runAgainstWindow(quint16 port, long requests, int inFlight, long size)
{
    return loadResultOf(runWindowUntilEnded(startChild(loadArguments(port, requests, inFlight, size))));
}

LoadResult runAgainstServerProgram(quint16 port, long requests, int inFlight, long size)
{
    return loadResultOf(lastLineOf(startChild(loadArguments(port, requests, inFlight, size))));
}

// The system calls that the server program makes for each of `requests`
// answers at `inFlight`, all its threads counted by strace (attached for
// the run alone), with the three it makes most: empty where strace cannot
// attach here.
QString syscallsPerAnswer(const ServerProgram &program, long requests, int inFlight)
{
    const QString counted = QDir::temp().filePath(QStringLiteral("bench_echo_strace_%1").arg(QCoreApplication::applicationPid()));
    QProcess strace;
    strace.setProcessChannelMode(QProcess::MergedChannels);
    strace.start(QStringLiteral("strace"),
                 {QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"), counted, QStringLiteral("-p"),
                  QString::number(program.server.processId())});
    if (!strace.waitForStarted(5000))
        return {};
    // strace says when it has attached, to every thread.
    QByteArray said;
    while (!said.contains("attached") && strace.waitForReadyRead(3000))
        said += strace.readAll();
    if (!said.contains("attached")) {
        strace.kill();
        strace.waitForFinished();
        return {};
    }
    runAgainstServerProgram(program.port, requests, inFlight, 16);
    strace.terminate(); // detaches and writes its counts
    strace.waitForFinished(10000);
    QFile file(counted);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<std::pair<long, QByteArray>> calls;
    long total = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 4 || words.first().startsWith('-') || words.first() == "%")
            continue;
        if (words.last() == "total")
            total = words.value(3).toLong();
        else // % time, seconds, usecs/call, calls, [errors,] name
            calls.push_back({words.value(3).toLong(), words.last()});
    }
    file.remove();
    std::sort(calls.begin(), calls.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QString text = QString::number(double(total) / requests, 'f', 2);
    QStringList most;
    for (qsizetype i = 0; i < std::min<qsizetype>(3, calls.size()); ++i)
        most << QStringLiteral("%1 %2")
                    .arg(QString::fromLatin1(calls.at(i).second))
                    .arg(double(calls.at(i).first) / requests, 0, 'f', 2);
    return text + QStringLiteral(" (") + most.join(QLatin1String(", ")) + u')';
}

LoadResult runAgainstPlainLoop(long requests, int inFlight, long size)
{
    ReferenceProcess plain;
    const LoadResult result = loadResultOf(lastLineOf(startChild(loadArguments(plain.port, requests, inFlight, size))));
    plain.end();
    return result;
}

// The window's CPU is its whole process's: every thread of it.
SteadyResult steadyAgainstWindow(quint16 port, long rate, double seconds)
{
    SteadyResult result;
    QProcess *load = startChild(steadyArguments(port, rate, seconds));
    const double cpuBefore = cpuSeconds();
    result.answers = runWindowUntilEnded(load).value(0).toLong();
    result.cpuSeconds = cpuSeconds() - cpuBefore;
    return result;
}

SteadyResult steadyAgainstReference(const char *loop, long rate, double seconds)
{
    SteadyResult result;
    ReferenceProcess plain(loop);
    result.answers = lastLineOf(startChild(steadyArguments(plain.port, rate, seconds))).value(0).toLong();
    result.cpuSeconds = plain.end();
    return result;
}

// What a child process does, by its first argument; -1 when not a child.
int runAsChild(int argc, char *argv[])
{
    const std::string role = argc > 1 ? argv[1] : "";
    const auto number = [&](int i) { return i < argc ? std::atof(argv[i]) : 0.0; };
    if (role == "--load" && argc == 6) {
        const LoadResult r = generateLoad(quint16(number(2)), long(number(3)), int(number(4)), long(number(5)));
        std::printf("%.1f %ld %ld %ld\n", r.perSecond, r.lost, r.wrong, r.twice);
        return 0;
    }
    if (role == "--steady-load" && argc == 5) {
        std::printf("%ld\n", steadyLoad(quint16(number(2)), long(number(3)), number(4)));
        return 0;
    }
    if (role == "--plain-loop") {
        BlockingSocket socket(100);
        std::printf("%u\n", unsigned(socket.port()));
        std::fflush(stdout);
        std::atomic<bool> stop = false;
        std::thread watch([&] { // ends when the parent closes our input
            while (std::getchar() != EOF) { }
            stop = true;
        });
        const double cpu = plainLoop(socket, stop);
        watch.join();
        std::printf("%.6f\n", cpu);
        return 0;
    }
    if (role == "--qt-loop") {
        QCoreApplication app(argc, argv);
        LoopbackPeer socket;
        std::printf("%u\n", unsigned(socket.port()));
        std::fflush(stdout);
        const double cpu = bareQtLoop(socket);
        std::printf("%.6f\n", cpu);
        return 0;
    }
    if (role == "--endpoint-loop") {
        QCoreApplication app(argc, argv);
        DatagramEndpoint endpoint;
        endpoint.Bind(QStringLiteral("0"));
        std::printf("%d\n", int(endpoint.LocalPort()));
        std::fflush(stdout);
        const double cpu = endpointLoop(endpoint);
        std::printf("%.6f\n", cpu);
        return 0;
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int child = runAsChild(argc, argv); child >= 0)
        return child;
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const long requests = option(arguments, "--requests", 20000);
    const long rounds = option(arguments, "--rounds", 5);

    QWidget *window = nullptr;
    const quint16 port = openAnsweringServer(window);
    // --server-program PATH: another build of it (an older one, for its rows before a change).
    const qsizetype other = arguments.indexOf(QStringLiteral("--server-program"));
    const ServerProgram program(other >= 0 ? arguments.value(other + 1) : QStringLiteral(UDP_PEERS_SERVER_BINARY));
    bool clean = true;
    const long onlySize = option(arguments, "--size", 0); // one request size alone
    const bool steadyOnly = arguments.contains(QStringLiteral("--steady-only"));
    for (const long size : {16L, 1400L, 60000L}) {
        if ((onlySize && size != onlySize) || steadyOnly)
            continue;
        for (const int inFlight : {1, 32}) {
            // Large requests take longer each: fewer of them, for about as long.
            const long count = size > 16 ? std::max<long>(100, requests / (size > 2000 ? 10 : 2)) : requests;
            std::vector<double> windowRates, plainRates, ratios, programRates, programRatios;
            for (long round = 0; round < rounds; ++round) {
                const LoadResult contender = runAgainstWindow(port, count, inFlight, size);
                const LoadResult server = runAgainstServerProgram(program.port, count, inFlight, size);
                const LoadResult reference = runAgainstPlainLoop(count, inFlight, size);
                programRates.push_back(server.perSecond);
                programRatios.push_back(server.perSecond / reference.perSecond);
                for (const LoadResult &r : {contender, server, reference}) {
                    if (r.lost || r.wrong || r.twice) {
                        std::printf("  round %ld: %ld lost, %ld wrong, %ld answered twice\n", round, r.lost, r.wrong, r.twice);
                        clean = false;
                    }
                }
                windowRates.push_back(contender.perSecond);
                plainRates.push_back(reference.perSecond);
                ratios.push_back(contender.perSecond / reference.perSecond);
            }
            std::printf("echo %5ld B  W=%-2d  window %8.0f answers/s   plain loop %8.0f answers/s   ratio %.2f  (median of %ld "
                        "rounds of %ld)\n",
                        size, inFlight, median(windowRates), median(plainRates), median(ratios), rounds, count);
            std::printf("echo %5ld B  W=%-2d  server program %8.0f answers/s   ratio %.2f to the plain loop\n", size, inFlight,
                        median(programRates), median(programRatios));
            std::fflush(stdout);
        }
    }

    // Steady rates: the CPU of the window's thread and of the plain loop's,
    // each answering the same datagrams.
    const double steadySeconds = option(arguments, "--steady-ms", 2000) / 1000.0;
    const long onlyRate = option(arguments, "--steady-rate", 0); // one rate alone
    for (const long rate : {1000L, 5000L, 20000L}) {
        if (steadySeconds <= 0)
            break;
        if (onlyRate && rate != onlyRate)
            continue;
        // Beside the plain loop, the bare event loop and the endpoint alone,
        // each as a ratio to the plain loop.
        const char *const others[] = {"--qt-loop", "--endpoint-loop"};
        std::vector<double> windowCpu, plainCpu, ratios, otherRatios[2], programRatios;
        for (long round = 0; round < std::max(1L, rounds / 2); ++round) {
            const SteadyResult contender = steadyAgainstWindow(port, rate, steadySeconds);
            const SteadyResult reference = steadyAgainstReference("--plain-loop", rate, steadySeconds);
            SteadyResult server;
            const double programBefore = program.cpuSeconds();
            server.answers = lastLineOf(startChild(steadyArguments(program.port, rate, steadySeconds))).value(0).toLong();
            server.cpuSeconds = program.cpuSeconds() - programBefore;
            programRatios.push_back(server.cpuSeconds / reference.cpuSeconds);
            std::vector<SteadyResult> results = {contender, reference, server};
            for (int i = 0; i < 2; ++i) {
                results.push_back(steadyAgainstReference(others[i], rate, steadySeconds));
                otherRatios[i].push_back(results.back().cpuSeconds / reference.cpuSeconds);
            }
            const long expected = long(rate * steadySeconds);
            for (const SteadyResult &r : results) {
                if (r.answers != expected) {
                    std::printf("  round %ld at %ld/s: %ld of %ld answered\n", round, rate, r.answers, expected);
                    clean = false;
                }
            }
            windowCpu.push_back(contender.cpuSeconds / steadySeconds);
            plainCpu.push_back(reference.cpuSeconds / steadySeconds);
            ratios.push_back(contender.cpuSeconds / reference.cpuSeconds);
        }
        std::printf("steady %6ld/s 16 B  window %5.1f %% of a core   plain loop %5.1f %%   ratio %.2f   "
                    "(bare Qt loop %.2f, endpoint alone %.2f)  (median of %zu rounds of %.1f s)\n",
                    rate, median(windowCpu) * 100, median(plainCpu) * 100, median(ratios), median(otherRatios[0]),
                    median(otherRatios[1]), ratios.size(), steadySeconds);
        std::printf("steady %6ld/s 16 B  server program: ratio %.2f to the plain loop's CPU (all its threads)\n", rate,
                    median(programRatios));
        std::fflush(stdout);
    }

    // The server program's system calls for an answer, at steady load.
    if (!arguments.contains(QStringLiteral("--no-syscalls"))) {
        for (const int inFlight : {1, 32}) {
            const QString counted = syscallsPerAnswer(program, requests, inFlight);
            if (counted.isEmpty()) {
                std::printf("server program system calls: strace cannot attach here\n");
                break;
            }
            std::printf("server program W=%-2d  %s system calls an answer (strace -c, %ld answers)\n", inFlight,
                        qPrintable(counted), requests);
            std::fflush(stdout);
        }
    }

    // Idle means idle: half a second after the load, two seconds of nothing.
    const long idleMs = option(arguments, "--idle-ms", 2000);
    runEventLoopFor(500);
    const double before = cpuSeconds();
    runEventLoopFor(int(idleMs));
    const double idle = (cpuSeconds() - before) / (idleMs / 1000.0);
    std::printf("idle after the load: %.2f %% of a core (over %.1f s)\n", idle * 100, idleMs / 1000.0);
    std::fflush(stdout);
    delete window;
    return clean ? 0 : 1;
}
