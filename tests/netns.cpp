#include "netns.h"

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
    return true;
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
