#include "peerwindow.h"

#include "datagramendpoint.h"
#include "escapes.h"
#include "framepacer.h"
#include "porttext.h"
#include "returnarea.h"
#include "warningsign.h"

#include <optional>

#include <QAbstractButton>
#include <QActionGroup>
#include <QMenu>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QHostAddress>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QStyle>

#include <algorithm>

static_assert(PeerWindow::SendTextLength == DatagramEndpoint::LargestDatagram + 1);

namespace {

constexpr double TwipsPerPixel = 15.0;

// The room a control needs to show its caption or text whole.
QSize roomForText(const QWidget *control)
{
    const QFontMetrics metrics = control->fontMetrics();
    if (auto *box = qobject_cast<const QLineEdit *>(control)) {
        // The box's own size hint is 17 'x' wide plus frame and margins.
        const int frameAndMargins = box->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
        return {metrics.horizontalAdvance(box->text()) + frameAndMargins + 1, box->sizeHint().height()};
    }
    if (auto *label = qobject_cast<const QLabel *>(control))
        return metrics.size(0, label->text());
    if (auto *label = qobject_cast<const WrappingLabel *>(control))
        return metrics.size(0, label->text());
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->sizeHint();
    return control->minimumSizeHint();
}

// Assistive tools see the two windows as windows (frames), not as the
// generic panes that plain widgets are.
QAccessibleInterface *accessiblePeerWindow(const QString &, QObject *object)
{
    auto *window = qobject_cast<PeerWindow *>(object);
    return window && window->isWindow() ? new QAccessibleWidget(window, QAccessible::Window) : nullptr;
}

void installAccessiblePeerWindow()
{
    QAccessible::installFactory(accessiblePeerWindow);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installAccessiblePeerWindow)

PeerWindow::PeerWindow(const QString &caption, QWidget *parent)
    : QWidget(parent)
{
    new FramePacer(this);
    setWindowTitle(caption);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_AlwaysShowToolTips); // also while the other window is active
    auto *close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

namespace {
PeerWindow::SendMode startingSendMode = PeerWindow::SendMode::EachEdit;
} // namespace

void PeerWindow::setStartingSendMode(SendMode mode)
{
    startingSendMode = mode;
}

void PeerWindow::setUpControls(const Controls &controls)
{
    m_controls = controls;
    m_sendMode = startingSendMode;
    // Each box holds what its content can be, so that a paste of megabytes
    // neither fills the memory nor slows every key; a longer paste keeps its
    // start. Send Text holds one character more than a datagram carries, so
    // that a text cut there fails to go out and says so.
    controls.sendText->setMaxLength(SendTextLength);
    controls.toIp->setMaxLength(ToIpLength);
    controls.listenPort->setMaxLength(ListenLength);
    controls.toPort->setMaxLength(PortLength);
    controls.sendCaption->setBuddy(controls.sendText);
    controls.listenCaption->setBuddy(controls.listenPort);
    controls.toPortCaption->setBuddy(controls.toPort);
    controls.toIpCaption->setBuddy(controls.toIp);

    connect(controls.listenPort, &QLineEdit::returnPressed, controls.startListen, &QAbstractButton::click);
    // Enter sends the line, again where each edit sent it already.
    connect(controls.sendText, &QLineEdit::returnPressed, this, &PeerWindow::sendEdit);
    controls.sendText->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(controls.sendText, &QWidget::customContextMenuRequested, this, &PeerWindow::showSendTextMenu);
    connect(controls.listenPort, &QLineEdit::textChanged, this, &PeerWindow::showWhetherListening);
    controls.listenPort->installEventFilter(this);
    // An edit of a box ends what it showed of a failure: a failure of the
    // new text shows anew, from the send that the edit makes. (This runs
    // before that send.)
    for (QLineEdit *box : {controls.sendText, controls.toPort, controls.toIp}) {
        connect(box, &QLineEdit::textChanged, this, [this, box] {
            unflag(box);
            if (box == m_unreachable.box)
                endUnreachable();
        });
    }
    // A new destination: nothing sent there yet, and no name looked up.
    for (QLineEdit *box : {controls.toPort, controls.toIp}) {
        connect(box, &QLineEdit::textChanged, this, [this] {
            m_tally.reset();
            showLookup(false);
            describe(m_controls.sendText);
        });
    }
    // Sends that waited for To Ip's name count once they go out, where To
    // Ip and To Port still name where they went; and the name answered, so
    // what To Ip showed of its failures is over, whichever edit sent them.
    connect(controls.endpoint, &DatagramEndpoint::WaitingSendsWentOut, this,
            [this](const QString &host, quint16 port, const QList<QByteArray> &bytes) {
                if (host != m_controls.toIp->text())
                    return;
                unflag(m_controls.toIp);
                if (port != m_controls.endpoint->RemotePort())
                    return;
                for (const QByteArray &sent : bytes)
                    m_tally.sent(QString::fromUtf8(sent), m_clock.nsecsElapsed());
                if (!m_countsShown.isActive())
                    m_countsShown.start();
            });
    connect(controls.endpoint, &DatagramEndpoint::HostLookedUp, this, [this] {
        if (!m_controls.endpoint->isLookingUp())
            showLookup(false);
    });
    m_clock.start();
    m_countsShown.setSingleShot(true);
    m_countsShown.setInterval(CountsShownMs);
    connect(&m_countsShown, &ProgramTimer::timeout, this, [this] { describe(m_controls.sendText); });
    controls.startListen->setToolTip(tr("Listens on the port in Listen Port: a press binds it again, also the port "
                                        "listened on now (Enter in Listen Port does the same)"));
    controls.startListen->setAccessibleDescription(controls.startListen->toolTip());
    for (QLineEdit *box : {controls.sendText, controls.toPort, controls.toIp})
        describe(box);
    // The Return area is not in the Tab order; a key takes the focus there.
    auto *toReturnArea = new QShortcut(ReturnArea::focusKey(), this);
    connect(toReturnArea, &QShortcut::activated, this, [area = controls.returnArea] { area->setFocus(Qt::ShortcutFocusReason); });
    connect(controls.endpoint, &DatagramEndpoint::Error, this, &PeerWindow::showFailure);
    connect(controls.endpoint, &DatagramEndpoint::DataArrival, this, &PeerWindow::arrived);
    m_unreachableQuiet.setSingleShot(true);
    m_unreachableQuiet.setInterval(UnreachableQuietMs);
    connect(&m_unreachableQuiet, &ProgramTimer::timeout, this, [this] {
        if (m_unreachable.box && m_unreachable.answers == m_answersAtSend)
            endUnreachable();
    });
    showWhetherListening();
}

void PeerWindow::placeInTwips(int clientWidth, int clientHeight, std::initializer_list<TwipsPlacement> controls)
{
    double scale = 1.0;
    for (const TwipsPlacement &place : controls) {
        place.control->setObjectName(QString::fromLatin1(place.name));
        const QSize room = roomForText(place.control);
        scale = std::max({scale, room.width() * TwipsPerPixel / place.width, room.height() * TwipsPerPixel / place.height});
    }
    const auto pixels = [scale](int twips) { return qRound(twips / TwipsPerPixel * scale); };
    for (const TwipsPlacement &place : controls) {
        const QRect geometry(pixels(place.left), pixels(place.top), pixels(place.width), pixels(place.height));
        if (place.control == m_controls.returnArea || place.control == m_controls.statusLine) {
            place.control->setGeometry(geometry); // these grow with the window
        } else {
            // Fixed sizes also spare the window a layout request at every text change.
            place.control->move(geometry.topLeft());
            place.control->setFixedSize(geometry.size());
        }
    }
    m_openingSize = QSize(pixels(clientWidth), pixels(clientHeight));
    m_openingReturnArea = m_controls.returnArea->geometry();
    m_openingSendTextWidth = m_controls.sendText->width();
    m_openingToIpWidth = m_controls.toIp->width();
    if (m_controls.statusLine)
        m_openingStatusLine = m_controls.statusLine->geometry();
    setMinimumSize(m_openingSize);
    resize(m_openingSize);
}

bool PeerWindow::placeApart(QWidget *first, QWidget *second)
{
    const QScreen *screen = first->screen();
    if (!screen)
        return true;
    const QRect room = screen->availableGeometry();
    // The window manager's frames are not known before the windows show:
    // room for a border and a title bar, and a gap between the two.
    const QMargins frame(8, 32, 8, 8);
    const int gap = 16;
    const QSize a = first->size().grownBy(frame);
    const QSize b = second->size().grownBy(frame);
    const int top = room.top() + std::max(0, (room.height() - std::max(a.height(), b.height())) / 2);
    const int together = a.width() + gap + b.width();
    if (together <= room.width()) {
        const int left = room.left() + (room.width() - together) / 2;
        first->move(left, top);
        second->move(left + a.width() + gap, top);
        return true;
    }
    first->move(room.left(), top);
    second->move(std::max(room.left(), room.right() + 1 - b.width()), top);
    return false;
}

void PeerWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_openingSize.isEmpty())
        return;
    // The Return area takes what the window grows by; the status line stays
    // below it, as wide as it; Send Text and To Ip, the last on their rows,
    // grow to the right; the other controls keep their places and sizes.
    const QSize growth = (size() - m_openingSize).expandedTo(QSize(0, 0));
    m_controls.sendText->setFixedWidth(m_openingSendTextWidth + growth.width());
    m_controls.toIp->setFixedWidth(m_openingToIpWidth + growth.width());
    m_controls.returnArea->setGeometry(m_openingReturnArea.adjusted(0, 0, growth.width(), growth.height()));
    if (m_controls.statusLine)
        m_controls.statusLine->setGeometry(m_openingStatusLine.translated(0, growth.height()).adjusted(0, 0, growth.width(), 0));
}

