#pragma once

#include "wallclock.h"

#include <QDateTime>

#include <atomic>

// The wall clock of the answers and the Return area stands where the test
// sets it, for as long as this lives.
class TestClock
{
public:
    explicit TestClock(const QDateTime &at)
    {
        set(at);
        WallClock::setSource(&read);
    }
    ~TestClock() { WallClock::setSource(nullptr); }
    TestClock(const TestClock &) = delete;
    TestClock &operator=(const TestClock &) = delete;

    void set(const QDateTime &at) { s_ms = at.toMSecsSinceEpoch(); }

private:
    static qint64 read() { return s_ms; }
    static inline std::atomic<qint64> s_ms = 0;
};
