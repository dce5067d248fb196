// The endpoint's name lookups, each on a thread of its own, and the sends
// that wait for them: which name is asked when, the bound on what waits,
// and the release of the waiting sends in turns.

#include "endpointprivate.h"

#include "hostlookup.h"

#include <QHash>
#include <QHostAddress>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <system_error>

void DatagramEndpoint::Private::checkCounts() const
{
#ifdef UDP_PEERS_CHECK_COUNTS
    const auto check = [](bool holds, const char *what) {
        if (!holds)
            qFatal("DatagramEndpoint: %s", what);
    };
    QHash<const Host *, int> sends;
    qsizetype counted = 0;
    for (const std::deque<PendingSend> *queue : {&pending, &releasing}) {
        for (const PendingSend &send : *queue) {
            ++sends[send.host.get()];
            counted += cost(send);
        }
    }
    check(counted == waitingCost, "the waiting sends' cost is not what they cost");
    for (auto counts = sends.cbegin(); counts != sends.cend(); ++counts)
        check(counts.key()->waiting == counts.value(), "a name's count of waiting sends is wrong");
    const auto waitsFor = [&](const std::shared_ptr<Host> &name) { return !name || name->waiting == sends.value(name.get()); };
    check(waitsFor(host) && waitsFor(written), "the destination's count of waiting sends is wrong");
    for (const Lookup &lookup : lookingUp)
        check(waitsFor(lookup.host), "a looked-up name's count of waiting sends is wrong");
    for (const std::shared_ptr<Host> &name : lookupQueue)
        check(waitsFor(name), "a queued name's count of waiting sends is wrong");
#endif
}

void DatagramEndpoint::setRemoteHost(const QString &host)
{
    if (host.isEmpty()) {
        d->host.reset();
        return;
    }
    // The same text as last written: its address, or its lookup under way
    // or done, serves again.
    if (d->written && d->written->name == host) {
        d->host = d->written;
        return;
    }
    // An address copied from a URL comes in brackets.
    QStringView address = host;
    if (address.size() > 2 && address.front() == u'[' && address.back() == u']')
        address = address.mid(1, address.size() - 2);
    QHostAddress literal;
    if (literal.setAddress(address.toString())) {
        auto next = std::make_shared<Host>();
        next->name = host;
        next->addresses.push_back(NetAddress::fromHostAddress(literal));
        d->host = d->written = std::move(next);
        return;
    }
    lookUp(host);
}

void DatagramEndpoint::lookUp(QString name)
{
    // A name whose lookup is under way or waits for its turn is not asked again.
    for (const Private::Lookup &lookup : d->lookingUp) {
        if (lookup.host->name == name) {
            d->host = d->written = lookup.host;
            return;
        }
    }
    const auto queued = std::find_if(d->lookupQueue.begin(), d->lookupQueue.end(),
                                     [&](const std::shared_ptr<Host> &host) { return host->name == name; });
    if (queued != d->lookupQueue.end()) {
        d->host = d->written = *queued;
        startLookups(); // it goes first now
        return;
    }
    auto next = std::make_shared<Host>();
    next->name = name;
    d->host = d->written = next;
    const QByteArray ace = QUrl::toAce(name);
    if (ace.isEmpty()) {
        // Not a host name at all: no resolver is asked.
        next->state = Host::State::Failed;
        next->failure = QStringLiteral("Host not found: %1 (Invalid host name)").arg(EndpointError::quoted(name));
        return;
    }
    next->state = Host::State::Resolving;
    next->ace = ace.toStdString();
    // The deadline runs from now, whether or not a thread is free for it.
    next->deadlineMs = ProgramTime::nowMs() + LookupTimeoutMs;
    d->lookupQueue.push_back(std::move(next));
    startLookups();
    armLookupTimer();
}

void DatagramEndpoint::startLookups()
{
    // The destination's name first, as soon as a thread is free; the others
    // in turn while fewer than MaxLookupsInFlight are under way. A name that
    // nothing wants any more (neither a send nor the destination) is dropped.
    while (!d->lookupQueue.empty() && d->lookupThreads() < MaxLookupThreads) {
        auto next = std::find(d->lookupQueue.begin(), d->lookupQueue.end(), d->written);
        if (next == d->lookupQueue.end()) {
            if (!d->wants(*d->lookupQueue.front())) {
                d->lookupQueue.pop_front();
                continue;
            }
            if (d->lookingUp.size() >= MaxLookupsInFlight)
                return;
            next = d->lookupQueue.begin();
        }
        const std::shared_ptr<Host> host = std::move(*next);
        d->lookupQueue.erase(next);
        startLookup(host);
    }
}

