#include "headlessserver.h"

#include "termination.h"

#include <QCoreApplication>
#include <QDateTime>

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

} // namespace

HeadlessServer::HeadlessServer(bool answers, std::FILE *out)
    : m_answers(answers), m_out(out)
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
            case '\r': line += "\\r"; break;
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            default: line += "\\x"; line += hex[lead >> 4]; line += hex[lead & 0xf]; break;
            }
            ++at;
            continue;
        }
        const QByteArrayView sequence = bytes.sliced(at, length);
        if (sequence == "\\")
            line += "\\\\";
        else if (sequence == "\xc2\x85")
            line += "\\u0085"; // next line
        else if (sequence == "\xe2\x80\xa8")
            line += "\\u2028"; // line separator
        else if (sequence == "\xe2\x80\xa9")
            line += "\\u2029"; // paragraph separator
        else
            line += sequence;
        at += length;
    }
    return line;
}

void HeadlessServer::DataArrival(qint32 bytesTotal)
{
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1() + ' '
                          + DatagramEndpoint::destinationText(m_endpoint.senderAddress()).toUtf8() + ' '
                          + QByteArray::number(bytesTotal) + " bytes " + escaped(m_endpoint.arrivedBytes()) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fflush(m_out);
    if (!m_answers)
        return;
    try {
        QString received;
        m_endpoint.GetData(received);
        m_endpoint.SendData(m_answer.to(received));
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
    std::fputs((QStringLiteral("udp-peers: ") + report + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

int runHeadlessServer(int argc, char **argv, const QString &port, bool answers)
{
    QCoreApplication app(argc, argv);
    HeadlessServer server(answers, stdout);
    try {
        server.listen(port);
    } catch (const EndpointError &error) {
        std::fprintf(stderr, "udp-peers: %s\n", error.report().toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stderr, "udp-peers: listening on port %d, %s; Ctrl+C ends it\n", int(server.port()),
                 answers ? "answering every arrival" : "not answering");
    std::fflush(stderr);
    quitOnTermination(app);
    QObject::connect(&server, &HeadlessServer::receivingFailed, &app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    return app.exec();
}
