#pragma once

#include "programtime.h"

#include <QObject>

class QWidget;

// Paints its window at most once per frame. Arrivals may change the labels
// thousands of times a second; each change only keeps the new text, and the
// screen follows at the display's pace, or slower when painting is slow.
// While the texts change in frame after frame (a stream of datagrams), the
// window paints StreamPaintsPerSecond times a second: nobody reads faster,
// and the paints are most of what a steady stream costs. A key or a click
// in the window paints at the next frame again.
class FramePacer : public QObject
{
    Q_OBJECT

public:
    static constexpr int FallbackFrameMs = 16; // where the screen tells no refresh rate
    static constexpr int StreamFrames = 6;     // paints a frame apart that make a stream
    static constexpr int StreamPaintsPerSecond = 20;
    explicit FramePacer(QWidget *window);

    int paints() const { return m_paints; } // how many times it has painted the window

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int frameMs() const; // one refresh of the window's screen
    void paintNow();
    void userActed(); // a key or a click in the window
    qint64 frameInterval() const;

    QWidget *m_window;
    // On the program's time (ProgramTime), which tests step: when the last
    // paint ended, and the next frame's.
    qint64 m_paintedAtMs = -1;
    ProgramTimer m_nextFrame;
    qint64 m_interval = FallbackFrameMs;
    qint64 m_lastPaintMs = 0;
    int m_streak = 0;          // paints in a row that were asked for before their frame
    bool m_askedEarly = false; // the coming paint was
    bool m_painting = false;
    int m_paints = 0;
};
