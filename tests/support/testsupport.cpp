#include "testsupport.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

bool runsUnderWine()
{
#ifdef Q_OS_WIN
    // Wine's ntdll has a function of its own that Windows' lacks.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

int errorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const EndpointError &error) {
        return error.number();
    }
    return 0;
}

int systemErrorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const EndpointError &error) {
        return error.source() == EndpointError::Source::System ? error.number() : -error.number();
    }
    return 0;
}

quint16 portNobodyHolds(QHostAddress::SpecialAddress loopback)
{
    for (;;) {
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 32000));
        const LoopbackPeer probe(loopback, port);
        if (probe.isBound())
            return port; // free again once the probe goes
    }
}

qint64 microsecondsIn(const QString &shown)
{
    static const QRegularExpression form(QStringLiteral("^(\\d+) \u00b5s$|^(\\d+)\\.(\\d) ms$"));
    const QRegularExpressionMatch match = form.match(shown);
    if (!match.hasMatch())
        return -1;
    if (!match.captured(1).isEmpty())
        return match.captured(1).toLongLong();
    return match.captured(2).toLongLong() * 1000 + match.captured(3).toLongLong() * 100;
}
