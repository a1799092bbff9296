#pragma once

#include "gateway/host/host_reply.h"
#include "gateway/nats/nats_handles.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Nats {
class CoalescingPublisher;
class EventThread;
} // namespace Nats
namespace Wire {
struct Message;
}

// Carries the requests that backend servers answer: SRV requests to qdx.<gateway>.srv.<class> (or
// a configured route), ZEB requests whose type word has a route. Requests go out with a reply
// subject under the router's own inbox and never block the thread that hands them over: replies,
// "no responders" and deadlines settle them on the NATS client's and the router's threads.
// A lone request handed over on the request thread (an event thread) goes out on that thread's
// connection instead, with a subscription of its own there: its reply, or its "no responders", is
// taken and answered on that thread in the same turn, without a thread hop (endTurn).
class BackendRouter final
{
public:
    struct Settings
    {
        bool simulate = true;  // a class without a backend is answered by the simulation
        QString defaultServer; // the class that Server "*" names; empty: the simulation answers
        // Lower-cased class, or "zeb." and a lower-cased ZEB request type word -> subject.
        QHash<QString, QByteArray> routes;
        int maxInFlight = 0; // 0: GatewayStatus::MaxBackendRequests
        // Where the router's inboxes live (`_INBOX.<random>`, the service's own); empty: one of
        // its own. The service answers no client under it.
        QByteArray inboxPrefix;
    };

    // What to do with one request.
    struct Decision
    {
        enum Kind { Simulate, Refuse, Forward } kind = Simulate;
        qint16 subStatus = 0; // Refuse: a substatus of GatewayStatus::BackendFailed
        QString detail;
        QByteArray subject; // Forward
        QString server;     // Forward: the class as sent to the backend
        QString typeWord;   // Forward of a ZEB request: its type word
    };

    // What goes to the backend besides the decision.
    struct Request
    {
        QString gatewayKey;
        QByteArray subject;
        HostReply::Kind kind = HostReply::Kind::Srv;
        QString typeWord;
        QString ci;
        QString server;
        QString text;
        QString vondrel;
        QString key;
        QString context;
        QString requestId;
        QString client; // the client's identity: cancels find its requests by it; never sent
        QString user;   // in session only
        QString zebId;
        qint64 waitMs = 0;
        bool more = false; // more requests wait behind this one: it may go out with the next coalesced write
    };

    // How a forwarded request ended, as the reply to the client carries it.
    struct Outcome
    {
        bool noResponders = false; // no backend took it: the caller simulates or refuses
        qint16 status = 0;
        qint16 subStatus = 0;
        QString text;
        QString detail;
        QString errorText; // the backend's own words for a nonzero status of its own
        QString vondrel;
        QString server;
        bool moreWaiting = false; // more backend replies wait behind this one
    };
    using Done = std::function<void(const Outcome &)>;

    struct Counts
    {
        quint64 forwarded = 0;
        quint64 answered = 0; // a reply the backend gave, whatever its status
        quint64 faults = 0;   // a reply that could not be read, too large, or a service error
        quint64 noResponders = 0;
        quint64 gaveUp = 0; // the deadline came first
        quint64 cancelled = 0;
        quint64 late = 0; // a reply after the deadline, a cancel or an earlier reply: dropped
        quint64 inFlight = 0;
        qint64 processingNs = 0; // of answered and faulted requests
        QString lastError;
    };

    // `connection` sends lone requests at once and every cancel notice; `bulk`, when given, sends
    // the requests of a burst together. Each has an inbox of its own for the replies.
    // `lone`, when given, is the event thread that reads `loneConnection` and hands requests over.
    BackendRouter(natsConnection *connection, Nats::CoalescingPublisher *bulk, Settings settings,
                  Nats::EventThread *lone = nullptr, natsConnection *loneConnection = nullptr);
    ~BackendRouter();
    BackendRouter(const BackendRouter &) = delete;
    BackendRouter &operator=(const BackendRouter &) = delete;

    // Subscribes the router's inbox; false with `error` set when it cannot.
    bool start(QString *error);
    // Stops the deadline thread and the inbox; requests still out are dropped. After the lone
    // requests' event thread has ended.
    void stop();
    // On the request thread at the end of each turn: writes the turn's burst of requests, and settles
    // the lone requests whose reply or "no responders" came.
    void endTurn();
    // Called on a delivery thread after the last of the replies it had at hand (a burst's replies to
    // the clients are written together then). Set before start().
    void setAfterReplies(std::function<void()> afterReplies) { m_afterReplies = std::move(afterReplies); }

