#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

// Paints its window at most once per frame. Arrivals may change the labels
// thousands of times a second; each change only keeps the new text, and the
// screen follows at the display's pace, or slower when painting is slow.
class FramePacer : public QObject
{
    Q_OBJECT

public:
    static constexpr int FallbackFrameMs = 16; // where the screen tells no refresh rate
    explicit FramePacer(QWidget *window);

    int paints() const { return m_paints; } // how many times it has painted the window

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int frameMs() const; // one refresh of the window's screen
    void paintNow();

    QWidget *m_window;
    QElapsedTimer m_sincePaint;
    QTimer m_nextFrame;
    qint64 m_interval = FallbackFrameMs;
    bool m_painting = false;
    int m_paints = 0;
};
