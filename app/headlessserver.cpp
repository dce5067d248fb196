#include "headlessserver.h"

#include "programtime.h"
#include "termination.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <charconv>

namespace {

// The length of the UTF-8 sequence that starts at `at`, 0 where it is none
// (a stray or cut byte, an overlong form, a surrogate, beyond U+10FFFF).
qsizetype utf8SequenceAt(QByteArrayView bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return quint8(bytes[i]); };
    const quint8 lead = byte(at);
    qsizetype length = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;
    if (at + length > bytes.size())
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    }
    const quint8 second = byte(at + 1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90)
        || (lead == 0xf4 && second >= 0x90))
        return 0;
    return length;
}

// Characters that a terminal acts on, or that reorder what a person reads:
// the C1 controls, the line and paragraph separators and the bidi controls.
bool isHidden(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e || c == 0x200f
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

char32_t codePoint(QByteArrayView sequence)
{
    const auto byte = [&](qsizetype i) { return char32_t(quint8(sequence[i])); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    case 3:
        return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
    }
}

} // namespace

HeadlessServer::HeadlessServer(bool answers, int answersPerSecond, LineWriter &out, LineWriter &err, const QString &program)
    : m_answers(answers),
      m_out(out),
      m_err(err),
      m_program(program)
{
    if (answersPerSecond > 0)
        m_limit.emplace(answersPerSecond);
    connect(&m_endpoint, &DatagramEndpoint::DataArrival, this, &HeadlessServer::DataArrival);
    connect(&m_endpoint, &DatagramEndpoint::Error, this, &HeadlessServer::failed);
}

void HeadlessServer::listen(const QString &port)
{
    m_endpoint.Bind(port);
    m_port = m_endpoint.LocalPort();
}

void HeadlessServer::appendEscaped(QByteArray &line, QByteArrayView bytes)
{
    // Most texts are plain printable ASCII, which goes as it is, at once.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; };
    if (std::all_of(bytes.begin(), bytes.end(), plain)) {
        line.append(bytes);
        return;
    }
    line.reserve(line.size() + bytes.size());
    static const char hex[] = "0123456789abcdef";
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = utf8SequenceAt(bytes, at);
        const quint8 lead = quint8(bytes[at]);
        if (length == 0 || lead < 0x20 || lead == 0x7f) {
            switch (lead) {
            case '\r':
                line += "\\r";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                line += "\\x";
                line += hex[lead >> 4];
                line += hex[lead & 0xf];
                break;
            }
            ++at;
            continue;
        }
        const QByteArrayView sequence = bytes.sliced(at, length);
        const char32_t c = codePoint(sequence);
        if (c == u'\\') {
            line += "\\\\";
        } else if (isHidden(c)) {
            line += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                line += hex[(c >> shift) & 0xf];
        } else {
            line += sequence;
        }
        at += length;
    }
}

void HeadlessServer::report(const QString &kind, const QString &text)
{
    // At most one a second of a kind: a peer that makes every answer fail
    // makes a line a second, not one an answer.
    const qint64 now = ProgramTime::nowMs();
    const auto told = m_told.find(kind);
    QString line = m_program + QLatin1String(": ") + text;
    if (told != m_told.end()) {
        if (now - told->atMs < 1000) {
            ++told->more;
            return;
        }
        if (told->more > 0)
            line += QStringLiteral(" (%1 more like it)").arg(told->more);
    }
    m_told.insert(kind, Told {now});
    m_err.write((line + u'\n').toLocal8Bit());
}

void HeadlessServer::DataArrival(qint32 bytesTotal)
{
    const NetAddress sender = m_endpoint.senderAddress();
    if (sender != m_lastSender) { // a peer sends many in a row
        m_lastSender = sender;
        m_senderText = sender.destinationText().toUtf8();
    }
    m_line.resize(0); // keeps its capacity
    m_line.append(m_time.at(WallClock::nowMs())).append(' ').append(m_senderText).append(' ');
    if (const NetAddress group = m_endpoint.arrivalGroup(); group.isValid())
        m_line.append("to ").append(group.text().toLatin1()).append(' ');
    char size[16];
    const auto [end, error] = std::to_chars(size, size + sizeof size, bytesTotal);
    m_line.append(size, end - size).append(" bytes ");
    appendEscaped(m_line, m_endpoint.arrivedBytes());
    m_line.append('\n');
    m_out.write(m_line);
    if (!m_answers)
        return;
    if (m_limit) {
        const NetAddress source = m_endpoint.senderAddress();
        switch (m_limit->take(source, ProgramTime::nowMs())) {
        case AnswerLimit::Verdict::Answer:
            break;
        case AnswerLimit::Verdict::RefuseAndTell:
            report(QStringLiteral("limit ") + AnswerLimit::sourceText(source),
                   QStringLiteral("more than %1 arrivals in a second from %2: they are shown, and not answered until the "
                                  "next second (told once a minute for each source)")
                       .arg(m_limit->perSecond())
                       .arg(AnswerLimit::sourceText(source)));
            return;
        case AnswerLimit::Verdict::Refuse:
            return;
        }
    }
    try {
        m_endpoint.GetData(m_received);
        m_endpoint.SendBytes(m_answer.to(m_received));
        if (m_endpoint.lastSendWentOut())
            m_answerFailure.reset();
    } catch (const EndpointError &error) {
        failed(m_endpoint.failureOf(error));
    }
}

