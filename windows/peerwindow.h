#pragma once

// What the client and the server window share: placing controls laid out in
// twips, growing with the window, the set-up of their boxes and labels, and
// the two ways a handler treats a failing step.

#include "answertally.h"
#include "endpointerror.h"
#include "endpointfailure.h"
#include "listenaddress.h"
#include "netaddress.h"
#include "programtime.h"

#include <QElapsedTimer>

#include <QHash>
#include <QString>
#include <QWidget>

#include <initializer_list>

class DatagramEndpoint;
class QAbstractButton;
class QAction;
class QActionGroup;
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
template <typename Step> void skipOnError(Step &&step)
{
    try {
        step();
    } catch (const EndpointError &) { }
}

class PeerWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int UnreachableQuietMs = 500;
    // Send Text's counts change with each answer; they are shown anew at
    // most this often.
    static constexpr int CountsShownMs = 200;
    // What the boxes hold at most: Send Text one character more than a
    // datagram carries; To Ip a host name (253 characters) with brackets and
    // an interface; the ports a number with room for a typo.
    static constexpr int SendTextLength = 65528;
    static constexpr int ToIpLength = 300;
    static constexpr int PortLength = 16;
    // An IPv6 address with its interface, in brackets, and a port.
    static constexpr int ListenLength = 80;

    // What an edit of Send Text does: each edit sends the line (the
    // default), or only Enter does, so that a command is composed first.
    enum class SendMode { EachEdit, OnEnter };
    // The mode that windows start in (the command line's --send-on-enter).
    static void setStartingSendMode(SendMode mode);

protected:
    // The controls that both windows have, by their roles.
    struct Controls {
        QLineEdit *sendText, *listenPort, *toPort, *toIp;
        QLabel *sendCaption, *listenCaption, *toPortCaption, *toIpCaption;
        QAbstractButton *startListen;
        ReturnArea *returnArea;
        DatagramEndpoint *endpoint;
        WrappingLabel *statusLine = nullptr; // below the Return area, where there is one
    };

    // The caption; deletion when closed; painting paced to the display; and
    // Ctrl+W (the platform's Close key) to close the window.
    explicit PeerWindow(const QString &caption, QWidget *parent = nullptr);

    // Text boxes without a length limit of their own, the captions as the
    // boxes' buddies (their accessible names), Enter in Listen Port as Start
    // Listen, and the endpoint's failures shown where they belong.
    void setUpControls(const Controls &controls);

    // Names and places the controls and sets the window's opening size,
    // which is also its smallest. Twips map to pixels 15 to 1, scaled up
    // uniformly where the default font needs more room than the layout
    // gives, so that no text is clipped.
    void placeInTwips(int clientWidth, int clientHeight, std::initializer_list<TwipsPlacement> controls);
    // Moves two windows not yet shown side by side, on the first one's
    // screen, within the room its task bars leave; where they do not fit
    // side by side, the second at the right edge, over the first as little
    // as it can. Whether they fit side by side. (A window manager may
    // still place them itself.)
    static bool placeApart(QWidget *first, QWidget *second);
    // The Tab order, with the focus in its first control.
    void setFocusOrder(std::initializer_list<QWidget *> order);

    // Start Listen's steps, run until one fails. Then the failure is shown
    // over the window, with whether the window still listens; else the
    // Listen Port box shows the port that was bound (the one that 0 picked).
    template <typename Steps> void startListen(Steps &&steps)
    {
        const qint32 listened = listenedPort();
        try {
            steps();
            showBoundPort();
        } catch (const EndpointError &error) {
            reportError(error.report(), listened);
        }
        showWhetherListening();
    }

    // The port in a box, or an error that names the box and the rule.
    qint32 portIn(const QLineEdit *box, int lowest) const;
    // RemotePort from To Port, or the error that portIn gives.
    void takeToPort();
    // Start Listen's Close and Bind with the Listen Port text. A text that
    // is no port number fails before anything is released, and a port other
    // than the one bound now is bound before that one goes, so that a port
    // in use leaves the window listening where it did.
    void listenOnTypedPort();
    // Listen Port's text: a port, an address or a group, with the port; throws
    // EndpointError in the words of the box.
    ListenAddress typedListenAddress() const;

    // An edit of Send Text: the destination from To Ip and To Port, then the
    // whole text as one datagram; each step on its own. A failing step is
    // shown on the box it is about, until the next send that goes out or
    // the next edit of that box. With escapes read, a bad or unfinished
    // one sends nothing and shows on Send Text.
    void sendEdit();
    // Send Text's Change: sends the line in the mode that sends each edit.
    void sendTextChanged();
    // An endpoint's failure, told by its Error notification or thrown by a
    // send: shown on the box it concerns while that box's text, as it
    // stands, still names what failed; nothing about a destination or a
    // text from before an edit shows.
    void showFailure(const EndpointFailure &failure);
    // A failed answer to an arrival's sender; the client window sends none.
    virtual void showAnswerFailure(const EndpointFailure &) { }
    // An arrival's text in the Return area, with the round trip of the text
    // it answers where it comes from the destination.
    void showArrival(QByteArrayView arrived, qint32 bytesTotal);
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    qint32 listenedPort() const; // 0 while the window does not listen
    void showBoundPort();
    void showWhetherListening();
    QString reachableAt() const; // lines for Listen Port's tooltip
    void reportError(const QString &report, qint32 listened);
    QLineEdit *boxAbout(const EndpointFailure &failure) const; // null where no box names it now
    void flag(QLineEdit *box, const QString &report);
    void showSign(QLineEdit *box);
    void destinationUnreachable(QLineEdit *box, const EndpointFailure &failure);
    void endUnreachable();
    QString ownDescription(const QLineEdit *box) const; // what the box is for, and its status
    void describe(QLineEdit *box);                      // its tooltip and description, as they stand
    void showLookup(bool shown);                        // the mark in To Ip while its name is looked up
    void arrived();
    void unflag(QLineEdit *box);
    QString captionOf(const QLineEdit *box) const;
    // Send Text's context menu: the standard one, and the send mode and
    // whether escapes are read.
    void showSendTextMenu(const QPoint &at);

    Controls m_controls {};
    SendMode m_sendMode = SendMode::EachEdit;
    bool m_readEscapes = false;
    qint32 m_listening = 0; // the port the window listens on, as last shown
    // Where RemotePort came from last: an arrival sets it to its sender's.
    bool m_remotePortFromArrival = false;
    // A sign that the destination did not take the last sends (an ICMP
    // answer): on which box, about which address and port. A send that
    // goes out ends it once UnreachableQuietMs pass without another such
    // answer; so does an arrival from there.
    struct Unreachable {
        QLineEdit *box = nullptr;
        NetAddress destination;
        QString report;
        int answers = 0; // counted, so that the quiet time sees a new one
    } m_unreachable;
    int m_answersAtSend = 0;
    ProgramTimer m_unreachableQuiet;
    QHash<const QLineEdit *, QString> m_flags; // the boxes that show a failure of their own, and its report
    AnswerTally m_tally;                       // what Send Text sent to the destination, and what came back
    QElapsedTimer m_clock;                     // for the round trips
    ProgramTimer m_countsShown;                // the counts shown anew, after a flood of answers too
    bool m_lookupShown = false;                // the mark in To Ip
    QSize m_openingSize;
    QRect m_openingReturnArea, m_openingStatusLine;
    int m_openingSendTextWidth = 0, m_openingToIpWidth = 0;
};
