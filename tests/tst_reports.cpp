// The server program's reports on its standard error, made in this process
// with the program's time stepped: a run of answers that fail alike is told
// once; of a kind, at most a line a second, and the next line after the
// second says how many were left untold; the limit's report once a minute
// for each source.

#include "headlessserver.h"
#include "linewriter.h"
#include "steppedtime.h"
#include "testsupport.h"
#include "udppeer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// A file that a LineWriter writes to, and what it holds.
class WrittenFile
{
public:
    WrittenFile()
        : m_name(m_dir.filePath(QStringLiteral("written")))
    {
        const QByteArray name = QFile::encodeName(m_name);
#ifdef Q_OS_WIN
        m_descriptor = ::_open(name.constData(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        m_descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
#endif
    }
    ~WrittenFile()
    {
#ifdef Q_OS_WIN
        ::_close(m_descriptor);
#else
        ::close(m_descriptor);
#endif
    }
    int descriptor() const
    {
        return m_descriptor;
    }
    // Its lines (without their ends) that hold `part`.
    QList<QByteArray> linesWith(const QByteArray &part) const
    {
        QFile file(m_name);
        QList<QByteArray> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (QByteArray line : file.readAll().split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.contains(part))
                lines << line;
        }
        return lines;
    }

private:
    QTemporaryDir m_dir;
    QString m_name;
    int m_descriptor = -1;
};

// The server program, its outputs in files.
struct Server {
    explicit Server(int answersPerSecond = 0)
        : server(true, answersPerSecond, out, err, QStringLiteral("udp-peers-server"))
    {
        server.listen(QStringLiteral("0"));
    }
    QList<QByteArray> reportsWith(const QByteArray &part)
    {
        err.flush(5000);
        return errors.linesWith(part);
    }
    QList<QByteArray> linesWith(const QByteArray &part)
    {
        out.flush(5000);
        return lines.linesWith(part);
    }
    quint16 port() const { return quint16(server.port()); }

    WrittenFile lines;
    WrittenFile errors;
    LineWriter err {errors.descriptor(), QStringLiteral("udp-peers-server"), QStringLiteral("standard error")};
    LineWriter out {lines.descriptor(), QStringLiteral("udp-peers-server"), QStringLiteral("standard output"), &err};
    HeadlessServer server;
};

} // namespace

class tst_Reports : public QObject
{
    Q_OBJECT

private slots:
    void failedAnswersAreToldOncePerRun_data();
    void failedAnswersAreToldOncePerRun();
    void limitIsToldOnceAMinuteForEachSource();
};

void tst_Reports::failedAnswersAreToldOncePerRun_data()
{
    QTest::addColumn<int>("runs");        // runs of failing answers in the second after the first line
    QTest::addColumn<int>("lastRunAt");   // the last of them, ms after the first line
    QTest::addColumn<QByteArray>("more"); // how the next line, after the second, ends
    QTest::newRow("none") << 0 << 0 << QByteArray("more than one datagram carries)");
    QTest::newRow("one, at once") << 1 << 0 << QByteArray(" (1 more like it)");
    QTest::newRow("three, the last at 999 ms") << 3 << 999 << QByteArray(" (3 more like it)");
}

void tst_Reports::failedAnswersAreToldOncePerRun()
{
    // The answer to 65,500 bytes does not fit a datagram. Three such in a
    // row, and an answer that goes out: one line. Each later run (a failure
    // after an answer that went out) within the second is counted; the run
    // after the second is told, with the count.
    QFETCH(int, runs);
    QFETCH(int, lastRunAt);
    QFETCH(QByteArray, more);
    SteppedTime time;
    Server server;
    LoopbackPeer peer;
    const QByteArray large(65500, 'L');
    const auto run = [&](int failures, const QByteArray &small) {
        for (int i = 0; i < failures; ++i) {
            if (!peer.send(large, server.port()))
                return false;
        }
        return peer.send(small, server.port()) && isAnswerTo(peer.receive(), small);
    };
    QVERIFY(run(3, "first run"));
    QList<QByteArray> told = server.reportsWith("did not go out");
    QCOMPARE(told.size(), 1);
    QVERIFY2(
        told[0].startsWith(
            QStringLiteral("udp-peers-server: The answer to 127.0.0.1 port %1 did not go out: ").arg(peer.port()).toLatin1()),
        told[0]);
    QVERIFY2(told[0].endsWith("more than one datagram carries)"), told[0]);
    for (int i = 0; i < runs; ++i) {
        if (i == runs - 1)
            time.step(lastRunAt);
        QVERIFY(run(1, "run " + QByteArray::number(i)));
    }
    QCOMPARE(server.reportsWith("did not go out").size(), 1);
    time.step(1000 - lastRunAt);
    QVERIFY(run(1, "after the second"));
    told = server.reportsWith("did not go out");
    QCOMPARE(told.size(), 2);
    QVERIFY2(told[1].endsWith(more), told[1]);
    QVERIFY2(runs > 0 || !told[1].contains("more like it"), told[1]);
}

void tst_Reports::limitIsToldOnceAMinuteForEachSource()
{
    // Past its answers a second, a source is told of once a minute of the
    // program's time: 59 s into the minute not again, at the next minute
    // again; another source has a report of its own.
    SteppedTime time;
    Server server(2);
    LoopbackPeer peer;
    LoopbackPeer other(QHostAddress::LocalHostIPv6);
    time.step(60000 - ProgramTime::nowMs() % 60000); // the start of a minute
    // Three arrivals: two answered, and the third is not (only shown).
    const auto pastTheLimit = [&](LoopbackPeer &from, const QByteArray &text) {
        for (int i = 0; i < 3; ++i) {
            if (!from.send(text + QByteArray::number(i), server.port()))
                return false;
        }
        if (!isAnswerTo(from.receive(), text + '0') || !isAnswerTo(from.receive(), text + '1'))
            return false;
        return QTest::qWaitFor([&] { return !server.linesWith(text + '2').isEmpty(); }, 5000);
    };
    const QByteArray said = "more than 2 arrivals in a second from ";
    QVERIFY(pastTheLimit(peer, "at 0 s "));
    QList<QByteArray> told = server.reportsWith(said);
    QCOMPARE(told.size(), 1);
    QVERIFY2(told[0].contains(said + "127.0.0.1:"), told[0]);
    time.step(59000);
    QVERIFY(pastTheLimit(peer, "at 59 s "));
    QCOMPARE(server.reportsWith(said).size(), 1);
    if (other.isBound()) {
        QVERIFY(pastTheLimit(other, "from ::1 "));
        told = server.reportsWith(said);
        QCOMPARE(told.size(), 2);
        QVERIFY2(told[1].contains(said + "::/64:"), told[1]);
    }
    time.step(1000);
    QVERIFY(pastTheLimit(peer, "at 60 s "));
    told = server.reportsWith(said + "127.0.0.1:");
    QCOMPARE(told.size(), 2);
}

QTEST_GUILESS_MAIN(tst_Reports)
#include "tst_reports.moc"
