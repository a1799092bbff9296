#pragma once

#include "gateway/core/gateway_args.h"
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/nats/nats_publisher.h"
#include "gateway/transport/nats_pending.h"

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcNatsClient)

namespace Nats {

// The client's way to one NATS server (or cluster), shared by every client object of the process that
// names it. Two connections, each read on a thread of the link's own that also hands each reply to its
// request: the link's own for requests a caller waits for (each with a reply subscription of its own,
// made in the same write as the request), and the bursts connection for no-wait requests and cancels,
// with the one subscription on which their replies arrive, each on its own inbox subject. A reply
// subscription always lives on the connection its requests leave on: the server takes one
// connection's messages in order, and the client sends its subscriptions again before anything it
// held when it reconnects, so no request reaches the server before the subscription of its reply,
// on the first connect or any later one. (On two connections the server may see the request first
// and drop the reply for want of a subscriber.)
class NatsLink final : public std::enable_shared_from_this<NatsLink>
{
public:
    ~NatsLink();
    NatsLink(const NatsLink &) = delete;
    NatsLink &operator=(const NatsLink &) = delete;

    // The link to the route's server, made (and connected) on first need; null with `error` set when it
    // cannot connect.
    static std::shared_ptr<NatsLink> obtain(const GatewayArgs::Route &route, QString *error);

    // On the bursts connection: the message may wait for the next coalesced write (no-wait requests,
    // whose `replyTo` is their inbox(), and cancels). With a session's secret, the request carries the
    // proof of the session it names, in a header.
    bool publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data, QString *error,
                 const QByteArray &sessionSecret = {});

    // A request whose caller waits for its reply (a waited send, a session operation), sent at once.
    // Its reply subject belongs to a subscription that serves one waiting caller at a time (made on
    // first need and used again), so a "no responders" answer, which comes on that subscription
    // alone, is known to be this request's. End it with endAwaited() when the caller stops waiting,
    // `answered` or not.
    bool publishAwaited(const QByteArray &subject, const QString &requestId, const QByteArray &data, QString *error,
                        const QByteArray &sessionSecret = {});
    void endAwaited(const QString &requestId, bool answered);
    // A caller that waits for a reply on this link, counted while it lives (inline: a counter step on
    // each waited send).
    class Waiting final
    {
    public:
        explicit Waiting(NatsLink &link)
            : m_link(link)
        {
            m_link.m_waitingCallers.fetch_add(1);
        }
        ~Waiting() { m_link.m_waitingCallers.fetch_sub(1); }
        Waiting(const Waiting &) = delete;
        Waiting &operator=(const Waiting &) = delete;

    private:
        NatsLink &m_link;
    };
    // For a caller that waits for its reply (and is counted Waiting): reads the connection on the
    // calling thread for at most `ms` until `done`; false when another thread reads it (then the reply
    // comes as usual). While it is the only caller waiting, it looks without sleeping at first.
    bool readWhile(const std::function<bool()> &done, int ms);

    // Until what went out in bursts has reached the server (bounded), so that what is sent next at
    // once comes after it there.
    void confirmBursts();

    // Made in one allocation: every no-wait request asks for one.
    QByteArray inbox(const QString &requestId) const;

    // The gateway's public key, asked of whichever qdxd serves it; empty with `error` set when none came.
    QByteArray gatewayPublicKey(const QString &gatewayKey, QString *error);

    // Every link made so far that is still open.
    static QList<std::shared_ptr<NatsLink>> all();

    // What arrived on the inbox and was not ours: messages for no request of this link (someone else
    // publishes to the inbox; dropped unread), and messages the NATS client dropped past the inbox's
    // pending limits.
    struct InboxCounts
    {
        quint64 foreign = 0;
        int64_t overLimit = 0;
    };
    InboxCounts inboxCounts() const;

    // The requests waiting for a reply on this connection. Inline: every request and reply looks here.
    PendingTable &table() { return m_table; }
    const PendingTable &table() const { return m_table; }

private:
    NatsLink() = default;

    // When the application ends, the NATS threads stop before the objects they post to go away.
    static void closeAll();

    // Nothing reads the inbox afterwards, and the connections are closed. Once is enough; again is
    // harmless.
    void shutDown();

    bool connect(const GatewayArgs::Route &route, QString *error);

    // After each read of the link's own connection, on its thread or a waiting caller's: the replies
    // of waited requests it brought, each to its request.
    void takeReplies();
    // After each read of the bursts connection, on its thread: the replies of no-wait requests.
    void takeInbox();
    // `batch`: the releasing batch of the thread that read it.
    void onMessage(natsMsg *raw, Nats::MessageBatch &batch);
    void onNoResponders(const QString &requestId);

    // A reply subscription for awaited requests, `<inbox>.w<number>.*`, serving one at a time. A
    // caller that stops waiting without its answer retires it instead of handing it on: it stays
    // a while (at most MaxLingering, the oldest go first) so that a late reply is still counted late,
    // and a stray "no responders" can never reach the next caller.
    struct Awaited
    {
        QByteArray prefix; // the reply subjects' prefix, without the request identifier
        Nats::Subscription subscription;
        QString requestId; // the caller it serves; empty when free or retired
        bool retired = false;
    };
    // Removes it from the slots and unsubscribes it.
    void dropAwaited(const std::shared_ptr<Awaited> &awaited);
    static constexpr int MaxAwaited = 1024; // past this many waiting at once, requests wait without one
    static constexpr int MaxLingering = 64;

    static constexpr int MaxPendingMessages = 65536;
    static constexpr int MaxPendingBytes = 256 * 1024 * 1024;

    PendingTable m_table;
    std::atomic<quint64> m_foreign{0};
    QByteArray m_inboxPrefix;
    // Destroyed after the connection it reads: shutDown() has stopped it by then, and closing the
    // connection still tells it so.
    std::unique_ptr<EventThread> m_thread;
    Nats::Connection m_connection;
    Nats::Subscription m_subscription;                // the inbox, on the bursts connection; shutDown() ends it last
    std::atomic<natsSubscription *> m_inbox{nullptr}; // the subscription, for the bursts thread
    std::atomic_int m_waitingCallers{0};
    QMutex m_awaitedMutex;
    std::vector<std::shared_ptr<Awaited>> m_awaited; // retired ones in the order retired
    std::atomic<bool> m_anyAwaited{false};
    int m_awaitedMade = 0;
    Nats::MessageBatch m_replyMessages; // only the thread that reads the link's own connection adds
    Nats::MessageBatch m_inboxMessages; // only the bursts thread adds
    std::unique_ptr<Nats::CoalescingPublisher> m_bulk;
};

} // namespace Nats
