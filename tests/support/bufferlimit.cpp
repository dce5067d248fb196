#include "bufferlimit.h"

#include <QFile>

#ifdef UDP_PEERS_LINUX_SOCKETS
#include <unistd.h>
#endif

QString systemBufferLimit(int granted, int needed)
{
    if (granted >= needed)
        return {};
    QFile limitFile(QStringLiteral("/proc/sys/net/core/rmem_max"));
    if (!limitFile.open(QIODevice::ReadOnly))
        return {}; // a system with no such limit known (Windows)
    const long limit = limitFile.readAll().trimmed().toLong();
    // The kernel grants twice what is asked, up to twice its limit; the
    // Linux sockets ask past the limit where they may (as root).
#ifdef UDP_PEERS_LINUX_SOCKETS
    const bool mayPassTheLimit = ::geteuid() == 0;
#else
    const bool mayPassTheLimit = false;
#endif
    if (mayPassTheLimit || 2 * limit >= needed)
        return {};
    return QStringLiteral("the system limits receive buffers to %1 bytes (net.core.rmem_max); %2 are needed")
        .arg(limit)
        .arg(needed);
}
