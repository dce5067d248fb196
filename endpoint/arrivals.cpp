// The endpoint's arrival loop: the socket read in turns of the event loop,
// a batch at a time, and each datagram announced with its sender.

#include "endpointprivate.h"

#include <algorithm>

#include <QScopedValueRollback>

void DatagramEndpoint::continueReading()
{
    d->continuing = false;
    readPending();
}

void DatagramEndpoint::readPending()
{
    if (d->dispatching || d->continuing) {
        // A handler runs a nested event loop, or the last turn goes on at
        // the next: resume then.
        if (d->socket)
            d->socket->setReadNotification(false);
        return;
    }
    if (!d->socket || d->receiveFailed)
        return;
    if (d->drainedAt.isValid()) {
        d->lookAhead.woken(d->drainedAt.nsecsElapsed());
        d->drainedAt.invalidate();
    }

    // A turn announces up to MaxArrivalsPerTurn datagrams, within its
    // budget; between batches the look-ahead says whether to read again,
    // look for the next datagram or sleep until the socket has one.
    ReadTurn turn;
    turn.clock.start();
    const quint64 generation = d->generation;
    {
        const QScopedValueRollback dispatching(d->dispatching, true);
        while (turn.arrivals < MaxArrivalsPerTurn && turn.clock.elapsed() < TurnBudgetMs) {
            if (d->batchNext == d->batchCount) {
                const Refill refill = refillBatch(turn);
                if (refill == Refill::Failed)
                    return;
                if (refill == Refill::Sleep)
                    break;
                if (refill == Refill::Again)
                    continue;
            }
            announceBatch(turn);
            if (generation != d->generation)
                return; // closed by a handler
        }
    }
    const bool drained = turn.drained;
    if (drained) {
        d->drainedAt.start();
    } else {
        // A turn that ended on its budget goes on at the next one, whether
        // or not the socket says again that it has datagrams.
        d->continuing = true;
        QMetaObject::invokeMethod(this, &DatagramEndpoint::continueReading, Qt::QueuedConnection);
    }
    d->socket->setReadNotification(drained);
}

DatagramEndpoint::Refill DatagramEndpoint::refillBatch(ReadTurn &turn)
{
    // The next batch, if the look-ahead asks for one and the socket has it.
    if (d->lookAhead.afterBatch(turn.emptied, turn.sinceRead.isValid() ? turn.sinceRead.nsecsElapsed() : 0)
        == LookAhead::Next::Sleep) {
        turn.drained = true;
        return Refill::Sleep;
    }
    const int asked = MaxArrivalsPerTurn - turn.arrivals;
    int count = 0;
    try {
        count = d->socket->receive(asked);
    } catch (const EndpointError &error) {
        // It would fail again at once: no more reading on this socket,
        // rather than a turn that spins on the error.
        d->receiveFailed = true;
        d->socket->setReadNotification(false);
        report(failure(EndpointFailure::Kind::Receiving, error, nullptr, 0));
        return Refill::Failed;
    }
    if (count == 0 && d->socket->unreachableMayWait() && !takeUnreachable())
        return Refill::Failed;
    if (count == 0) {
        turn.drained = true;
        const auto next = d->lookAhead.afterEmptyRead(turn.looking.isValid() ? turn.looking.nsecsElapsed() : -1);
        if (next == LookAhead::Next::Sleep)
            return Refill::Sleep;
        if (!turn.looking.isValid())
            turn.looking.start();
        return Refill::Again;
    }
    if (d->socket->unreachableMayWait() && !takeUnreachable())
        return Refill::Failed; // closed by a handler
    if (turn.looking.isValid()) {
        d->lookAhead.found(turn.looking.nsecsElapsed());
        turn.looking.invalidate();
    }
    turn.drained = false;
    turn.emptied = count < asked && d->socket->readsAllWaiting();
    turn.sinceRead.start();
    d->batchCount = count;
    d->batchNext = 0;
    return Refill::Read;
}