void PeerWindow::setFocusOrder(std::initializer_list<QWidget *> order)
{
    QWidget *previous = nullptr;
    for (QWidget *control : order) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
    (*order.begin())->setFocus();
}

qint32 PeerWindow::listenedPort() const
{
    return m_controls.endpoint->isReceiving() ? m_controls.endpoint->LocalPort() : 0;
}

QString PeerWindow::captionOf(const QLineEdit *box) const
{
    for (const QLabel *caption :
         {m_controls.sendCaption, m_controls.listenCaption, m_controls.toPortCaption, m_controls.toIpCaption}) {
        if (caption->buddy() == box)
            return caption->text();
    }
    return box->objectName();
}

qint32 PeerWindow::portIn(const QLineEdit *box, int lowest) const
{
    return portInRange(box->text(), lowest, captionOf(box));
}

void PeerWindow::takeToPort()
{
    m_controls.endpoint->setRemotePort(portIn(m_controls.toPort, 1));
    m_remotePortFromArrival = false;
}

ListenAddress PeerWindow::typedListenAddress() const
{
    return ListenAddress::fromText(m_controls.listenPort->text(), captionOf(m_controls.listenPort));
}

void PeerWindow::listenOnTypedPort()
{
    DatagramEndpoint &endpoint = *m_controls.endpoint;
    const quint16 port = typedListenAddress().port;
    if (port != 0 && port == endpoint.LocalPort()) {
        endpoint.Close();
        endpoint.Bind(m_controls.listenPort->text());
    } else {
        endpoint.Rebind(m_controls.listenPort->text());
    }
}

