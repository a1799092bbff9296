#pragma once

#include "qdxd/held_replies.h"

#include "gateway/nats/nats_handles.h"

#include <QObject>

#include <atomic>

class QTimer;

// Sends the delayed replies when they are due: holds them (HeldReplies, bounded per client and in
// all) and sends the due ones from one precise timer of the service's thread, which never blocks.
// During a drain it also answers, early, what is due after the drain's end.
class HeldReplyTimer final : public QObject
{
    Q_OBJECT

public:
    // Replies go out on `connection` (the service's; connected before the first reply is held).
    HeldReplyTimer(HeldReplies::Limits limits, const Nats::Connection &connection, QObject *parent);

    HeldReplies &replies() { return m_held; }
    const HeldReplies &replies() const { return m_held; }
    // After a reply was held (`first`: it is now the first due): sets the timer again on the service's
    // thread when needed. Any thread.
    void held(bool first);
    // Drops the held replies of a client context (all of them for an empty identifier); their count.
    // Any thread.
    int cancel(const QString &context, const QString &requestId);

    // A drain: from now on, held replies due after `endMs` are answered at once, since this process
    // will not be there to answer them. endDrain() goes back to answering each at its time.
    void startDrain(qint64 endMs);
    void endDrain();
    // The drain is out of time: what is still held is answered now rather than never.
    void answerAllNow();
    // Sends the held replies that are due (during a drain also those due after its end), then sets the
    // timer.
    void answerDue();

Q_SIGNALS:
    // None is held any more, or a cancel during a drain dropped some: a drain may be done.
    void drainMayBeDone();

private:
    HeldReplies m_held; // delayed replies, by due time and by gateway/client/context
    const Nats::Connection &m_connection;
    QTimer *m_timer = nullptr;
    std::atomic_bool m_draining{false};
    qint64 m_drainEndMs = 0; // during a drain, held replies due after this are answered at once
};
