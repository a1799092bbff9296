/*
 * Keeps one ReplyRelay per QThread in a static registry under a mutex, made on first request and
 * moved to that thread. Any thread posts deliveries into the inbox, and only the first post since
 * the last drain queues drainInbox on the relay's thread, which then takes the whole batch.
 * watchDeadline lists requests and starts a 100 ms timer; its sweep expires overdue unsettled
 * requests and stops once the list is empty. threadEnded marks the relay dead, drops it from the
 * registry and abandons all it holds; later posts and watches are abandoned at once.
 */
#include "gateway/transport/reply_relay.h"

#include "gateway/host/embedded_host.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

ReplyRelay *ReplyRelay::forThread(QThread *thread)
{
    const QMutexLocker lock(&registryMutex());
    // operator[] inserts a null entry for an unseen thread, and the reference lets the new relay
    // be stored straight into it.
    ReplyRelay *&relay = registry()[thread];
    if (!relay) {
        relay = new ReplyRelay;
        relay->m_key = thread;
        relay->moveToThread(thread);
        // Direct connections run threadEnded where the signal is emitted, because the relay's own
        // thread no longer runs its event loop to take a queued call. Both signals may arrive, and
        // the m_dead check makes the second one do nothing.
        connect(thread, &QThread::finished, relay, &ReplyRelay::threadEnded, Qt::DirectConnection);
        connect(thread, &QObject::destroyed, relay, &ReplyRelay::threadEnded, Qt::DirectConnection);
    }
    return relay;
}

QMutex &ReplyRelay::registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QThread *, ReplyRelay *> &ReplyRelay::registry()
{
    static QHash<QThread *, ReplyRelay *> relays;
    return relays;
}

void ReplyRelay::post(Delivery delivery, const QString &whyDead)
{
    // A thread that runs no event loop yet (just started, or one that will run one later) keeps the
    // reply queued; should it end first, its relay abandons the reply.
    bool wake = false;
    // A dead relay keeps the delivery here and abandons it after the lock is released. A live one
    // wakes its thread only for the first post since the last drain: three quick posts queue one
    // drainInbox, which takes all three.
    bool dead = false;
    {
        const QMutexLocker lock(&m_inboxMutex);
        dead = m_dead;
        if (!dead) {
            m_inbox.push_back(std::move(delivery));
            wake = !m_wakePosted;
            m_wakePosted = true;
        }
    }
    if (dead)
        delivery.abandon(whyDead);
    if (wake)
        QMetaObject::invokeMethod(
            this, [this] { drainInbox(); }, Qt::QueuedConnection);
}

bool ReplyRelay::isIdle()
{
    const QMutexLocker lock(&m_inboxMutex);
    return !m_wakePosted && !m_dead;
}

void ReplyRelay::watchDeadline(std::shared_ptr<Watched> request, const QString &whyDead)
{
    bool start = false;
    bool dead = false;
    {
        const QMutexLocker lock(&m_inboxMutex);
        dead = m_dead;
        if (!dead) {
            m_deadlines.push_back(request);
            start = !m_sweepPosted;
            m_sweepPosted = true;
        }
    }
    if (dead)
        request->abandon(whyDead);
    if (start) {
        if (QThread::currentThread() == thread())
            startSweeper();
        else
            QMetaObject::invokeMethod(
                this, [this] { startSweeper(); }, Qt::QueuedConnection);
    }
}

void ReplyRelay::threadEnded()
{
    {
        const QMutexLocker lock(&registryMutex());
        const auto found = registry().constFind(m_key);
        // Erases only its own entry, so a relay already made for a new QThread at the same address
        // stays registered.
        if (found != registry().cend() && *found == this)
            registry().erase(found);
    }
    std::vector<Delivery> inbox;
    std::deque<std::shared_ptr<Watched>> deadlines;
    {
        const QMutexLocker lock(&m_inboxMutex);
        if (m_dead)
            return;
        m_dead = true;
        inbox.swap(m_inbox);
        deadlines.swap(m_deadlines);
    }
    const QString why = QStringLiteral("the callback object's thread ended before the reply was delivered");
    for (const Delivery &delivery : inbox)
        delivery.abandon(why);
    for (const auto &request : deadlines)
        request->abandon(why);
    // Kept, not deleted: requests still on their way hold it and may reach it yet.
}

void ReplyRelay::startSweeper()
{
    if (!m_sweeper) {
        m_sweeper = new QTimer(this);
        m_sweeper->setInterval(100);
        connect(m_sweeper, &QTimer::timeout, this, &ReplyRelay::sweep);
    }
    if (!m_sweeper->isActive())
        m_sweeper->start();
}

void ReplyRelay::sweep()
{
    const qint64 now = EmbeddedHost::nowNs();
    std::vector<std::shared_ptr<Watched>> overdue;
    bool idle = false;
    {
        const QMutexLocker lock(&m_inboxMutex);
        // Settled requests are dropped without expiring. Due, unsettled ones are collected and
        // dropped. The rest stay for the next tick. expire runs only after the lock is released.
        for (auto it = m_deadlines.begin(); it != m_deadlines.end();) {
            const Watched &request = **it;
            const bool settled = request.isSettled();
            const bool due = now >= request.dueNs();
            if (!settled && due)
                overdue.push_back(*it);
            if (settled || due)
                it = m_deadlines.erase(it);
            else
                ++it;
        }
        idle = m_deadlines.empty();
        if (idle)
            m_sweepPosted = false;
    }
    for (const auto &request : overdue)
        request->expire();
    if (idle)
        m_sweeper->stop();
}

void ReplyRelay::drainInbox()
{
    std::vector<Delivery> batch;
    {
        const QMutexLocker lock(&m_inboxMutex);
        batch.swap(m_inbox);
        // Cleared before delivering, so a post made during a delivery queues another drain.
        m_wakePosted = false;
    }
    for (Delivery &delivery : batch)
        delivery.deliver();
}