void PeerWindow::showBoundPort()
{
    const ListenAddress bound = m_controls.endpoint->listening();
    std::optional<EndpointError> notAnAddress;
    const ListenAddress typed = ListenAddress::fromText(m_controls.listenPort->text(), notAnAddress);
    if (notAnAddress || typed != bound)
        m_controls.listenPort->setText(bound.text());
}

void PeerWindow::showWhetherListening()
{
    // The Listen Port box shows its number in bold while the window listens
    // on that number; its tooltip, and what assistive tools read, say where
    // the window listens.
    QLineEdit *box = m_controls.listenPort;
    m_listening = listenedPort();
    const ListenAddress where = m_controls.endpoint->listening();
    std::optional<EndpointError> notAnAddress;
    const ListenAddress typed = ListenAddress::fromText(box->text(), notAnAddress);
    const bool showsListened = m_listening != 0 && !notAnAddress && typed == where;
    if (box->font().bold() != showsListened) {
        QFont font = box->font();
        font.setBold(showsListened);
        box->setFont(font);
    }
    QString listened = where.description();
    if (where.isGroup())
        listened += tr(", joined on %1").arg(m_controls.endpoint->joinedInterfaces().join(QLatin1String(", ")));
    // What the box takes, where Start Listen would take it.
    const QString takes = u'\n'
        + tr("Takes a port (3001), an address of this computer and a port (192.0.2.10:3001, [2001:db8::10]:3001), or a "
             "multicast group and a port (239.255.255.250:1900, [ff02::fb%eth0]:5353)");
    QString state;
    if (showsListened)
        state = tr("Listening on %1").arg(listened);
    else if (m_listening != 0)
        state = tr("Listening on %1; Start Listen listens on the port typed here").arg(listened) + takes;
    else
        state = tr("Not listening; Start Listen listens on the port typed here") + takes;
    if (m_listening != 0 && where.isEveryAddress())
        state += reachableAt();
    WarningSign::describe(box, state);
}

