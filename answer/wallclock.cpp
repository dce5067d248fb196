/*
 * Reads the time through an atomic function pointer, which starts at the system's clock, so one
 * thread may change the source while others read.
 */
#include "wallclock.h"

#include <QDateTime>

#include <atomic>

namespace {
qint64 systemNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::atomic<WallClock::Source> source = &systemNowMs;
} // namespace

qint64 WallClock::nowMs()
{
    return source.load(std::memory_order_relaxed)();
}

void WallClock::setSource(Source to)
{
    source.store(to ? to : &systemNowMs, std::memory_order_relaxed);
}
