#include "netns.h"

#include "udppeer.h"

#include <QFile>
#include <QHostAddress>
#include <QtGlobal>

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

bool inTwoHostBed(QString *why)
{
    if (qEnvironmentVariableIsEmpty("TWOHOST_PEER_NS")) {
        *why = QStringLiteral("not in the two-host bed: run through tests/twohost-bed");
        return false;
    }
    QFile hosts(QString::fromLatin1(Bed::HostsFile));
    if (!hosts.open(QIODevice::ReadOnly) || !hosts.readAll().contains(Bed::HostsEntry)) {
        *why = QStringLiteral("TWOHOST_PEER_NS is set, but %1 is not the bed's").arg(QLatin1String(Bed::HostsFile));
        return false;
    }
    return true;
}

SilentResolver::SilentResolver()
    : m_socket(onHostB([] { return new UdpPeer(Bed::B, 53); }))
{ }

SilentResolver::~SilentResolver()
{
    delete m_socket;
}

bool SilentResolver::isListening() const
{
    return m_socket->isBound();
}

void SilentResolver::read()
{
    while (const std::optional<Datagram> query = m_socket->receive(0)) {
        ++m_queries;
        m_unanswered.push_back({query->bytes, query->fromAddress, query->fromPort});
        // The question's name: labels after the 12-byte header.
        QStringList labels;
        for (qsizetype at = 12; at < query->bytes.size() && query->bytes[at] != 0;) {
            const int length = quint8(query->bytes[at]);
            labels.push_back(QString::fromLatin1(query->bytes.mid(at + 1, length)));
            at += 1 + length;
        }
        const QString name = labels.join(u'.');
        ++m_queriesFor[name];
        if (!m_names.contains(name))
            m_names.push_back(name);
    }
}

int SilentResolver::queries()
{
    read();
    return m_queries;
}

int SilentResolver::queries(const QString &name)
{
    read();
    return m_queriesFor.value(name);
}

QStringList SilentResolver::names()
{
    read();
    return m_names;
}

void SilentResolver::answerAll(int most)
{
    read();
    answer(most < 0 ? m_unanswered.size() : std::min<qsizetype>(most, m_unanswered.size()), {});
}

void SilentResolver::resolveAll(const QString &ipv4)
{
    read();
    const quint32 address = QHostAddress(ipv4).toIPv4Address();
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((address >> shift) & 0xff));
    answer(m_unanswered.size(), bytes);
}

void SilentResolver::answer(qsizetype most, const QByteArray &ipv4)
{
    for (const Query &query : m_unanswered.first(most)) {
        // The header and the question, made an answer: response, recursion
        // available, and "no such name" with no records, or for an IPv4
        // address asked of a resolving answer, that address.
        qsizetype end = 12;
        while (end < query.bytes.size() && query.bytes[end] != 0)
            end += 1 + quint8(query.bytes[end]);
        end += 1 + 4; // the name's last label, its type and class
        if (end > query.bytes.size())
            continue;
        QByteArray answer = query.bytes.left(end);
        const bool resolving = !ipv4.isEmpty();
        const bool asksIPv4 = answer[end - 4] == 0 && answer[end - 3] == 1;
        answer[2] = char(0x80 | (answer[2] & 0x01));
        answer[3] = char(0x80 | (resolving ? 0x00 : 0x03));
        for (int i = 6; i < 12; ++i)
            answer[i] = 0;
        if (resolving && asksIPv4) {
            answer[7] = 1; // one answer: the name (a pointer to the question's), A, IN, 60 s, 4 bytes
            answer.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
            answer.append(ipv4);
        }
        onHostB([&] { return m_socket->sendTo(answer, query.from, query.port); });
    }
    m_unanswered.remove(0, most);
}

ResolverTimeout::ResolverTimeout(int seconds)
{
    // Written in place: the bed's file is mounted over the system's.
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::ReadWrite))
        qFatal("could not open the bed's resolv.conf");
    m_saved = file.readAll();
    QByteArray changed;
    for (const QByteArray &line : m_saved.split('\n')) {
        if (!line.startsWith("options"))
            changed += line + '\n';
    }
    changed += "options timeout:" + QByteArray::number(seconds) + " attempts:1\n";
    file.resize(0);
    file.write(changed.trimmed() + '\n');
}