QString PeerWindow::reachableAt() const
{
    // What the other computer types in To Ip, one interface a line.
    const QList<std::pair<QString, QStringList>> interfaces = DatagramEndpoint::localAddresses();
    if (interfaces.isEmpty())
        return tr("\nThis computer has no network address now.");
    QString text = tr("\nAt these addresses of this computer:");
    QString linkLocal;
    for (const auto &[name, addresses] : interfaces) {
        text += u'\n' + name + QLatin1String(": ") + addresses.join(QLatin1String(", "));
        if (linkLocal.isEmpty() && addresses.join(QString()).contains(u'%'))
            linkLocal = name;
    }
    if (!linkLocal.isEmpty())
        text += tr("\nIn an fe80:: address, %%1 names this computer's interface: the other computer writes its own "
                   "interface there, or leaves it out.")
                    .arg(linkLocal);
    return text;
}

bool PeerWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The addresses as they are when the tooltip opens: a cable plugged in
    // since Start Listen shows.
    if (watched == m_controls.listenPort && event->type() == QEvent::ToolTip)
        showWhetherListening();
    return QWidget::eventFilter(watched, event);
}

void PeerWindow::reportError(const QString &report, qint32 listened)
{
    QString text = report;
    if (listened != 0 && listenedPort() == 0)
        text += tr("\n\nThis window no longer listens: port %1 was released before the failure.").arg(listened);
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open(); // modal over its window; the program goes on
}

void PeerWindow::showFailure(const EndpointFailure &failure)
{
    using Concerns = EndpointFailure::Concerns;
    if (failure.concerns == Concerns::Receiving) {
        // Receiving failed for good: reported once, as a failed Start Listen is.
        const qint32 listened = m_listening;
        showWhetherListening();
        reportError(
            failure.report() + tr("\n\nThis window no longer listens on port %1: Start Listen listens again.").arg(listened), 0);
        return;
    }
    if (failure.concerns == Concerns::Answer) {
        showAnswerFailure(failure);
        return;
    }
    QLineEdit *box = boxAbout(failure);
    if (!box)
        return;
    if (failure.kind == EndpointFailure::Kind::Unreachable) {
        destinationUnreachable(box, failure);
        return;
    }
    QString report = failure.report();
    if (box == m_controls.sendText && m_controls.sendText->text().size() >= SendTextLength)
        report += tr("; Send Text holds at most %1 characters, and cuts a longer paste there").arg(SendTextLength);
    flag(box, report);
}

QLineEdit *PeerWindow::boxAbout(const EndpointFailure &failure) const
{
    // The box whose text names what failed. A send refused at once is
    // about the boxes as they stand; a later failure only where the box
    // still holds what the send took from it.
    const bool now = failure.kind == EndpointFailure::Kind::Send;
    const bool sameHost = now || m_controls.toIp->text() == failure.host;
    switch (failure.concerns) {
    case EndpointFailure::Concerns::Destination:
        return sameHost ? m_controls.toIp : nullptr;
    case EndpointFailure::Concerns::Port: {
        // To Port names the port it converts to; one that converts to none
        // leaves the text going to RemotePort as it is.
        std::optional<EndpointError> notAPort;
        qint32 port = portInRange(m_controls.toPort->text(), 1, captionOf(m_controls.toPort), notAPort);
        if (notAPort)
            port = m_controls.endpoint->RemotePort();
        return sameHost && (now || port == failure.port) ? m_controls.toPort : nullptr;
    }
    case EndpointFailure::Concerns::Text:
        return now || m_controls.sendText->text().toUtf8() == failure.text ? m_controls.sendText : nullptr;
    case EndpointFailure::Concerns::Receiving:
    case EndpointFailure::Concerns::Answer:
        break;
    }
    return nullptr;
}

void PeerWindow::destinationUnreachable(QLineEdit *box, const EndpointFailure &failure)
{
    // The system's answer in the program's words, without its number: the
    // words say what the number would. It shows beside what the box already
    // shows of its own failure (a To Port that is no port, whose text went
    // to the port that nobody listens on).
    if (m_unreachable.box && m_unreachable.box != box)
        endUnreachable();
    m_unreachable.box = box;
    m_unreachable.destination = failure.address;
    m_unreachable.report = failure.error.description();
    ++m_unreachable.answers;
    describe(box);
    showSign(box);
}

