#pragma once

#include "gateway/transport/nats_handles.h"
#include "qdxd/qdxd_options.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class EmbeddedHost;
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

Q_SIGNALS:
    void drained();

private:
    struct Subscriber;
    struct Delayed;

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
    void publish(const char *replyTo, const Wire::Message &reply);
    void schedule(const QByteArray &replyTo, const QString &pendingKey, int delayMs, const QByteArray &encoded);
    void finishDrainIfDone();

    std::shared_ptr<EmbeddedHost> hostFor(const QString &gatewayKey, const QString &client);
    // The host a message is answered with: its proven session's, brought up to the stored session
    // (`stale` set when that is due to be written again), or a session-less one of its client. Null
    // when the message lacks what it needs (`complete` false, or no valid client identity for a
    // message outside a session) or the store could not be asked, after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const QString &gatewayKey, const Wire::Message &message,
                                             const QByteArray &sessionId, bool complete, const QString &incomplete,
                                             Wire::Message &reply, const char *replySubject, bool *stale);
    bool saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId);

    const QdxdOptions m_options;
    Nats::Connection m_connection;
    std::unique_ptr<GatewayKeys> m_keys;
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<UserStore> m_users;
    std::unique_ptr<LogonThrottle> m_throttle;
    QList<std::shared_ptr<Subscriber>> m_subscribers;

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<EmbeddedHost>> m_hosts; // gateway/client -> its host state
    QHash<QString, QTimer *> m_delayed;                     // gateway/client/request id -> its timer
    bool m_draining = false;
    QTimer *m_drainDeadline = nullptr;
};
