#pragma once

#include "qdxd/backend_router.h"
#include "gateway/host/host_request.h"
#include "gateway/transport/nats_handles.h"
#include "qdxd/qdxd_options.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class EmbeddedHost;
namespace Backend {
class ServiceDiscovery;
}
namespace Nats {
class CoalescingPublisher;
}
class GatewayKeys;
class LogonThrottle;
class SessionStore;
class UserStore;
class QTimer;
namespace Wire {
struct Message;
}

// The gateway as a network service: answers the requests that reach it on NATS with the embedded
// gateway's own request handling. Replies without a delay are sent from the NATS client's delivery
// thread at once; delayed ones wait on timers of the service's thread, which never blocks.
class QdxdService final : public QObject
{
    Q_OBJECT

public:
    explicit QdxdService(QdxdOptions options, QObject *parent = nullptr);
    ~QdxdService() override;

    // Connects and subscribes; false with `error` set when it cannot.
    bool start(QString *error);
    // Stops taking requests, answers the delayed ones in hand (early, once drainSeconds have run out),
    // then emits drained().
    void drain();

    int delayedInHand() const;
    // Requests forwarded to backend servers and how they ended.
    BackendRouter::Counts backendCounts() const;

    struct GatewayCounters;

Q_SIGNALS:
    void drained();

private:
    struct Subscriber;
    struct Delayed;

    static QString connectedUrl(natsConnection *connection);
    static void onReconnected(natsConnection *connection, void *);
    static void onDisconnected(natsConnection *connection, void *);
    static void onRequest(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void onCancel(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void onKey(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    // The session a message names, when its proof holds: the session identifier, else empty.
    QByteArray provenSession(natsMsg *raw, const Wire::Message &message) const;
    void handle(const QString &gatewayKey, natsMsg *message);
    void handleCancel(const QString &gatewayKey, natsMsg *message);
    void answer(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId, const char *replyTo);
    void session(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId, const char *replyTo);
    void startSession(const QString &gatewayKey, Wire::Message &message, const QByteArray &oldSessionId,
                      Wire::Message &reply);
    // A request a backend server answers; its reply goes out from the router's threads.
    void forward(const QString &gatewayKey, const Wire::Message &message, const BackendRouter::Decision &route,
                 const std::shared_ptr<EmbeddedHost> &host, const HostRequest::Taken &taken,
                 const Wire::Message &reply, const QByteArray &replySubject);
    // The simulation's answer, at once or after the request's delay.
    void simulate(const QString &gatewayKey, const EmbeddedHost &host, const HostRequest::Taken &taken,
                  Wire::Message reply, const QByteArray &replySubject, const QString &pendingKey);
    void publish(const char *replyTo, const Wire::Message &reply);
    void schedule(const QByteArray &replyTo, const QString &pendingKey, int delayMs, const QByteArray &encoded);
    void finishDrainIfDone();
    // Answers the service protocol ($SRV.*) as service qdxd, one endpoint per gateway served.
    bool startDiscovery(QString *error);

    std::shared_ptr<EmbeddedHost> hostFor(const QString &gatewayKey, const QString &client);
    // The host a message is answered with: its proven session's, brought up to the stored session
    // (`stale` set when that is due to be written again), or a session-less one of its client. Null
    // when the message lacks what it needs (`complete` false, or no valid client identity for a
    // message outside a session) or the store could not be asked, after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const QString &gatewayKey, const Wire::Message &message,
                                             const QByteArray &sessionId, bool complete, const QString &incomplete,
                                             Wire::Message &reply, const char *replySubject, bool *stale);
    // False, with `error` set, when the store could not keep it.
    bool saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId,
                     QString *error = nullptr);

    const QdxdOptions m_options;
    Nats::Connection m_connection;
    std::unique_ptr<Nats::CoalescingPublisher> m_bulk; // replies sent in bursts
    std::unique_ptr<GatewayKeys> m_keys;
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<UserStore> m_users;
    std::unique_ptr<LogonThrottle> m_throttle;
    std::unique_ptr<BackendRouter> m_router; // stopped before the connection goes
    QList<std::shared_ptr<Subscriber>> m_subscribers;
    QHash<QString, std::shared_ptr<GatewayCounters>> m_counters; // by gateway key; fixed once started
    std::unique_ptr<Backend::ServiceDiscovery> m_discovery;

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<EmbeddedHost>> m_hosts; // gateway/client -> its host state
    QHash<QString, QTimer *> m_delayed;                     // gateway/client/request id -> its timer
    bool m_draining = false;
    QTimer *m_drainDeadline = nullptr;
};