void PeerWindow::endUnreachable()
{
    QLineEdit *box = m_unreachable.box;
    m_unreachable.box = nullptr;
    if (!box)
        return;
    describe(box);
    showSign(box);
}

void PeerWindow::arrived()
{
    m_remotePortFromArrival = true;
    // Someone there sends: the sign that nobody listens there is over.
    if (m_unreachable.box && m_controls.endpoint->senderAddress() == m_unreachable.destination)
        endUnreachable();
}

void PeerWindow::showArrival(QByteArrayView arrived, qint32 bytesTotal)
{
    const QString received = QString::fromUtf8(arrived);
    // From the destination: the answer to a text sent there, whose round
    // trip the Return area tells. The counts show a moment later, so that a
    // flood of answers does not rewrite them at each one.
    const NetAddress sender = m_controls.endpoint->senderAddress();
    // A destination of many (a broadcast or multicast address) is answered
    // by whoever answers it, and the counts name who did.
    const DatagramEndpoint &endpoint = *m_controls.endpoint;
    const bool shared = sender != endpoint.lastDestination() && endpoint.lastDestinationIsShared();
    std::optional<qint64> roundTrip;
    if (sender == endpoint.lastDestination() || shared) {
        const std::optional<AnswerTally::Answer> answer
            = m_tally.arrived(received, m_clock.nsecsElapsed(), shared ? sender.text() : QString());
        if (answer) {
            roundTrip = answer->roundTripNs;
            if (!m_countsShown.isActive())
                m_countsShown.start();
        }
    }
    m_controls.returnArea->setArrival(received, arrived, sender, bytesTotal, roundTrip, m_controls.endpoint->arrivalGroup());
}

QString PeerWindow::ownDescription(const QLineEdit *box) const
{
    // What the box is for, what it takes and its key; and its status.
    if (box == m_controls.sendText) {
        QString text = m_sendMode == SendMode::EachEdit
            ? tr("Every edit sends the whole line as one datagram to To Ip and To Port; Enter sends it again (Send each "
                 "edit, in the context menu)")
            : tr("Enter sends the whole line as one datagram to To Ip and To Port; edits send nothing, so that a command "
                 "is composed first (Send on Enter, in the context menu)");
        if (m_readEscapes)
            text += u'\n' + tr("Escapes are read: \\r \\n \\t \\0 \\\\ and \\xHH go out as those bytes");
        if (QHostAddress(m_controls.toIp->text().trimmed()).isMulticast())
            text += u'\n'
                + tr("To Ip is a multicast group: a send reaches the hosts that joined it on this computer's network, one "
                     "hop away, and this computer's own listeners to it");
        if (m_tally.sentCount() > 0) {
            const DatagramEndpoint &endpoint = *m_controls.endpoint;
            const QString destination = endpoint.isLookingUp() || !endpoint.lastDestination().isValid()
                ? tr("%1 port %2").arg(m_controls.toIp->text()).arg(endpoint.RemotePort())
                : endpoint.lastDestination().destinationText();
            text += u'\n' + m_tally.summary(destination);
        }
        return text;
    }
    if (box == m_controls.toIp) {
        if (m_lookupShown)
            return tr("Looking up %1\u2026").arg(m_controls.toIp->text());
        return tr("The address to send to: IPv4, IPv6 (fe80::1%eth0, [::1]), a broadcast address or a host name");
    }
    if (box == m_controls.toPort)
        return tr("The port to send to, 1 to 65535");
    return {};
}

void PeerWindow::describe(QLineEdit *box)
{
    // A failure's reports while its sign shows, the older first; else what
    // the box is for and its status.
    QStringList reports;
    if (m_flags.contains(box))
        reports << m_flags.value(box);
    if (box == m_unreachable.box)
        reports << m_unreachable.report;
    WarningSign::describe(box, reports.isEmpty() ? ownDescription(box) : reports.join(u'\n') + u'\n' + ownDescription(box));
}

void PeerWindow::showLookup(bool shown)
{
    // A quiet mark in To Ip while its name is looked up: no warning, only
    // that an answer is awaited.
    QLineEdit *box = m_controls.toIp;
    if (shown == m_lookupShown)
        return;
    m_lookupShown = shown;
    WarningSign::showTrailing(box, "lookupMark", QStyle::SP_BrowserReload, shown);
    describe(box);
    describe(m_controls.sendText); // where the texts went
}

