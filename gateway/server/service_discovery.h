#pragma once

#include "gateway/nats/nats_handles.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

// Answers the NATS service protocol's discovery and monitoring requests for one service instance:
// $SRV.PING, $SRV.INFO and $SRV.STATS, each also as .<name> and .<name>.<id>, with the protocol's JSON
// responses (io.nats.micro.v1.ping_response, info_response, stats_response), so the ecosystem's own
// tools list and watch it. An answer goes only where the owner's reply check allows (its reply
// prefixes): a request naming any other reply subject is dropped unanswered.
namespace Backend {

struct EndpointStats
{
    QString name;
    QString subject;
    QString queueGroup;
    quint64 requests = 0;
    quint64 errors = 0;
    qint64 processingNs = 0;
    QString lastError;
};

class ServiceDiscovery final
{
public:
    struct Identity
    {
        QString name;    // letters, digits, '-' and '_'
        QString version; // x.y.z
        QString description;
        QJsonObject metadata; // text values
    };
    // Called on a NATS thread for every INFO and STATS request; must be thread-safe.
    using Endpoints = std::function<QList<EndpointStats>()>;
    // Called on a NATS thread with each request's reply subject; true when an answer may go there.
    using ReplyCheck = std::function<bool(const char *subject)>;

    ServiceDiscovery(natsConnection *connection, Identity identity, Endpoints endpoints, ReplyCheck replyAllowed);
    ~ServiceDiscovery();
    ServiceDiscovery(const ServiceDiscovery &) = delete;
    ServiceDiscovery &operator=(const ServiceDiscovery &) = delete;

    bool start(QString *error);
    void stop();
    const QString &id() const { return m_id; }

    // The three responses, as the protocol words them.
    QJsonObject ping() const;
    QJsonObject info() const;
    QJsonObject stats() const;

    // A valid service name from any text: characters outside letters, digits, '-' and '_' become '_'.
    static QString serviceName(const QString &text);
    // A version the protocol accepts (x.y.z), from the suite's version text.
    static QString semanticVersion(const QString &text);

private:
    static void onMessage(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    QJsonObject identityJson(const char *type) const;

    natsConnection *m_connection;
    const Identity m_identity;
    const Endpoints m_endpoints;
    const ReplyCheck m_replyAllowed;
    const QString m_id;
    const QDateTime m_started;
    struct Subscription
    {
        ServiceDiscovery *owner = nullptr;
        int verb = 0; // 0 PING, 1 INFO, 2 STATS
        Nats::Subscription handle;
    };
    QList<std::shared_ptr<Subscription>> m_subscriptions;
};

} // namespace Backend
