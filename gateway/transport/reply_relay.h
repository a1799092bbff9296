#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QThread;
class QTimer;

// Brings replies from the threads that produce them (the embedded gateway's scheduler, the NATS
// client's threads) to the thread of the callback object or waiting caller they are for, and times
// out the no-wait requests whose reply is overdue. Both transports use it. One per thread, made on
// first use and never deleted, so any thread may always post to it. When its thread ends (or its
// QThread object goes) the relay is dead: what it still holds, and whatever reaches it later, can no
// longer be delivered and is abandoned at once; a new QThread at the same address gets a relay of
// its own.
class ReplyRelay final : public QObject
{
public:
    // One reply to hand over: `deliver` runs on the relay's thread; `abandon`, with the reason, where
    // the relay learns that the reply can no longer be delivered.
    struct Delivery
    {
        std::function<void()> deliver;
        std::function<void(const QString &why)> abandon;
    };

    // A request whose reply is due by a deadline: `expire` runs on the relay's thread once the
    // deadline passed, unless the request was settled first.
    class Watched
    {
    public:
        virtual ~Watched() = default;
        virtual qint64 dueNs() const = 0;
        virtual bool isSettled() const = 0;
        virtual void expire() = 0;
        virtual void abandon(const QString &why) = 0;
    };

    static ReplyRelay *forThread(QThread *thread);

    // From any thread. A burst of replies wakes the thread once. `whyDead` is the reason the reply is
    // abandoned with when the relay's thread has ended already.
    void post(Delivery delivery, const QString &whyDead);
    // From any thread: true when nothing posted waits to be taken on the relay's thread.
    bool isIdle();
    // From any thread: times the request out at its deadline unless it was settled first.
    void watchDeadline(std::shared_ptr<Watched> request, const QString &whyDead);

private:
    ReplyRelay() = default;

    static QMutex &registryMutex();
    static QHash<QThread *, ReplyRelay *> &registry();

    // Runs where the thread ends, or where its QThread object is destroyed.
    void threadEnded();
    void startSweeper();
    void sweep();
    void drainInbox();

    QMutex m_inboxMutex;
    std::vector<Delivery> m_inbox;
    bool m_wakePosted = false;
    bool m_dead = false;
    QThread *m_key = nullptr; // the thread it was made for, even while its QThread object is destroyed

    QTimer *m_sweeper = nullptr;
    bool m_sweepPosted = false;
    std::deque<std::shared_ptr<Watched>> m_deadlines;
};
