#include "netns.h"

#include "udppeer.h"

#include <QFile>
#include <QtGlobal>

#include <fcntl.h>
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
{
}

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
        if (!m_names.contains(name))
            m_names.push_back(name);
    }
}

int SilentResolver::queries()
{
    read();
    return m_queries;
}

QStringList SilentResolver::names()
{
    read();
    return m_names;
}

void SilentResolver::answerAll(int most)
{
    read();
    const qsizetype answered = most < 0 ? m_unanswered.size() : std::min<qsizetype>(most, m_unanswered.size());
    for (const Query &query : m_unanswered.first(answered)) {
        if (query.bytes.size() < 12)
            continue;
        // The query itself, made an answer: response, recursion available,
        // "no such name", and no records.
        QByteArray answer = query.bytes;
        answer[2] = char(0x80 | (answer[2] & 0x01));
        answer[3] = char(0x80 | 0x03);
        for (int i = 6; i < 12; ++i)
            answer[i] = 0;
        onHostB([&] { return m_socket->sendTo(answer, query.from, query.port); });
    }
    m_unanswered.remove(0, answered);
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