void HeadlessServer::failed(const EndpointFailure &failure)
{
    QString text;
    switch (failure.concerns) {
    case EndpointFailure::Concerns::Receiving:
        // Nothing more arrives: the server ends, so that whoever started it
        // (a service manager) can start it again.
        m_err.write((m_program + QLatin1String(": ") + failure.report()
                     + QStringLiteral("; no longer listening on port %1\n").arg(m_port))
                        .toLocal8Bit());
        emit receivingFailed();
        return;
    case EndpointFailure::Concerns::Answer:
        // As the server window shows it: once per kind, until an answer
        // goes out again.
        if (m_answerFailure && m_answerFailure->isLike(failure))
            return;
        m_answerFailure = failure;
        text = ReturnTimeAnswer::failureReport(failure);
        break;
    default:
        text = failure.report();
        break;
    }
    report(QStringLiteral("failure %1 %2 %3").arg(int(failure.kind)).arg(int(failure.concerns)).arg(failure.error.number()),
           text);
}

QString HeadlessServer::startText() const
{
    const ListenAddress listening = m_endpoint.listening();
    QString where = QStringLiteral("every address of this computer");
    if (listening.isGroup())
        where = QStringLiteral("group %1, joined on %2")
                    .arg(listening.address.text(), m_endpoint.joinedInterfaces().join(QLatin1String(", ")));
    else if (!listening.isEveryAddress())
        where = QStringLiteral("%1 alone").arg(listening.address.text());
    const QString answering = !m_answers ? QStringLiteral("not answering")
        : m_limit ? QStringLiteral("answering every arrival, at most %1 a second from each source").arg(m_limit->perSecond())
                  : QStringLiteral("answering every arrival");
    QString text
        = QStringLiteral("%1: listening on port %2 (%3), %4; Ctrl+C ends it\n").arg(m_program).arg(m_port).arg(where, answering);
    if (listening.isEveryAddress()) {
        const QList<std::pair<QString, QStringList>> interfaces = DatagramEndpoint::localAddresses();
        for (const auto &[name, addresses] : interfaces)
            text += QStringLiteral("%1: reachable on %2 at %3\n").arg(m_program, name, addresses.join(QLatin1String(", ")));
    }
    return text;
}

int runHeadlessServer(int argc, char **argv, const QString &program, const QString &port, bool answers, int answersPerSecond)
{
    QCoreApplication app(argc, argv);
    LineWriter err(2, program, QStringLiteral("standard error"));
    LineWriter out(1, program, QStringLiteral("standard output"), &err);
    // A reader that goes away ends the program, as it ends any program of
    // a pipeline: `udp-peers-server | head -3` ends.
    out.setReaderGone([&app] {
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(ReaderGoneStatus); }, Qt::QueuedConnection);
    });
    HeadlessServer server(answers, answersPerSecond, out, err, program);
    try {
        server.listen(port);
    } catch (const EndpointError &error) {
        err.write((program + QLatin1String(": ") + error.report() + u'\n').toLocal8Bit());
        err.flush(1000);
        return 1;
    }
    err.write(server.startText().toLocal8Bit());
    quitOnTermination(app);
    QObject::connect(
        &server, &HeadlessServer::receivingFailed, &app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    const int status = app.exec();
    // What waits, unless an output holds it: the end comes within 100 ms
    // of the signal, whatever the outputs do.
    out.flush(60);
    if (const qint64 lost = out.linesNotWritten(); lost > 0 && status != ReaderGoneStatus)
        err.write(QStringLiteral("%1: \u2026 %2 lines not written: standard output did not take them\n")
                      .arg(program, QLocale(QLocale::English).toString(lost))
                      .toLocal8Bit());
    err.flush(30);
    return status;
}
