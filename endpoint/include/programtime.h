#pragma once

#include <QObject>
#include <QTimer>
#include <QtGlobal>

// The steady time that the program's deadlines, quiet times and intervals
// run on: the system's monotonic clock, unless a test has stopped it
// (tests/support/steppedtime.h), so that the test steps past a 5 s
// deadline at once instead of waiting for it. (The time of day that the
// answers and the lines show is WallClock's.)
namespace ProgramTime {
// Milliseconds on a steady clock, from a start of its own.
qint64 nowMs();

// For the tests: time stands still from now on, and moves only by step();
// the ProgramTimers started since then fire as a step passes their moment,
// in the order of their moments, each as often as it is due.
void stop();
void step(qint64 ms);
// The system's clock again; timers started meanwhile go on with the time
// that they had left.
void resume();
bool isStopped();
} // namespace ProgramTime

// A timer on the program's time, used as a QTimer: on the system's clock it
// is one; while a test has stopped time, a step fires it.
class ProgramTimer : public QObject
{
    Q_OBJECT

public:
    explicit ProgramTimer(QObject *parent = nullptr);
    ~ProgramTimer() override;

    void setInterval(int ms) { m_intervalMs = ms; }
    int interval() const { return m_intervalMs; }
    void setSingleShot(bool singleShot) { m_singleShot = singleShot; }
    void setTimerType(Qt::TimerType type) { m_timer.setTimerType(type); } // on the system's clock
    bool isSingleShot() const { return m_singleShot; }
    bool isActive() const { return m_dueMs >= 0 || m_timer.isActive(); }
    void start();
    void start(int ms);
    void stop();

signals:
    void timeout();

private:
    friend void ProgramTime::step(qint64 ms);
    friend void ProgramTime::resume();

    QTimer m_timer;      // on the system's clock
    qint64 m_dueMs = -1; // while time is stopped: the moment it fires
    int m_intervalMs = 0;
    bool m_singleShot = false;
};