ResolverTimeout::~ResolverTimeout()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_saved) != m_saved.size())
        qFatal("could not restore the bed's resolv.conf");
}

namespace {

quint16 internetChecksum(const quint8 *bytes, size_t size)
{
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += quint32(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2)
        sum += quint32(bytes[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

} // namespace

namespace {

// An ICMP "port unreachable" error about a UDP datagram from host A's
// `port` at Bed::A1 to `to`:`toPort`: the ICMP header, then the start of
// that datagram, its IPv4 header and its UDP header.
struct ForgedUnreachable {
    quint8 packet[8 + 20 + 8] = {};
    ForgedUnreachable(quint16 port, const in_addr &to, quint16 toPort)
    {
        in_addr self {};
        ::inet_pton(AF_INET, qPrintable(Bed::A1), &self);
        packet[0] = 3; // destination unreachable
        packet[1] = 3; // port unreachable
        quint8 *inner = packet + 8;
        inner[0] = 0x45;
        inner[3] = 28;
        inner[8] = 64;
        inner[9] = IPPROTO_UDP;
        std::memcpy(inner + 12, &self, 4);
        std::memcpy(inner + 16, &to, 4);
        const quint16 checksum = internetChecksum(inner, 20);
        inner[10] = quint8(checksum >> 8);
        inner[11] = quint8(checksum);
        quint8 *udp = inner + 20;
        udp[0] = quint8(port >> 8);
        udp[1] = quint8(port);
        udp[2] = quint8(toPort >> 8);
        udp[3] = quint8(toPort);
        udp[5] = 8;
        const quint16 icmp = internetChecksum(packet, sizeof packet);
        packet[2] = quint8(icmp >> 8);
        packet[3] = quint8(icmp);
    }
};

// Sends each error from host B to host A; the number sent.
int sendFromHostB(const std::vector<ForgedUnreachable> &errors)
{
    const int fd = onHostB([] { return ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); });
    if (fd < 0)
        return 0;
    sockaddr_in hostA {};
    hostA.sin_family = AF_INET;
    ::inet_pton(AF_INET, qPrintable(Bed::A1), &hostA.sin_addr);
    int sent = 0;
    for (const ForgedUnreachable &error : errors) {
        if (::sendto(fd, error.packet, sizeof error.packet, 0, reinterpret_cast<const sockaddr *>(&hostA), sizeof hostA) > 0)
            ++sent;
    }
    ::close(fd);
    return sent;
}

} // namespace

int sendForgedUnreachables(quint16 port, int count)
{
    // About datagrams to 10.77.0.100-199, each to a port of its own.
    std::vector<ForgedUnreachable> errors;
    errors.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const in_addr to {htonl(quint32(10) << 24 | quint32(77) << 16 | quint32(100 + i % 100))};
        errors.emplace_back(port, to, quint16(20000 + i % 40000));
    }
    return sendFromHostB(errors);
}

bool sendForgedUnreachable(quint16 port, const QString &to, quint16 toPort)
{
    in_addr address {};
    if (::inet_pton(AF_INET, qPrintable(to), &address) != 1)
        return false;
    return sendFromHostB({ForgedUnreachable(port, address, toPort)}) == 1;
}

OnHostB::OnHostB()
{
    const QByteArray path = "/run/netns/" + qgetenv("TWOHOST_PEER_NS");
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (m_home >= 0 && other >= 0)
        m_entered = ::setns(other, CLONE_NEWNET) == 0;
    if (other >= 0)
        ::close(other);
    if (!m_entered)
        qFatal("could not enter the network namespace %s", path.constData());
}

OnHostB::~OnHostB()
{
    if (::setns(m_home, CLONE_NEWNET) != 0)
        qFatal("could not return to host A's network namespace");
    ::close(m_home);
}