bool DatagramEndpoint::takeUnreachable()
{
    // A batch off the socket, at most once a refill. Only what concerns the
    // last send's destination is told, once a batch: answers about other
    // destinations (an earlier one, or forged in a flood) go unshown.
    UnreachableReport reports[MaxUnreachablePerTurn];
    const int count = d->socket->takeUnreachable(reports, MaxUnreachablePerTurn);
    const NetAddress &sent = d->lastSentTo;
    const UnreachableReport *told = nullptr;
    for (int i = 0; i < count; ++i) {
        const NetAddress &about = reports[i].destination;
        if (sent.isValid() && about.family == sent.family && about.port == sent.port && about.bytes == sent.bytes)
            told = &reports[i];
    }
    if (!told)
        return true;
    const QString where = told->destination.text();
    const QString who = told->answeredBy.isValid() ? told->answeredBy.text() : tr("the network");
    // This computer answers so itself where it found no way there (no
    // answer to its address lookup on the link): said in those words, not
    // as another host that answered.
    d->readNetworks();
    const bool itself
        = told->answeredBy.isValid() && std::any_of(d->networks.own.begin(), d->networks.own.end(), [&](const NetAddress &own) {
              return own.family == told->answeredBy.family && own.bytes == told->answeredBy.bytes;
          });
    const QString kind = told->error == EHOSTUNREACH ? tr("host unreachable") : tr("network unreachable");
    QString description;
    if (told->error == ECONNREFUSED)
        description = tr("Nothing listens on %1 port %2 (the computer answered: port unreachable)").arg(where).arg(sent.port);
    else if (itself)
        description = tr("This computer found no way to %1 on its network (%2)").arg(where, kind);
    else
        description = tr("%1 cannot be reached (%2 answered: %3)").arg(where, who, kind);
    // Told about the last send's host, as written, and where it led.
    EndpointFailure unreachable = failure(EndpointFailure::Kind::Unreachable,
                                          EndpointError::systemInOwnWords(told->error, description), nullptr, sent.port);
    unreachable.host = d->lastSentHost;
    unreachable.address = sent;
    const quint64 generation = d->generation;
    report(unreachable);
    return generation == d->generation; // false: a handler closed the endpoint
}

void DatagramEndpoint::announceBatch(ReadTurn &turn)
{
    // Each datagram read and not yet announced, until a handler closes the
    // endpoint or the turn's budget is spent.
    const quint64 generation = d->generation;
    while (d->batchNext < d->batchCount && generation == d->generation) {
        const ReceivedDatagram &datagram = d->socket->received(d->batchNext++);
        d->takeSender(datagram);
        d->current = &datagram;
        emit DataArrival(static_cast<qint32>(datagram.size));
        d->current = nullptr;
        ++turn.arrivals;
        if (turn.clock.elapsed() >= TurnBudgetMs)
            break;
    }
}

void DatagramEndpoint::Private::takeSender(const ReceivedDatagram &datagram)
{
    // One record for the senders, made once: no allocation per arrival.
    // Sends to a sender never wait in the queue, so nothing else holds it.
    if (!sender)
        sender = std::make_shared<Host>();
    sender->addresses.assign(1, datagram.sender);
    sender->sender = datagram.sender;
    sender->replyFrom = datagram.local;
    arrivalGroup = datagram.group;
    host = sender;
    remotePort = datagram.sender.port;
}

NetAddress DatagramEndpoint::senderAddress() const
{
    return d->sender ? d->sender->sender : NetAddress();
}

NetAddress DatagramEndpoint::arrivalGroup() const
{
    return d->arrivalGroup;
}

void DatagramEndpoint::GetData(QString &data)
{
    if (!d->current)
        throw EndpointError(EndpointError::NoData, QStringLiteral("No data: there is no arrived datagram to read"));
    data = QString::fromUtf8(d->current->data, d->current->size);
    d->current = nullptr;
}

void DatagramEndpoint::GetData(QByteArray &bytes)
{
    if (!d->current)
        throw EndpointError(EndpointError::NoData, QStringLiteral("No data: there is no arrived datagram to read"));
    bytes.resize(0); // keeps its capacity
    bytes.append(d->current->data, d->current->size);
    d->current = nullptr;
}

QByteArrayView DatagramEndpoint::arrivedBytes() const
{
    return d->current ? QByteArrayView(d->current->data, d->current->size) : QByteArrayView();
}