    Decision decide(const QString &gatewayKey, const Wire::Message &message) const;
    // Sends the request. Returns 0, or a substatus of GatewayStatus::BackendFailed with `detail` set when
    // it could not go out. `done` is called once, on a NATS client thread, when the reply or "no
    // responders" comes; never when the deadline or a cancel came first.
    qint16 forward(const Request &request, Done done, QString *detail);
    // Drops the client's requests of the context (one, or all for an empty identifier) and sends each
    // its backend's cancel notice.
    int cancel(const QString &gatewayKey, const QString &client, const QString &context, const QString &requestId);

    Counts counts() const;
    bool simulates() const { return m_settings.simulate; }
    // Lines for QDX INFO: where the gateway's server classes go.
    QString describe(const QString &gatewayKey) const;

    // The request type word of a ZEB request of this kind ("LISTDEV"; the first word for the generic one).
    static QString zebTypeWord(HostReply::Kind kind, const QString &request);

    // Lone requests out at once with subscriptions of their own, and such subscriptions kept after
    // their request ended without a reply (a late reply is still seen and counted).
    static constexpr int MaxLoneSubscriptions = 64;
    static constexpr int MaxRetiredLone = 64;

private:
    // A subscription serving one lone request at a time: a synchronous one gives a "no responders"
    // without its subject, so it can only be told whose it is when there is one request per subscription.
    struct Lone
    {
        Nats::Subscription subscription;
        QByteArray prefix;
        QByteArray token; // the request it serves; empty when free
        bool retired = false;
    };

    struct InFlight
    {
        Done done;
        QByteArray subject;
        QString gatewayKey;
        QString server;
        QString vondrel;
        QString requestId;
        QString context;
        QString cancelKey;
        qint64 startNs = 0;
        std::multimap<qint64, QByteArray>::iterator deadline;
        Lone *lone = nullptr;
    };

    // One inbox: its subscription and the messages its delivery thread has done with.
    struct Inbox
    {
        BackendRouter *router = nullptr;
        QByteArray prefix;
        natsConnection *connection = nullptr; // the subscription's
        Nats::Subscription subscription;
        Nats::MessageBatch messages; // only the subscription's delivery thread adds
    };
    bool subscribe(Inbox &inbox, natsConnection *connection, QString *error);
    static void drain(Inbox &inbox);
    static void onReply(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    void handleReply(natsMsg *message, bool moreWaiting);
    void watchDeadlines();
    // Under the lock: takes the entry out of every table. A lone subscription is free again after
    // its reply, retired otherwise.
    InFlight takeLocked(QHash<QByteArray, InFlight>::iterator it, bool replied = false);
    // On the lone thread: a subscription for one request, or none when all are busy.
    Lone *loneSubscription(const QByteArray &token);
    void settle(InFlight entry, natsMsg *raw, bool noResponders, bool moreWaiting);
    void sendCancelNotice(const InFlight &entry);

    natsConnection *m_connection;
    Nats::CoalescingPublisher *m_bulk;
    Nats::EventThread *m_loneThread;
    natsConnection *m_loneConnection;
    const Settings m_settings;
    std::function<void()> m_afterReplies;
    Inbox m_inbox;     // replies to the requests sent at once
    Inbox m_bulkInbox; // replies to the requests of bursts

    // Backend requests and cancel notices sent, released together: the NATS client frees a message it
    // made on its collector thread, which would otherwise be woken for every request.
    std::mutex m_sentMutex;
    Nats::MessageBatch m_sent;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    QHash<QByteArray, InFlight> m_inFlight; // reply token -> request
    // gateway/client/context -> its tokens: a set, so that taking one of a context's many requests
    // costs the same as taking the only one.
    QHash<QString, QSet<QByteArray>> m_byContext;
    std::multimap<qint64, QByteArray> m_deadlines; // deadline (monotonic ns) -> token
    // When the deadline thread looks at the table next: a request due later does not wake it, so a
    // steady stream of requests costs it no thread switch each.
    qint64 m_nextLookNs = std::numeric_limits<qint64>::max();
    Counts m_counts;
    // Made on the lone thread, their states changed under m_mutex; none is destroyed while that
    // thread runs except by itself.
    std::vector<std::unique_ptr<Lone>> m_lone;
    quint64 m_loneMade = 0;
    std::thread m_deadlineThread;
};
