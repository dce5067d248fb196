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

int SilentResolver::queries()
{
    while (m_socket->receive(0))
        ++m_queries;
    return m_queries;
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
