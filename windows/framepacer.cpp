#include "framepacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

FramePacer::FramePacer(QWidget *window)
    : QObject(window),
      m_window(window)
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &ProgramTimer::timeout, this, &FramePacer::paintNow);
    // On the application: the window's paint requests, and the keys and
    // clicks that go to its controls.
    QCoreApplication::instance()->installEventFilter(this);
}

bool FramePacer::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::Wheel:
        if (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == m_window)
            userActed();
        return false;
    case QEvent::UpdateRequest:
        break;
    default:
        return false;
    }
    if (watched != m_window || m_painting)
        return false;
    const qint64 wait = m_paintedAtMs >= 0 ? m_interval - (ProgramTime::nowMs() - m_paintedAtMs) : 0;
    if (wait <= 0) {
        m_askedEarly = false;
        paintNow();
    } else if (!m_nextFrame.isActive()) {
        m_askedEarly = true;
        m_nextFrame.start(int(wait)); // painted in this frame already: the next frame paints
    }
    return true;
}

int FramePacer::frameMs() const
{
    const QScreen *screen = m_window->screen();
    const qreal rate = screen ? screen->refreshRate() : 0;
    return rate >= 1 ? std::max(1, int(1000 / rate)) : FallbackFrameMs;
}

// A slow paint (a long text to lay out) waits longer for the next one, so
// that painting never takes more than about a quarter of the time.
qint64 FramePacer::frameInterval() const
{
    return std::max<qint64>(frameMs(), 3 * m_lastPaintMs);
}

void FramePacer::paintNow()
{
    const qint64 started = ProgramTime::nowMs();
    m_painting = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_painting = false;
    ++m_paints;
    m_paintedAtMs = ProgramTime::nowMs();
    m_lastPaintMs = m_paintedAtMs - started;
    m_streak = m_askedEarly ? m_streak + 1 : 0;
    m_interval = m_streak >= StreamFrames ? std::max<qint64>(frameInterval(), 1000 / StreamPaintsPerSecond) : frameInterval();
}

void FramePacer::userActed()
{
    m_streak = 0;
    m_interval = frameInterval();
    if (m_nextFrame.isActive())
        m_nextFrame.start(int(std::max<qint64>(0, m_interval - (ProgramTime::nowMs() - m_paintedAtMs))));
}
