#include "framepacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

FramePacer::FramePacer(QWidget *window)
    : QObject(window), m_window(window)
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, &FramePacer::paintNow);
    window->installEventFilter(this);
}

bool FramePacer::eventFilter(QObject *, QEvent *event)
{
    if (event->type() != QEvent::UpdateRequest || m_painting)
        return false;
    const qint64 wait = m_sincePaint.isValid() ? m_interval - m_sincePaint.elapsed() : 0;
    if (wait <= 0)
        paintNow();
    else if (!m_nextFrame.isActive())
        m_nextFrame.start(int(wait)); // painted in this frame already: the next frame paints
    return true;
}

int FramePacer::frameMs() const
{
    const QScreen *screen = m_window->screen();
    const qreal rate = screen ? screen->refreshRate() : 0;
    return rate >= 1 ? std::max(1, int(1000 / rate)) : FallbackFrameMs;
}

void FramePacer::paintNow()
{
    QElapsedTimer took;
    took.start();
    m_painting = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_painting = false;
    ++m_paints;
    // A slow paint (a long text to lay out) waits longer for the next one,
    // so that painting never takes more than about a quarter of the time.
    m_interval = std::max<qint64>(frameMs(), 3 * took.elapsed());
    m_sincePaint.start();
}
