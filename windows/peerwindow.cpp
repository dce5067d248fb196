#include "peerwindow.h"

#include "datagramendpoint.h"
#include "framepacer.h"
#include "porttext.h"
#include "returnarea.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QResizeEvent>
#include <QShortcut>

#include <algorithm>
#include <limits>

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
    auto *close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void PeerWindow::setUpControls(const Controls &controls)
{
    m_controls = controls;
    for (QLineEdit *box : {controls.sendText, controls.listenPort, controls.toPort, controls.toIp})
        box->setMaxLength(std::numeric_limits<int>::max());
    controls.sendCaption->setBuddy(controls.sendText);
    controls.listenCaption->setBuddy(controls.listenPort);
    controls.toPortCaption->setBuddy(controls.toPort);
    controls.toIpCaption->setBuddy(controls.toIp);
}

void PeerWindow::placeInTwips(int clientWidth, int clientHeight, std::initializer_list<TwipsPlacement> controls)
{
    double scale = 1.0;
    for (const TwipsPlacement &place : controls) {
        place.control->setObjectName(QString::fromLatin1(place.name));
        const QSize room = roomForText(place.control);
        scale = std::max({scale, room.width() * TwipsPerPixel / place.width,
                          room.height() * TwipsPerPixel / place.height});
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
    if (m_controls.statusLine)
        m_openingStatusLine = m_controls.statusLine->geometry();
    setMinimumSize(m_openingSize);
    resize(m_openingSize);
}

void PeerWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_openingSize.isEmpty())
        return;
    // The Return area takes what the window grows by; the status line stays
    // below it, as wide as it; the other controls keep their places.
    const QSize growth = (size() - m_openingSize).expandedTo(QSize(0, 0));
    m_controls.returnArea->setGeometry(m_openingReturnArea.adjusted(0, 0, growth.width(), growth.height()));
    if (m_controls.statusLine)
        m_controls.statusLine->setGeometry(m_openingStatusLine.translated(0, growth.height())
                                               .adjusted(0, 0, growth.width(), 0));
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

qint32 PeerWindow::listenPortOf(const DatagramEndpoint &endpoint)
{
    return endpoint.LocalPort();
}

void PeerWindow::showBoundPort(const DatagramEndpoint &endpoint)
{
    const qint32 bound = endpoint.LocalPort();
    qint32 typed = -1;
    skipOnError([&] { typed = portFromText(m_controls.listenPort->text()); });
    if (typed != bound)
        m_controls.listenPort->setText(QString::number(bound));
}

void PeerWindow::reportError(const EndpointError &error, qint32 listened, const DatagramEndpoint &endpoint)
{
    QString text = error.report();
    if (listened != 0 && endpoint.LocalPort() == 0)
        text += tr("\n\nThis window no longer listens: port %1 was released before the failure.").arg(listened);
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open(); // modal over its window; the program goes on
}

void PeerWindow::sendEdit(DatagramEndpoint &endpoint)
{
    skipOnError([&] { endpoint.setRemoteHost(m_controls.toIp->text()); });
    skipOnError([&] { endpoint.setRemotePort(portFromText(m_controls.toPort->text())); });
    skipOnError([&] { endpoint.SendData(m_controls.sendText->text()); });
}
