/*
 * Answers NATS service-discovery requests for one instance, identified by a random id made at
 * construction. start() subscribes each of the three verbs on three subjects. Each subscription
 * carries a record holding its owner and verb index, which the static onMessage callback gets back
 * as its closure. The callback checks the reply subject, builds the verb's JSON through ping(),
 * info() or stats(), and publishes it compactly. info() and stats() call the endpoints callback on
 * every request, so the figures are current. stop(), also run by the destructor, unsubscribes all
 * and empties the list.
 */
#include "gateway/server/service_discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <sodium.h>

namespace Backend {
namespace {
QString randomId()
{
    // 22 characters of letters and digits, like the ids other NATS services give themselves.
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString id;
    for (int i = 0; i < 22; ++i)
        id += QLatin1Char(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
    return id;
}

// The order is load-bearing: the index stored as a subscription's verb picks 0 ping, 1 info,
// anything else stats in onMessage.
constexpr const char *Verbs[] = {"PING", "INFO", "STATS"};
} // namespace

ServiceDiscovery::ServiceDiscovery(natsConnection *connection, Identity identity, Endpoints endpoints,
                                   ReplyCheck replyAllowed)
    : m_connection(connection)
    , m_identity(std::move(identity))
    , m_endpoints(std::move(endpoints))
    , m_replyAllowed(std::move(replyAllowed))
    , m_id(randomId())
    , m_started(QDateTime::currentDateTimeUtc())
{
}

ServiceDiscovery::~ServiceDiscovery()
{
    stop();
}

QString ServiceDiscovery::serviceName(const QString &text)
{
    QString name = text;
    for (QChar &c : name) {
        // Non-ASCII letters are replaced too, so "qdx backend.é" becomes "qdx_backend__"; only
        // empty input falls back to "qdx".
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            c = u'_';
    }
    return name.isEmpty() ? QStringLiteral("qdx") : name;
}

QString ServiceDiscovery::semanticVersion(const QString &text)
{
    // Leading zeros and suffixes fail: "1.02.3" and "1.0.0-beta" both become "0.0.0", while "
    // 2.1.0 " passes as "2.1.0".
    static const QRegularExpression form(QStringLiteral("^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)$"));
    return form.match(text.trimmed()).hasMatch() ? text.trimmed() : QStringLiteral("0.0.0");
}

bool ServiceDiscovery::start(QString *error)
{
    const QByteArray name = m_identity.name.toUtf8();
    const QByteArray id = m_id.toUtf8();
    for (int verb = 0; verb < 3; ++verb) {
        const QByteArray base = QByteArray("$SRV.") + Verbs[verb];
        // Name "qdx-backend" and id X give, for PING, $SRV.PING, $SRV.PING.qdx-backend and
        // $SRV.PING.qdx-backend.X: nine plain subscriptions, so every instance answers, not one of
        // a group.
        for (const QByteArray &subject : {base, base + '.' + name, base + '.' + name + '.' + id}) {
            // Held by shared_ptr so the closure address handed to the client stays fixed while the
            // list grows.
            auto subscription = std::make_shared<Subscription>();
            subscription->owner = this;
            subscription->verb = verb;
            natsSubscription *raw = nullptr;
            const natsStatus status = natsConnection_Subscribe(&raw, m_connection, subject.constData(),
                                                               &ServiceDiscovery::onMessage, subscription.get());
            // Adopted before the status check, so a failed subscription's handle is released with
            // its record on return; earlier ones stay listed for stop().
            subscription->handle.reset(raw);
            if (status != NATS_OK) {
                *error =
                    QStringLiteral("Cannot answer %1: %2").arg(QString::fromUtf8(subject), Nats::errorText(status));
                return false;
            }
            // Monitoring requests are small and few; a flood of them is dropped, never queued without end.
            natsSubscription_SetPendingLimits(raw, 1000, 1024 * 1024);
            m_subscriptions.append(subscription);
        }
    }
    return true;
}

void ServiceDiscovery::stop()
{
    for (const auto &subscription : std::as_const(m_subscriptions)) {
        if (natsSubscription *raw = subscription->handle.get()) {
            // Handles already invalid are skipped, and the list is cleared afterwards, so a second
            // stop(), such as the destructor's, does nothing.
            if (natsSubscription_IsValid(raw) && natsSubscription_Unsubscribe(raw) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(raw, 0);
        }
    }
    m_subscriptions.clear();
}

QJsonObject ServiceDiscovery::identityJson(const char *type) const
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), QString::fromLatin1(type));
    object.insert(QStringLiteral("name"), m_identity.name);
    object.insert(QStringLiteral("id"), m_id);
    object.insert(QStringLiteral("version"), m_identity.version);
    object.insert(QStringLiteral("metadata"), m_identity.metadata);
    return object;
}

