#include "peerwindow.h"

#include "datagramendpoint.h"
#include "porttext.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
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
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->sizeHint();
    return control->minimumSizeHint();
}

} // namespace

void placeInTwips(QWidget *window, int clientWidth, int clientHeight,
                  std::initializer_list<TwipsPlacement> controls)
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
        // Fixed sizes also spare the window a layout request at every text change.
        place.control->move(pixels(place.left), pixels(place.top));
        place.control->setFixedSize(pixels(place.width), pixels(place.height));
    }
    window->setFixedSize(pixels(clientWidth), pixels(clientHeight));
}

namespace {

// Assistive tools see the two windows as windows (frames), not as the
// generic panes that plain widgets are.
QAccessibleInterface *peerWindowAccessible(const QString &className, QObject *object)
{
    if (className != QLatin1String("Form1") && className != QLatin1String("Form2"))
        return nullptr;
    auto *window = qobject_cast<QWidget *>(object);
    return window && window->isWindow() ? new QAccessibleWidget(window, QAccessible::Window) : nullptr;
}

} // namespace

void setUpPeerWindow(QWidget *window, const QString &caption, const PeerControls &controls,
                     std::initializer_list<QWidget *> tabOrder)
{
    static const bool accessibleAsWindows = (QAccessible::installFactory(peerWindowAccessible), true);
    Q_UNUSED(accessibleAsWindows);
    window->setWindowTitle(caption);
    window->setAttribute(Qt::WA_DeleteOnClose);
    for (QLineEdit *box : {&controls.sendText, &controls.listenPort, &controls.toPort, &controls.toIp})
        box->setMaxLength(std::numeric_limits<int>::max());
    setUpTextLabel(controls.returnArea);
    controls.sendCaption.setBuddy(&controls.sendText);
    controls.listenCaption.setBuddy(&controls.listenPort);
    controls.toPortCaption.setBuddy(&controls.toPort);
    controls.toIpCaption.setBuddy(&controls.toIp);

    QWidget *previous = nullptr;
    for (QWidget *control : tabOrder) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
    (*tabOrder.begin())->setFocus();

    new FramePacer(window);
    auto *close = new QShortcut(QKeySequence::Close, window);
    QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
}

void setUpTextLabel(QLabel &label)
{
    label.setTextFormat(Qt::PlainText);
    label.setWordWrap(true);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label.setTextInteractionFlags(Qt::TextSelectableByMouse);
}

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
    // A slow paint (a long text to lay out) waits longer for the next one,
    // so that painting never takes more than about a quarter of the time.
    m_interval = std::max<qint64>(frameMs(), 3 * took.elapsed());
    m_sincePaint.start();
}

void reportError(QWidget *window, const EndpointError &error)
{
    auto *box = new QMessageBox(QMessageBox::Critical, window->windowTitle(),
                                QStringLiteral("Error %1: %2").arg(error.number()).arg(error.description()),
                                QMessageBox::Ok, window);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open(); // modal over its window; the program goes on
}

void sendEdit(DatagramEndpoint &endpoint, const QLineEdit &toIp, const QLineEdit &toPort,
              const QLineEdit &sendText)
{
    skipOnError([&] { endpoint.setRemoteHost(toIp.text()); });
    skipOnError([&] { endpoint.setRemotePort(portFromText(toPort.text())); });
    skipOnError([&] { endpoint.SendData(sendText.text()); });
}