void PeerWindow::flag(QLineEdit *box, const QString &report)
{
    // A sign for a glance, the report in its tooltip and in what assistive
    // tools read.
    m_flags.insert(box, report);
    describe(box);
    showSign(box);
}

void PeerWindow::showSign(QLineEdit *box)
{
    WarningSign::showInBox(box, m_flags.contains(box) || box == m_unreachable.box);
}

void PeerWindow::unflag(QLineEdit *box)
{
    if (!m_flags.remove(box))
        return;
    describe(box);
    showSign(box);
}

void PeerWindow::sendTextChanged()
{
    if (m_sendMode == SendMode::EachEdit)
        sendEdit();
}

void PeerWindow::showSendTextMenu(const QPoint &at)
{
    QMenu *menu = m_controls.sendText->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    auto *modes = new QActionGroup(menu);
    QAction *eachEdit = menu->addAction(tr("Send each edit"));
    QAction *onEnter = menu->addAction(tr("Send on Enter"));
    for (QAction *mode : {eachEdit, onEnter}) {
        mode->setCheckable(true);
        modes->addAction(mode);
    }
    (m_sendMode == SendMode::EachEdit ? eachEdit : onEnter)->setChecked(true);
    connect(eachEdit, &QAction::triggered, this, [this] {
        m_sendMode = SendMode::EachEdit;
        describe(m_controls.sendText);
    });
    connect(onEnter, &QAction::triggered, this, [this] {
        m_sendMode = SendMode::OnEnter;
        describe(m_controls.sendText);
    });
    menu->addSeparator();
    QAction *escapes = menu->addAction(tr("Read escapes (\\r \\n \\t \\0 \\\\ \\xHH)"));
    escapes->setCheckable(true);
    escapes->setChecked(m_readEscapes);
    connect(escapes, &QAction::toggled, this, [this](bool on) {
        m_readEscapes = on;
        unflag(m_controls.sendText); // a bad escape of the other mode is no longer one
        describe(m_controls.sendText);
    });
    menu->popup(m_controls.sendText->mapToGlobal(at));
}

void PeerWindow::sendEdit()
{
    DatagramEndpoint &endpoint = *m_controls.endpoint;
    endpoint.setRemoteHost(m_controls.toIp->text());
    bool portTaken = true;
    try {
        takeToPort();
    } catch (const EndpointError &error) {
        // The text still goes out, to RemotePort as it is: say where, and why.
        portTaken = false;
        QString report = error.report();
        if (endpoint.RemotePort() != 0 && m_remotePortFromArrival)
            report += tr("; sent to port %1, the port the last arrival came from").arg(endpoint.RemotePort());
        else if (endpoint.RemotePort() != 0)
            report += tr("; sent to port %1, the last port that To Port gave").arg(endpoint.RemotePort());
        flag(m_controls.toPort, report);
    }
    try {
        const QString &typed = m_controls.sendText->text();
        if (m_readEscapes) {
            const ReadEscapes read = ReadEscapes::from(typed);
            if (!read.bytes) {
                flag(m_controls.sendText,
                     EndpointError(EndpointError::BadEscape, tr("Bad escape: %1; nothing was sent").arg(read.fault)).report());
                return;
            }
            endpoint.SendBytes(*read.bytes);
            if (endpoint.lastSendWentOut()) // a send that waits counts once it goes
                m_tally.sent(QString::fromUtf8(*read.bytes), m_clock.nsecsElapsed());
        } else {
            endpoint.SendData(typed);
            if (endpoint.lastSendWentOut())
                m_tally.sent(typed, m_clock.nsecsElapsed());
        }
        showLookup(endpoint.isLookingUp());
        describe(m_controls.sendText);
        if (endpoint.lastSendWentOut()) {
            // It went out: what the boxes showed of failures is over; that
            // nobody takes what goes there, once no answer says so again.
            unflag(m_controls.sendText);
            unflag(m_controls.toIp);
            if (portTaken)
                unflag(m_controls.toPort);
            if (m_unreachable.box) {
                m_answersAtSend = m_unreachable.answers;
                m_unreachableQuiet.start();
            }
        }
    } catch (const EndpointError &error) {
        const EndpointFailure failure = endpoint.failureOf(error);
        if (failure.concerns != EndpointFailure::Concerns::Port || portTaken) // else To Port shows why already
            showFailure(failure);
    }
}
