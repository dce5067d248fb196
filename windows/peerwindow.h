#pragma once

// What the client and the server window share: placing controls laid out in
// twips, growing with the window, the set-up of their boxes and labels, and
// the two ways a handler treats a failing step.

#include "endpointerror.h"

#include <QString>
#include <QWidget>

#include <initializer_list>

class DatagramEndpoint;
class QLabel;
class QLineEdit;
class ReturnArea;
class WrappingLabel;

// A control's name and its place in twips inside the window's client area.
struct TwipsPlacement {
    QWidget *control;
    const char *name;
    int left, top, width, height;
};

// The step-skipping policy: a failing step is abandoned silently.
template <typename Step>
void skipOnError(Step &&step)
{
    try {
        step();
    } catch (const EndpointError &) {
    }
}

class PeerWindow : public QWidget
{
    Q_OBJECT

protected:
    // The controls that both windows have, by their roles.
    struct Controls {
        QLineEdit *sendText, *listenPort, *toPort, *toIp;
        QLabel *sendCaption, *listenCaption, *toPortCaption, *toIpCaption;
        ReturnArea *returnArea;
        WrappingLabel *statusLine = nullptr; // below the Return area, where there is one
    };

    // The caption; deletion when closed; painting paced to the display; and
    // Ctrl+W (the platform's Close key) to close the window.
    explicit PeerWindow(const QString &caption, QWidget *parent = nullptr);

    // Text boxes without a length limit of their own, and the captions as
    // the boxes' buddies (their accessible names).
    void setUpControls(const Controls &controls);

    // Names and places the controls and sets the window's opening size,
    // which is also its smallest. Twips map to pixels 15 to 1, scaled up
    // uniformly where the default font needs more room than the layout
    // gives, so that no text is clipped.
    void placeInTwips(int clientWidth, int clientHeight, std::initializer_list<TwipsPlacement> controls);
    // The Tab order, with the focus in its first control.
    void setFocusOrder(std::initializer_list<QWidget *> order);

    // Start Listen's steps, run until one fails. Then the failure is shown
    // over the window, with whether the window still listens; else the
    // Listen Port box shows the port that was bound (the one that 0 picked).
    template <typename Steps>
    void startListen(DatagramEndpoint &endpoint, Steps &&steps)
    {
        const qint32 listened = listenPortOf(endpoint);
        try {
            steps();
            showBoundPort(endpoint);
        } catch (const EndpointError &error) {
            reportError(error, listened, endpoint);
        }
    }

    // An edit of Send Text: the destination from To Ip and To Port, then the
    // whole text as one datagram; each step on its own, failures skipped.
    void sendEdit(DatagramEndpoint &endpoint);

    void resizeEvent(QResizeEvent *event) override;

private:
    static qint32 listenPortOf(const DatagramEndpoint &endpoint);
    void showBoundPort(const DatagramEndpoint &endpoint);
    void reportError(const EndpointError &error, qint32 listened, const DatagramEndpoint &endpoint);

    Controls m_controls{};
    QSize m_openingSize;
    QRect m_openingReturnArea, m_openingStatusLine;
};
