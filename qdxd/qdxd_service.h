#pragma once

#include "gateway/transport/nats_handles.h"
#include "qdxd/qdxd_options.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class EmbeddedHost;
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
    void handle(const QString &gatewayKey, natsMsg *message);
    void handleCancel(const QString &gatewayKey, natsMsg *message);
    void answer(const QString &gatewayKey, Wire::Message &message, const char *replyTo);
    void session(const QString &gatewayKey, Wire::Message &message, const char *replyTo);
    void publish(const char *replyTo, const Wire::Message &reply);
    void schedule(const QByteArray &replyTo, const QString &pendingKey, int delayMs, const QByteArray &encoded);
    void finishDrainIfDone();

    std::shared_ptr<EmbeddedHost> hostFor(const QString &gatewayKey, const QString &client);
    // Brings the client's host up to its stored session; false when the store could not be asked.
    bool loadSession(EmbeddedHost &host, const QString &gatewayKey, const Wire::Message &message, quint64 *revision);
    // The host of the message's client, brought up to its stored session; null when the message lacks
    // what it needs (`complete` false or no valid client identity) or the store could not be asked,
    // after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const QString &gatewayKey, const Wire::Message &message, bool complete,
                                             const QString &incomplete, Wire::Message &reply,
                                             const char *replySubject, quint64 *revision);
    quint64 saveSession(EmbeddedHost &host, const QString &gatewayKey, const QString &client);

    const QdxdOptions m_options;
    Nats::Connection m_connection;
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<UserStore> m_users;
    QList<std::shared_ptr<Subscriber>> m_subscribers;

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<EmbeddedHost>> m_hosts; // gateway/client -> its host state
    QHash<QString, QTimer *> m_delayed;                     // gateway/client/request id -> its timer
    bool m_draining = false;
    QTimer *m_drainDeadline = nullptr;
};