void DatagramEndpoint::startLookup(const std::shared_ptr<Host> &host)
{
    // The thread gets the name and the lookup's number; its answer is posted
    // only while the endpoint lives (its destructor sets `gone` under the
    // same lock). A resolver that does not answer holds neither the endpoint
    // nor the end of the program.
    const quint64 id = ++d->nextLookup;
    {
        const std::lock_guard lock(d->lookups->mutex);
        ++d->lookups->threads;
    }
    try {
        startHostLookup(host->ace, [channel = d->lookups, endpoint = this, id](HostLookupResult result) {
            const std::lock_guard lock(channel->mutex);
            --channel->threads;
            if (channel->gone)
                return;
            QMetaObject::invokeMethod(
                endpoint, [endpoint, id, result = std::move(result)] { endpoint->lookedUp(id, result); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        {
            const std::lock_guard lock(d->lookups->mutex);
            --d->lookups->threads;
        }
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (no thread to look it up: %2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(error.what()));
        QMetaObject::invokeMethod(
            this,
            [this, host] {
                emit HostLookedUp(host->name);
                sendWaiting(host);
            },
            Qt::QueuedConnection);
        return;
    }
    d->lookingUp.push_back({host, id, host->deadlineMs});
    armLookupTimer();
}

void DatagramEndpoint::lookedUp(quint64 lookup, const HostLookupResult &result)
{
    // A thread has returned, whether or not its lookup was given up on.
    const auto found = std::find_if(d->lookingUp.begin(), d->lookingUp.end(),
                                    [&](const Private::Lookup &entry) { return entry.id == lookup; });
    if (found == d->lookingUp.end()) {
        startLookups();
        return;
    }
    const std::shared_ptr<Host> host = found->host;
    d->lookingUp.erase(found);
    host->addresses = result.addresses;
    if (host->addresses.empty()) {
        host->state = Host::State::Failed;
        host->failure = QStringLiteral("Host not found: %1 (%2)")
                            .arg(EndpointError::quoted(host->name), QString::fromLocal8Bit(result.failure.c_str()));
    } else {
        host->state = Host::State::Resolved;
    }
    startLookups();
    armLookupTimer();
    emit HostLookedUp(host->name);
    sendWaiting(host);
}

void DatagramEndpoint::armLookupTimer()
{
    // At the first deadline of the lookups under way and of the names that
    // wait for a thread.
    std::optional<qint64> first;
    for (const Private::Lookup &lookup : d->lookingUp)
        first = std::min(first.value_or(lookup.deadlineMs), lookup.deadlineMs);
    for (const std::shared_ptr<Host> &host : d->lookupQueue)
        first = std::min(first.value_or(host->deadlineMs), host->deadlineMs);
    if (!first)
        d->lookupTimer.stop();
    else
        d->lookupTimer.start(int(std::max<qint64>(1, *first - ProgramTime::nowMs())));
}

void DatagramEndpoint::giveUpLookups()
{
    // Lookups past their deadline fail; their threads go on until the
    // resolver returns, and count until then. A name that waited for a
    // thread all that time fails too, and says why.
    std::vector<std::shared_ptr<Host>> failed;
    const qint64 now = ProgramTime::nowMs();
    for (auto lookup = d->lookingUp.begin(); lookup != d->lookingUp.end();) {
        if (lookup->deadlineMs > now) {
            ++lookup;
            continue;
        }
        lookup->host->failure = QStringLiteral("Host not found: %1 (no answer within %2 s)")
                                    .arg(EndpointError::quoted(lookup->host->name))
                                    .arg(LookupTimeoutMs / 1000);
        failed.push_back(std::move(lookup->host));
        lookup = d->lookingUp.erase(lookup);
    }
    const int held = d->lookupThreads();
    for (auto queued = d->lookupQueue.begin(); queued != d->lookupQueue.end();) {
        if ((*queued)->deadlineMs > now) {
            ++queued;
            continue;
        }
        (*queued)->failure = QStringLiteral("Host not found: %1 (no lookup thread free: %2 names that do not answer hold them)")
                                 .arg(EndpointError::quoted((*queued)->name))
                                 .arg(held);
        failed.push_back(std::move(*queued));
        queued = d->lookupQueue.erase(queued);
    }
    for (const std::shared_ptr<Host> &host : failed)
        host->state = Host::State::Failed;
    startLookups();
    armLookupTimer();
    for (const std::shared_ptr<Host> &host : failed) {
        emit HostLookedUp(host->name);
        sendWaiting(host);
    }
}

void DatagramEndpoint::sendWaiting(const std::shared_ptr<Host> &host)
{
    // The sends that waited for this name go now, in order, in turns of
    // their own; the others wait on.
    const auto waiting = std::stable_partition(d->pending.begin(), d->pending.end(),
                                               [&](const Private::PendingSend &send) { return send.host != host; });
    if (waiting == d->pending.end())
        return;
    // Both queues are in the order of the sends; merged, they stay so.
    std::deque<Private::PendingSend> merged;
    std::merge(std::make_move_iterator(d->releasing.begin()), std::make_move_iterator(d->releasing.end()),
               std::make_move_iterator(waiting), std::make_move_iterator(d->pending.end()), std::back_inserter(merged),
               [](const Private::PendingSend &a, const Private::PendingSend &b) { return a.order < b.order; });
    d->pending.erase(waiting, d->pending.end());
    d->releasing = std::move(merged);
    d->checkCounts();
    scheduleRelease();
}

void DatagramEndpoint::scheduleRelease()
{
    if (d->releaseScheduled)
        return;
    d->releaseScheduled = true;
    QMetaObject::invokeMethod(this, &DatagramEndpoint::releaseWaiting, Qt::QueuedConnection);
}

void DatagramEndpoint::releaseWaiting()
{
    // One turn's worth, within the budget of an arrival turn, so that the
    // window answers between turns however many sends waited.
    d->releaseScheduled = false;
    QElapsedTimer turn;
    turn.start();
    // What went out, told once the turn is done: a handler then may send
    // or close at will.
    QString wentTo;
    quint16 wentToPort = 0;
    QList<QByteArray> went;
    const auto tellWent = [&] {
        if (!went.isEmpty())
            emit WaitingSendsWentOut(wentTo, wentToPort, went);
        went.clear();
    };
    for (int sent = 0; sent < MaxArrivalsPerTurn && turn.elapsed() < TurnBudgetMs && !d->releasing.empty(); ++sent) {
        const Private::PendingSend send = std::move(d->releasing.front());
        d->releasing.pop_front();
        d->waitingCost -= Private::cost(send);
        --send.host->waiting;
        const bool resolved = send.host->state != Host::State::Failed;
        try {
            if (!resolved)
                throw EndpointError(EndpointError::HostNotFound, send.host->failure);
            if (!d->socket)
                open(ListenAddress());
            d->sendTo(*send.host, send.port, send.bytes.constData(), send.bytes.size());
            if (send.host->name != wentTo || send.port != wentToPort) {
                tellWent();
                wentTo = send.host->name;
                wentToPort = send.port;
            }
            went.push_back(send.bytes);
        } catch (const EndpointError &error) {
            report(failure(resolved ? EndpointFailure::Kind::WaitingSend : EndpointFailure::Kind::Lookup, error, send.host.get(),
                           send.port, send.bytes));
        }
    }
    if (d->pending.empty() && d->releasing.empty())
        d->dropReported = false;
    d->checkCounts();
    if (!d->releasing.empty())
        scheduleRelease();
    tellWent();
}

void DatagramEndpoint::queueSend(QByteArray bytes, bool released)
{
    // Sends that wait keep their bytes: past a bound, the oldest goes, and
    // that is reported once until no send waits.
    Private::PendingSend send {d->host, d->remotePort, std::move(bytes), d->nextOrder++};
    qsizetype dropped = 0;
    while (d->waitingCost + Private::cost(send) > MaxWaitingBytes && !(d->pending.empty() && d->releasing.empty())) {
        std::deque<Private::PendingSend> &oldest
            = d->releasing.empty() || (!d->pending.empty() && d->pending.front().order < d->releasing.front().order)
            ? d->pending
            : d->releasing;
        d->waitingCost -= Private::cost(oldest.front());
        --oldest.front().host->waiting;
        oldest.pop_front();
        ++dropped;
    }
    d->waitingCost += Private::cost(send);
    ++send.host->waiting;
    (released ? d->releasing : d->pending).push_back(std::move(send));
    if (released)
        scheduleRelease();
    if (dropped > 0 && !d->dropReported) {
        d->checkCounts(); // once for each run of drops
        d->dropReported = true;
        const EndpointError error(
            EndpointError::SendsDropped,
            QStringLiteral("Sends dropped: more than %1 bytes wait for %2 to be looked up; the oldest waiting sends were dropped")
                .arg(MaxWaitingBytes)
                .arg(EndpointError::quoted(d->host->name)));
        QMetaObject::invokeMethod(
            this,
            [this, dropped = failure(EndpointFailure::Kind::DroppedSends, error, d->host.get(), d->remotePort)] {
                report(dropped);
            },
            Qt::QueuedConnection);
    }
}

bool DatagramEndpoint::isWaitingForLookup() const
{
    return !d->pending.empty() || !d->releasing.empty();
}

bool DatagramEndpoint::isLookingUp() const
{
    return d->host && d->host->state == Host::State::Resolving;
}
