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
    void handle(const QString &gatewayKey, natsMsg *message);
    void handleCancel(const QString &gatewayKey, natsMsg *message);
    void answer(const QString &gatewayKey, Wire::Message &message, const char *replyTo);
    void session(const QString &gatewayKey, Wire::Message &message, const char *replyTo);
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
    // Brings the client's host up to its stored session; false, with `error` set, when the store could
    // not be asked.
    bool loadSession(EmbeddedHost &host, const QString &gatewayKey, const Wire::Message &message, quint64 *revision,
                     QString *error);
    // The host of the message's client, brought up to its stored session; null when the message lacks
    // what it needs (`complete` false or no valid client identity) or the store could not be asked,
    // after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const QString &gatewayKey, const Wire::Message &message, bool complete,
                                             const QString &incomplete, Wire::Message &reply,
                                             const char *replySubject, quint64 *revision);
    // The session's new revision (0 when none is open); `error` set when the store could not keep it.
    quint64 saveSession(EmbeddedHost &host, const QString &gatewayKey, const QString &client, QString *error = nullptr);

    const QdxdOptions m_options;
    Nats::Connection m_connection;
    std::unique_ptr<Nats::CoalescingPublisher> m_bulk; // replies sent in bursts
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<UserStore> m_users;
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
