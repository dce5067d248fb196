#include "programtime.h"

#include <QList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace {

std::atomic<bool> stopped = false;
std::atomic<qint64> stoppedAt = 0;
// The timers that wait for a step (the thread of the tests' windows only).
QList<ProgramTimer *> &waitingTimers()
{
    static QList<ProgramTimer *> timers;
    return timers;
}

qint64 systemNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

qint64 ProgramTime::nowMs()
{
    return stopped ? stoppedAt.load() : systemNowMs();
}

void ProgramTime::stop()
{
    stoppedAt = systemNowMs();
    stopped = true;
}

bool ProgramTime::isStopped()
{
    return stopped;
}

void ProgramTime::step(qint64 ms)
{
    // A timer's handler may step time itself (a paint that takes time):
    // time never goes back, and this step ends no earlier than it asked.
    const qint64 target = stoppedAt + ms;
    QList<ProgramTimer *> &timers = waitingTimers();
    for (;;) {
        // The first due, the first started among those due alike.
        const auto next = std::min_element(timers.begin(), timers.end(),
                                           [](const ProgramTimer *a, const ProgramTimer *b) { return a->m_dueMs < b->m_dueMs; });
        if (next == timers.end() || (*next)->m_dueMs > target)
            break;
        ProgramTimer *timer = *next;
        stoppedAt = std::max(stoppedAt.load(), timer->m_dueMs);
        if (timer->m_singleShot) {
            timer->m_dueMs = -1;
            timers.erase(next);
        } else {
            timer->m_dueMs += std::max(1, timer->m_intervalMs);
        }
        emit timer->timeout();
    }
    stoppedAt = std::max(stoppedAt.load(), target);
}

void ProgramTime::resume()
{
    const QList<ProgramTimer *> timers = std::exchange(waitingTimers(), {});
    const qint64 now = stoppedAt;
    stopped = false;
    for (ProgramTimer *timer : timers) {
        const qint64 left = timer->m_dueMs - now;
        timer->m_dueMs = -1;
        timer->m_timer.setSingleShot(true);
        timer->m_timer.start(int(std::max<qint64>(0, left)));
    }
}

ProgramTimer::ProgramTimer(QObject *parent)
    : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // A repeating timer that went on from stopped time keeps its own
        // interval after its first time.
        if (!m_singleShot && m_timer.isSingleShot()) {
            m_timer.setSingleShot(false);
            m_timer.start(m_intervalMs);
        }
        emit timeout();
    });
}

ProgramTimer::~ProgramTimer()
{
    waitingTimers().removeOne(this);
}

void ProgramTimer::start()
{
    stop();
    if (ProgramTime::isStopped()) {
        m_dueMs = ProgramTime::nowMs() + m_intervalMs;
        waitingTimers().push_back(this);
        return;
    }
    m_timer.setSingleShot(m_singleShot);
    m_timer.start(m_intervalMs);
}

void ProgramTimer::start(int ms)
{
    m_intervalMs = ms;
    start();
}

void ProgramTimer::stop()
{
    m_timer.stop();
    if (m_dueMs >= 0) {
        m_dueMs = -1;
        waitingTimers().removeOne(this);
    }
}
