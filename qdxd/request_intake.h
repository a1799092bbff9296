#pragma once

#include "gateway/nats/nats_handles.h"
#include "qdxd/service_watchdog.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class BackendRouter;
class GatewayKeys;
class HeldReplyTimer;
class LogonPool;
class ReplyOutlet;
class RequestAnswers;
class ServiceStats;
class SessionDesk;
class SessionStore;
class CaptureRecorder;
struct GatewayCounters;
struct Handling;
namespace Nats {
class EventThread;
}
namespace Wire {
struct Message;
}

// Takes the clients' messages of every gateway served: requests are read, handled and answered on
// one thread of ours, on a connection of their own (cancels and key requests arrive on the service's
// connection). A request's session is proven before anything else looks at it; a message that needs
// the session store waits for it on a thread of its own, in order, rather than on the request thread
// before every other client's request. Each message is handed on with its Handling, made here.
class RequestIntake final
{
public:
    // What handles the messages taken, each given on start. `sessions`, `capture` and `checks`
    // (whether logons have their passwords checked on a pool) as the service has them.
    struct Handlers
    {
        ReplyOutlet *outlet = nullptr;
        RequestAnswers *answers = nullptr;
        SessionDesk *desk = nullptr;
        HeldReplyTimer *held = nullptr;
        BackendRouter *router = nullptr;
        const GatewayKeys *keys = nullptr;
        SessionStore *sessions = nullptr;
        CaptureRecorder *capture = nullptr;
        bool checksPasswords = false;
    };

    explicit RequestIntake(ServiceWatchdog &watchdog);
    ~RequestIntake();
    RequestIntake(const RequestIntake &) = delete;
    RequestIntake &operator=(const RequestIntake &) = delete;

    // Connects the request connection with `options` on the request thread; nothing is taken yet.
    natsStatus connect(natsOptions *options);
    Nats::EventThread *thread() const { return m_thread.get(); }
    natsConnection *connection() const { return m_connection.get(); }

    // Takes the requests of each of `gateways` on the request connection, and their cancels and key
    // requests on `connection`, handled by `handlers`; their counters come from `stats`. False with
    // `error` set when a subscription fails.
    bool serve(const QStringList &gateways, natsConnection *connection, const Handlers &handlers, ServiceStats &stats,
               QString *error);

    // A drain: no new requests; what was sent before reaches this process and is answered.
    void drain(qint64 milliseconds);
    // Whether a drain still receives what was sent before it, or answers what it received.
    bool stillReceiving() const;
    // Messages in session still waiting for the session store.
    int storeWaiting() const;

    // On the way out, in this order: every subscription drains (within `limit`); then, after the
    // service has stopped answering discovery, the request thread's answers reach the server and
    // nothing reads its connection any more; then messages not yet at the session store's thread
    // are dropped and the one in hand finishes.
    void drainSubscriptions(const QDeadlineTimer &limit);
    void stopReading(const QDeadlineTimer &limit);
    void stopStoreWork();

private:
    struct Subscriber;

    // On the request thread after each read: handles the requests the read brought.
    void takeRequests();
    static void onCancel(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void onKey(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    // The session a message names, when its proof holds: the session identifier, else empty.
    QByteArray provenSession(natsMsg *raw, const Wire::Message &message) const;
    void handle(const Handling &handling, const QString &gatewayKey, natsMsg *message);
    // A decoded message to its handler, on whichever thread handles it.
    void dispatch(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                  const QByteArray &sessionId, const char *replyTo);
    // Whether handling the message reads or writes the session store.
    bool needsStore(const Wire::Message &message, const QByteArray &sessionId) const;
    void handleCancel(const QString &gatewayKey, natsMsg *message);
    // An unreadable message is said the first time, then every tenfold and every thousandth, with
    // the count: a flood of them (a stream delivered onto the subject, a fuzzer) cannot flood the
    // journal.
    static void noteUnreadable(std::atomic<quint64> &count, const char *what, const QString &gatewayKey,
                               const QString &error);

    ServiceWatchdog &m_watchdog;
    Handlers m_handlers;
    // The clients' requests are read, handled and answered on one thread of ours, on a connection
    // of their own (cancels, keys, discovery and the session store stay on the service's connection).
    std::unique_ptr<Nats::EventThread> m_thread;
    Nats::Connection m_connection;
    natsConnection *m_serviceConnection = nullptr; // the service's: cancels, keys, discovery
    std::mutex m_readSubscribersMutex;
    std::vector<Subscriber *> m_readSubscribers; // as subscribed; read by the request thread
    std::atomic<int> m_turns{0};                 // 1 while the request thread takes requests
    std::atomic<quint64> m_unreadableRequests{0};
    std::atomic<quint64> m_unreadableCancels{0};
    QList<std::shared_ptr<Subscriber>> m_subscribers;
    // Messages that wait for the session store (up to its time limit without a quorum) wait on this
    // one thread, in order, rather than on the request thread before every other client's request.
    std::unique_ptr<LogonPool> m_storeWork;
    ServiceWatchdog::Lane *m_storeLane = nullptr;
};
