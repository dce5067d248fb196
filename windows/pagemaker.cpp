#include "pagemaker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex instanceMutex;
std::weak_ptr<PageMaker> instance;
std::function<void(const QString &)> beforeLayout;

} // namespace

struct PageMaker::Client::Job {
    QObject *receiver = nullptr;
    // Under the maker's mutex:
    std::optional<Request> asked;
    std::optional<Page> made;
    QImage spare; // given back, or of a page made and not taken
    // What tell the receiver of its pages: made by the label's thread when
    // it asks, so that all of an event's memory is that thread's own; one
    // for a page being made and one for the page asked for.
    std::vector<QEvent *> ready;
    bool running = false;
    bool gone = false;
    Clock::time_point began; // the last page
    Clock::time_point due() const
    {
        return asked->newText ? began + std::chrono::milliseconds(PageMaker::MinIntervalMs) : Clock::time_point();
    }
    // The thread's own, between pages of the label:
    TextPage page;
    QFont font;                     // of the thread's own, that `page` was laid out in
    std::optional<quint64> laidOut; // the layout generation `page` holds
    LabelPageOutcome outcome;
    double layoutMs = 0;
};

struct PageMaker::Private {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Client::Job>> jobs;
    bool stopping = false;
    std::thread thread;

    void run();
    static Page make(Client::Job &job, const Request &request, QImage spare);
};

QEvent::Type PageMaker::readyEvent()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void PageMaker::setBeforeLayout(std::function<void(const QString &)> hook)
{
    const std::lock_guard lock(instanceMutex);
    beforeLayout = std::move(hook);
}

PageMaker::PageMaker()
    : d(std::make_unique<Private>())
{
    d->thread = std::thread([this] { d->run(); });
}

PageMaker::~PageMaker()
{
    {
        const std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

void PageMaker::Private::run()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        // The label whose turn has come first, among those that asked.
        const Clock::time_point now = Clock::now();
        std::shared_ptr<Client::Job> next;
        std::optional<Clock::time_point> soonest;
        for (const auto &job : jobs) {
            if (!job->asked || job->running)
                continue;
            const Clock::time_point due = job->due();
            if (due <= now) {
                if (!next || due < next->due())
                    next = job;
            } else if (!soonest || due < *soonest) {
                soonest = due;
            }
        }
        if (!next) {
            if (soonest)
                wake.wait_until(lock, *soonest);
            else
                wake.wait(lock);
            continue;
        }
        const Request request = std::move(*next->asked);
        next->asked.reset();
        QImage spare = std::exchange(next->spare, QImage());
        next->running = true;
        next->began = now;
        lock.unlock();
        Page page = make(*next, request, std::move(spare));
        lock.lock();
        next->running = false;
        if (!next->gone) {
            if (next->made && next->spare.isNull())
                next->spare = std::move(next->made->image);
            next->made = std::move(page);
            if (!next->ready.empty()) {
                QCoreApplication::postEvent(next->receiver, next->ready.back());
                next->ready.pop_back();
            }
        }
    }
}

PageMaker::Page PageMaker::Private::make(Client::Job &job, const Request &request, QImage spare)
{
    Page page;
    page.layoutGeneration = request.layoutGeneration;
    page.look = request.look;
    page.background = request.background;
    if (job.laidOut != request.layoutGeneration) {
        std::function<void(const QString &)> hook;
        {
            const std::lock_guard lock(instanceMutex);
            hook = beforeLayout;
        }
        if (hook)
            hook(request.input.text);
        QElapsedTimer took;
        took.start();
        LabelPageInput input = request.input;
        // A font of this thread's own, not one shared with the label's.
        input.font = QFont(QString());
        input.font.fromString(request.fontDescription);
        job.font = input.font;
        job.outcome = layOutLabelPage(job.page, input);
        job.laidOut = request.layoutGeneration;
        job.layoutMs = took.nsecsElapsed() / 1e6;
        page.layoutMs = job.layoutMs;
    }
    page.outcome = job.outcome;
    // As large as what the lines paint, not the label: a few words in a
    // large label are a small image to fill and to copy.
    const int width = request.input.width;
    const QSize painted = paintedLabelPageSize(job.page, job.font, width, request.input.height);
    const QSize pixels(std::max(1, qRound(painted.width() * request.pixelRatio)),
                       std::max(1, qRound(painted.height() * request.pixelRatio)));
    // Opaque: painted with a copy. The spare only where no one else holds
    // it (the label gave it back under the mutex, so its last paint with it
    // is done).
    if (spare.size() == pixels && spare.format() == QImage::Format_RGB32 && spare.isDetached())
        page.image = std::move(spare);
    else
        page.image = QImage(pixels, QImage::Format_RGB32);
    page.image.setDevicePixelRatio(request.pixelRatio);
    page.image.fill(request.background);
    QPainter painter(&page.image);
    paintLabelPage(painter, job.page, request.look, width);
    painter.end();
    page.lines = job.page.shownLines();
    return page;
}

PageMaker::Client::Client(QObject *receiver)
    : m_job(std::make_shared<Job>())
{
    m_job->receiver = receiver;
    {
        const std::lock_guard lock(instanceMutex);
        m_maker = instance.lock();
        if (!m_maker) {
            m_maker = std::make_shared<PageMaker>();
            instance = m_maker;
        }
    }
    const std::lock_guard lock(m_maker->d->mutex);
    m_maker->d->jobs.push_back(m_job);
}

PageMaker::Client::~Client()
{
    {
        const std::lock_guard lock(m_maker->d->mutex);
        m_job->gone = true;
        qDeleteAll(std::exchange(m_job->ready, {}));
        auto &jobs = m_maker->d->jobs;
        jobs.erase(std::remove(jobs.begin(), jobs.end(), m_job), jobs.end());
    }
    // The last client stops the thread, after a page it may be making.
    m_maker.reset();
}

void PageMaker::Client::ask(Request request)
{
    // The thread looks again only where this label's turn may have come
    // sooner: not at each arrival of a flood.
    bool sooner = false;
    {
        const std::lock_guard lock(m_maker->d->mutex);
        sooner = !m_job->running && (!m_job->asked || (m_job->asked->newText && !request.newText));
        if (m_job->asked)
            request.newText = request.newText && m_job->asked->newText;
        m_job->asked = std::move(request);
        while (m_job->ready.size() < 2)
            m_job->ready.push_back(new QEvent(readyEvent()));
    }
    if (sooner)
        m_maker->d->wake.notify_one();
}

void PageMaker::Client::giveBack(QImage image)
{
    QImage dropped; // any spare before it, freed outside the lock
    const std::lock_guard lock(m_maker->d->mutex);
    dropped = std::exchange(m_job->spare, std::move(image));
}

std::optional<PageMaker::Page> PageMaker::Client::take()
{
    const std::lock_guard lock(m_maker->d->mutex);
    std::optional<Page> page = std::move(m_job->made);
    m_job->made.reset();
    return page;
}