QJsonObject ServiceDiscovery::ping() const
{
    return identityJson("io.nats.micro.v1.ping_response");
}

QJsonObject ServiceDiscovery::info() const
{
    QJsonObject object = identityJson("io.nats.micro.v1.info_response");
    object.insert(QStringLiteral("description"), m_identity.description);
    QJsonArray endpoints;
    for (const EndpointStats &endpoint : m_endpoints()) {
        QJsonObject item;
        item.insert(QStringLiteral("name"), endpoint.name);
        item.insert(QStringLiteral("subject"), endpoint.subject);
        item.insert(QStringLiteral("queue_group"), endpoint.queueGroup);
        item.insert(QStringLiteral("metadata"), QJsonObject());
        endpoints.append(item);
    }
    object.insert(QStringLiteral("endpoints"), endpoints);
    return object;
}

QJsonObject ServiceDiscovery::stats() const
{
    QJsonObject object = identityJson("io.nats.micro.v1.stats_response");
    object.insert(QStringLiteral("started"), m_started.toString(Qt::ISODateWithMs));
    QJsonArray endpoints;
    for (const EndpointStats &endpoint : m_endpoints()) {
        QJsonObject item;
        item.insert(QStringLiteral("name"), endpoint.name);
        item.insert(QStringLiteral("subject"), endpoint.subject);
        item.insert(QStringLiteral("queue_group"), endpoint.queueGroup);
        item.insert(QStringLiteral("num_requests"), qint64(endpoint.requests));
        item.insert(QStringLiteral("num_errors"), qint64(endpoint.errors));
        item.insert(QStringLiteral("last_error"), endpoint.lastError);
        item.insert(QStringLiteral("processing_time"), endpoint.processingNs);
        // Three requests totalling 900000 ns give 300000; no requests gives 0 rather than dividing
        // by zero.
        item.insert(QStringLiteral("average_processing_time"),
                    endpoint.requests ? endpoint.processingNs / qint64(endpoint.requests) : qint64(0));
        endpoints.append(item);
    }
    object.insert(QStringLiteral("endpoints"), endpoints);
    return object;
}

void ServiceDiscovery::onMessage(natsConnection *connection, natsSubscription *, natsMsg *raw, void *closure)
{
    // Wrapped at once so the message is destroyed on every return path below.
    const Nats::Message message(raw);
    const auto *subscription = static_cast<Subscription *>(closure);
    const char *reply = natsMsg_GetReply(raw);
    // A request without a reply subject has nobody to answer, so it is ignored.
    if (!reply || !*reply)
        return;
    const ServiceDiscovery *owner = subscription->owner;
    // The one who asks names the reply subject: an answer elsewhere than an inbox would let anyone who
    // may ask write what we may write ($KV.…, another service's subjects).
    if (!owner->m_replyAllowed || !owner->m_replyAllowed(reply))
        return;
    const QJsonObject answer = subscription->verb == 0   ? owner->ping()
                               : subscription->verb == 1 ? owner->info()
                                                         : owner->stats();
    const QByteArray json = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    natsConnection_Publish(connection, reply, json.constData(), int(json.size()));
}

} // namespace Backend
