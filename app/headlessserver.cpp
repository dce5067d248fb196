#include "headlessserver.h"

#include "termination.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>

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

HeadlessServer::HeadlessServer(bool answers, LineWriter &out, const QString &program)
    : m_answers(answers),
      m_out(out),
      m_program(program)
{
    connect(&m_endpoint, &DatagramEndpoint::DataArrival, this, &HeadlessServer::DataArrival);
    connect(&m_endpoint, &DatagramEndpoint::Error, this, &HeadlessServer::failed);
}

void HeadlessServer::listen(const QString &port)
{
    m_endpoint.Bind(port);
    m_port = m_endpoint.LocalPort();
}

QByteArray HeadlessServer::escaped(QByteArrayView bytes)
{
    QByteArray line;
    line.reserve(bytes.size());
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
    return line;
}

QByteArray HeadlessServer::timeStamp(const QDateTime &moment)
{
    // With the offset from UTC, so that lines from two computers merge;
    // +00:00 in UTC too, where Qt would write Z.
    const int offset = moment.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return (moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+')
            + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0')))
        .toLatin1();
}

void HeadlessServer::DataArrival(qint32 bytesTotal)
{
    const QByteArray line = timeStamp(QDateTime::fromMSecsSinceEpoch(WallClock::nowMs())) + ' '
        + DatagramEndpoint::destinationText(m_endpoint.senderAddress()).toUtf8() + ' ' + QByteArray::number(bytesTotal)
        + " bytes " + escaped(m_endpoint.arrivedBytes()) + '\n';
    m_out.write(line);
    if (!m_answers)
        return;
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
    QString report;
    switch (failure.concerns) {
    case EndpointFailure::Concerns::Receiving:
        // Nothing more arrives: the server ends, so that whoever started it
        // (a service manager) can start it again.
        report = failure.report() + QStringLiteral("; no longer listening on port %1").arg(m_port);
        emit receivingFailed();
        break;
    case EndpointFailure::Concerns::Answer:
        // As the server window shows it: once per kind, until an answer
        // goes out again.
        if (m_answerFailure && m_answerFailure->isLike(failure))
            return;
        m_answerFailure = failure;
        report = ReturnTimeAnswer::failureReport(failure);
        break;
    default:
        report = failure.report();
        break;
    }
    std::fputs((m_program + QLatin1String(": ") + report + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

QString HeadlessServer::startText() const
{
    QString text = QStringLiteral("%1: listening on port %2 (every address of this computer), %3; Ctrl+C ends it\n")
                       .arg(m_program)
                       .arg(m_port)
                       .arg(m_answers ? QStringLiteral("answering every arrival") : QStringLiteral("not answering"));
    const QList<std::pair<QString, QStringList>> interfaces = DatagramEndpoint::localAddresses();
    for (const auto &[name, addresses] : interfaces)
        text += QStringLiteral("%1: reachable on %2 at %3\n").arg(m_program, name, addresses.join(QLatin1String(", ")));
    return text;
}

int runHeadlessServer(int argc, char **argv, const QString &program, const QString &port, bool answers)
{
    QCoreApplication app(argc, argv);
    LineWriter out(1, program); // standard output
    HeadlessServer server(answers, out, program);
    try {
        server.listen(port);
    } catch (const EndpointError &error) {
        std::fprintf(stderr, "%s: %s\n", program.toLocal8Bit().constData(), error.report().toLocal8Bit().constData());
        return 1;
    }
    std::fputs(server.startText().toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    quitOnTermination(app);
    QObject::connect(
        &server, &HeadlessServer::receivingFailed, &app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    const int status = app.exec();
    out.flush(50); // what waits, unless standard output holds it
    return status;
}
