#pragma once

// What the client and the server window share: placing controls laid out in
// twips, the set-up of their text boxes and text labels, and the two ways a
// handler treats a failing step.

#include "endpointerror.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include <initializer_list>

class DatagramEndpoint;
class QLabel;
class QLineEdit;
class QWidget;

// A control's name and its place in twips inside the window's client area.
struct TwipsPlacement {
    QWidget *control;
    const char *name;
    int left, top, width, height;
};

// Names and places the controls and fixes the window's client area.
// Twips map to pixels 15 to 1, scaled up uniformly where the default font
// needs more room than the layout gives, so that no text is clipped.
void placeInTwips(QWidget *window, int clientWidth, int clientHeight,
                  std::initializer_list<TwipsPlacement> controls);

// The controls that both windows have, by their roles.
struct PeerControls {
    QLineEdit &sendText, &listenPort, &toPort, &toIp;
    QLabel &sendCaption, &listenCaption, &toPortCaption, &toIpCaption;
    QLabel &returnArea;
};

// What both windows set up alike: the caption; deletion when closed; text
// boxes without a length limit of their own; the Return area for text from
// the network; the captions as the boxes' buddies (their accessible names);
// the Tab order, with the focus in its first control; painting paced to the
// display; and Ctrl+W (the platform's Close key) to close the window.
void setUpPeerWindow(QWidget *window, const QString &caption, const PeerControls &controls,
                     std::initializer_list<QWidget *> tabOrder);

// A label for text from the network: plain text only, wrapping lines,
// selectable with the mouse.
void setUpTextLabel(QLabel &label);

// Paints its window at most once per frame. Arrivals may change the labels
// thousands of times a second; each change still sets the label's text, but
// the screen follows at the display's pace, or slower when painting is slow.
class FramePacer : public QObject
{
    Q_OBJECT

public:
    static constexpr int FallbackFrameMs = 16; // where the screen tells no refresh rate
    explicit FramePacer(QWidget *window);
    int frameMs() const; // one refresh of the window's screen

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void paintNow();

    QWidget *m_window;
    QElapsedTimer m_sincePaint;
    QTimer m_nextFrame;
    qint64 m_interval = FallbackFrameMs;
    bool m_painting = false;
};

// Shows the error's number and description over the window, as plain text.
void reportError(QWidget *window, const EndpointError &error);

// The step-skipping policy: a failing step is abandoned silently.
template <typename Step>
void skipOnError(Step &&step)
{
    try {
        step();
    } catch (const EndpointError &) {
    }
}

// The steps run until one fails; that failure is reported to the user.
template <typename Steps>
void reportOnError(QWidget *window, Steps &&steps)
{
    try {
        steps();
    } catch (const EndpointError &error) {
        reportError(window, error);
    }
}

// An edit of Send Text: the destination from To Ip and To Port, then the
// whole text as one datagram; each step on its own, failures skipped.
void sendEdit(DatagramEndpoint &endpoint, const QLineEdit &toIp, const QLineEdit &toPort,
              const QLineEdit &sendText);
