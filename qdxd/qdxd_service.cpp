#include "qdxd/qdxd_service.h"

#include "qdxd/backend_router.h"
#include "gateway/host/embedded_host.h"
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/host_request.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/client_hosts.h"
#include "qdxd/held_replies.h"
#include "qdxd/logon_pool.h"
#include "qdxd/service_watchdog.h"
#include "gateway/server/service_discovery.h"
#include "gateway/transport/nats_publisher.h"
#include "gateway/wire/session_crypto.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"
#include "gateway/wire/wire_message.h"

#include <sodium.h>

#include <algorithm>

#include <suite_version.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QMutexLocker>
#include <QTimer>

Q_LOGGING_CATEGORY(lcService, "qdxd.service")

namespace {
constexpr int HeldBatch = 5000;         // held replies sent per turn of the event loop
constexpr qsizetype MaxReplySubject = 1024;

qint64 nowMs()
{
    return EmbeddedHost::nowNs() / 1000000;
}

// At most what a delayed reply to this request takes once made: a `!size=` text is that many ASCII
// characters; any other text is a canned answer or the request's own text in it.
qint64 heldEstimate(const HostRequest::Taken &taken, qsizetype keyBytes, qsizetype subjectBytes)
{
    const qint64 text = taken.directives.size ? qint64(*taken.directives.size)
                                              : 3 * qint64(taken.request.size() + taken.ci.size()) + 64 * 1024;
    const qint64 fields = 3 * qint64(keyBytes + taken.tag.size() + taken.term.size() + taken.vondrel.size()
                                     + taken.server.size() + taken.ci.size());
    return text + fields + subjectBytes + HeldReplies::EntryOverhead + 1024;
}

// Whether more requests wait behind the one the delivery thread is handling: then its reply joins
// the next coalesced write instead of costing a system call of its own.
thread_local bool moreRequestsWaiting = false;

Wire::Message replyTo(const Wire::Message &message)
{
    Wire::Message reply;
    reply.type = Wire::Type::Reply;
    reply.requestId = message.requestId;
    reply.operation = message.operation;
    return reply;
}

void refuse(Wire::Message &reply, qint16 status, qint16 subStatus, const QString &detail = {})
{
    reply.status = status;
    reply.subStatus = subStatus;
    reply.detail = detail;
    reply.text = GatewayStatus::errorText(status, subStatus, detail);
}

// A client identity: lower-case hexadecimal, as the client library makes it.
bool validClient(const QString &client)
{
    if (client.isEmpty() || client.size() > 64)
        return false;
    for (QChar c : client) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
}
} // namespace

// What the service protocol's STATS tell of one gateway served.
struct QdxdService::GatewayCounters
{
    std::atomic<quint64> requests{0};
    std::atomic<quint64> errors{0};
    std::atomic<qint64> processingNs{0};
    QMutex mutex;
    QString lastError;

    void failed(const Wire::Message &reply)
    {
        ++errors;
        const QMutexLocker lock(&mutex);
        lastError = reply.errorText.isEmpty() ? GatewayStatus::errorText(qint16(reply.status), qint16(reply.subStatus),
                                                                         reply.detail)
                                              : reply.errorText;
    }
};

struct QdxdService::Subscriber
{
    QdxdService *service = nullptr;
    QString gatewayKey;
    std::shared_ptr<GatewayCounters> counters;
    Nats::Subscription requests;
    Nats::Subscription cancels;
    Nats::Subscription keys;
    ServiceWatchdog::Lane *requestLane = nullptr;
    ServiceWatchdog::Lane *cancelLane = nullptr;
};

// A logon waiting for its password check on the pool. The sealed password is opened only there and
// wiped however the check ends.
struct QdxdService::Logon
{
    QString gatewayKey;
    Wire::Message message;
    Wire::Message reply;
    QByteArray replySubject;
    QByteArray oldSessionId;
};

namespace {
// The gateway whose request the delivery thread is handling, so that its refusals are counted there.
thread_local QdxdService::GatewayCounters *handling = nullptr;
} // namespace

QdxdService::QdxdService(QdxdOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_hosts(std::make_unique<ClientHosts>(m_options.maxClients))
    , m_held(std::make_unique<HeldReplies>(HeldReplies::Limits{m_options.heldPerClient,
                                                                qint64(m_options.heldMiBPerClient) * 1024 * 1024,
                                                                m_options.heldTotal,
                                                                qint64(m_options.heldMiBTotal) * 1024 * 1024}))
    , m_watchdog(new ServiceWatchdog(this))
    , m_heldTimer(new QTimer(this))
{
    for (const QString &prefix : m_options.replyPrefixes)
        m_replyPrefixes.append(prefix.toUtf8());
    m_heldTimer->setObjectName(QStringLiteral("heldRepliesTimer"));
    m_heldTimer->setSingleShot(true);
    m_heldTimer->setTimerType(Qt::PreciseTimer);
    connect(m_heldTimer, &QTimer::timeout, this, &QdxdService::answerDue);
    auto *summary = new QTimer(this);
    summary->setObjectName(QStringLiteral("countersTimer"));
    connect(summary, &QTimer::timeout, this, &QdxdService::logCounters);
    summary->start(60 * 1000);
}

QdxdService::~QdxdService()
{
    // The delivery threads finish what they hold and stop before the state they use goes. One time
    // limit for all of them: with the server gone no drain completes, and the exit must not wait
    // for each subscription in turn.
    const QDeadlineTimer drainLimit(2000);
    for (const auto &subscriber : std::as_const(m_subscribers)) {
        for (natsSubscription *subscription :
             {subscriber->requests.get(), subscriber->cancels.get(), subscriber->keys.get()}) {
            if (subscription && natsSubscription_IsValid(subscription)
                && natsSubscription_Drain(subscription) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(subscription, std::max<qint64>(1, drainLimit.remainingTime()));
        }
    }
    if (m_discovery)
        m_discovery->stop();
    m_subscribers.clear();
    m_logons.reset(); // the checks in hand finish and answer while the stores are still there
    if (m_router)
        m_router->stop();
    m_bulk.reset();
    m_throttle.reset();
    m_sessions.reset();
    m_connection.reset();
}

bool QdxdService::start(QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    if (!m_options.usersFile.isEmpty()) {
        m_users = std::make_unique<UserStore>(m_options.lockoutFailures, m_options.lockoutSeconds);
        if (!m_users->load(m_options.usersFile, error))
            return false;
        m_logons = std::make_unique<LogonPool>(m_options.logonWorkers, m_options.logonQueue);
    }
    if (m_options.keyFile.isEmpty()) {
        m_keys = GatewayKeys::ephemeral();
        qCWarning(lcService) << "no key file (qdxd keygen FILE, then --key-file FILE): this process made keys of its own, "
                                "so its sessions hold only here and clients that pinned another key refuse it";
    } else {
        m_keys = GatewayKeys::load(m_options.keyFile, error);
        if (!m_keys)
            return false;
    }
    const GatewayArgs::Route server = GatewayArgs::route(m_options.server + QStringLiteral("/X"));
    QString problem;
    Nats::Options options = Nats::makeOptions(server.serverUrl(), server.tls, QStringLiteral("qdxd"), &problem);
    if (!options) {
        *error = problem;
        return false;
    }
    // The servers are taken in the order given (the client library's own connections spread at
    // random): several qdxd processes spread over a cluster by listing its servers in different orders.
    natsOptions_SetNoRandomize(options.get(), true);
    natsOptions_SetReconnectedCB(options.get(), &QdxdService::onReconnected, nullptr);
    natsOptions_SetDisconnectedCB(options.get(), &QdxdService::onDisconnected, nullptr);
    natsConnection *connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, options.get());
    m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), Nats::errorText(status));
        return false;
    }
    qCInfo(lcService).noquote() << "connected to" << connectedUrl(connection);
    // Replies to requests that come in bursts go out together on a connection of their own.
    Nats::Options bulkOptions = Nats::makeOptions(server.serverUrl(), server.tls, QStringLiteral("qdxd (replies)"), &problem);
    if (bulkOptions)
        m_bulk = Nats::CoalescingPublisher::connect(bulkOptions.get(), server.serverUrl(), &problem);
    if (!m_bulk) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), problem);
        return false;
    }
    if (m_options.sessionStore) {
        m_sessions = SessionStore::open(connection, *m_keys, m_options.sessionTtlSeconds, m_options.sessionStoreBytes,
                                        m_options.replicas, &problem);
        if (!m_sessions) {
            *error = QStringLiteral("Cannot keep sessions on %1 (start nats-server with JetStream, or use "
                                    "--no-session-store): %2")
                         .arg(server.serverUrl(), problem);
            return false;
        }
    }
    BackendRouter::Settings routing;
    routing.simulate = m_options.simulate;
    routing.defaultServer = m_options.defaultServer;
    routing.routes = m_options.routes;
    m_router = std::make_unique<BackendRouter>(connection, routing);
    if (!m_router->start(error))
        return false;
    m_throttle = std::make_unique<LogonThrottle>(m_sessions.get(), m_options.lockoutFailures, m_options.lockoutSeconds);
    for (const QString &name : m_options.gateways) {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->service = this;
        subscriber->gatewayKey = name.toCaseFolded();
        subscriber->requestLane = &m_watchdog->addLane();
        subscriber->cancelLane = &m_watchdog->addLane();
        subscriber->counters = std::make_shared<GatewayCounters>();
        m_counters.insert(subscriber->gatewayKey, subscriber->counters);
        natsSubscription *raw = nullptr;
        status = natsConnection_QueueSubscribe(&raw, connection, Wire::requestSubject(subscriber->gatewayKey).constData(),
                                               Wire::QueueGroup, &QdxdService::onRequest, subscriber.get());
        subscriber->requests.reset(raw);
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, 1000000, int(Wire::MaxMessageBytes) * 16);
        raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_Subscribe(&raw, connection, Wire::cancelSubject(subscriber->gatewayKey).constData(),
                                              &QdxdService::onCancel, subscriber.get());
        subscriber->cancels.reset(raw);
        raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_QueueSubscribe(&raw, connection, Wire::keySubject(subscriber->gatewayKey).constData(),
                                                   Wire::QueueGroup, &QdxdService::onKey, subscriber.get());
        subscriber->keys.reset(raw);
        if (status != NATS_OK) {
            *error = QStringLiteral("Cannot serve gateway %1: %2").arg(name, Nats::errorText(status));
            return false;
        }
        m_subscribers.append(subscriber);
    }
    if (!startDiscovery(error))
        return false;
    status = natsConnection_FlushTimeout(connection, 5000);
    if (status != NATS_OK) {
        *error = QStringLiteral("The NATS server did not confirm the subscriptions: %1").arg(Nats::errorText(status));
        return false;
    }
    qCInfo(lcService) << "serving" << m_options.gateways << "on" << server.serverUrl()
                      << (m_sessions ? QStringLiteral("with sessions in the key-value store (%1 %2)")
                                           .arg(m_sessions->replicas())
                                           .arg(m_sessions->replicas() == 1 ? "copy" : "copies")
                                     : QStringLiteral("with sessions in this process"))
                      << (m_options.requireSession ? "for clients in session only" : "");
    m_watchdog->ready(QStringLiteral("serving %1").arg(m_options.gateways.join(QStringLiteral(", "))));
    return true;
}

QString QdxdService::connectedUrl(natsConnection *connection)
{
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK)
        return QStringLiteral("(unknown)");
    return QString::fromUtf8(url);
}

void QdxdService::onReconnected(natsConnection *connection, void *)
{
    qCInfo(lcService).noquote() << "connected to" << connectedUrl(connection) << "again";
}

void QdxdService::onDisconnected(natsConnection *connection, void *)
{
    if (!natsConnection_IsClosed(connection)) // not when it closes on the way out
        qCWarning(lcService) << "lost the NATS server; trying the others";
}

void QdxdService::onRequest(natsConnection *, natsSubscription *subscription, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    const ServiceWatchdog::Busy busy(*subscriber->requestLane);
    const qint64 startNs = EmbeddedHost::nowNs();
    int waiting = 0;
    moreRequestsWaiting = natsSubscription_GetPending(subscription, &waiting, nullptr) == NATS_OK && waiting > 0;
    handling = subscriber->counters.get();
    subscriber->service->handle(subscriber->gatewayKey, raw);
    handling = nullptr;
    moreRequestsWaiting = false;
    ++subscriber->counters->requests;
    subscriber->counters->processingNs += EmbeddedHost::nowNs() - startNs;
}

void QdxdService::onCancel(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    const ServiceWatchdog::Busy busy(*subscriber->cancelLane);
    subscriber->service->handleCancel(subscriber->gatewayKey, raw);
}

bool QdxdService::replyAllowed(const char *subject) const
{
    const QByteArrayView text(subject ? subject : "");
    if (text.isEmpty() || text.size() > MaxReplySubject)
        return false;
    // One literal subject: no blanks or control characters, no empty token, no wildcard token.
    for (const QByteArrayView token : QByteArray::fromRawData(text.data(), text.size()).split('.')) {
        if (token.isEmpty() || token == "*" || token == ">")
            return false;
        for (const char c : token) {
            if (uchar(c) <= 32 || uchar(c) == 127)
                return false;
        }
    }
    for (const QByteArray &prefix : m_replyPrefixes) {
        if (text.size() > prefix.size() && text.startsWith(prefix))
            return true;
    }
    return false;
}

void QdxdService::noteDropped(const char *subject)
{
    const quint64 dropped = ++m_repliesDropped;
    // The first, then every tenfold: a flood cannot flood the journal. The subject is no secret, but
    // it is the sender's text: shown shortened, control characters as '?'.
    if (dropped == 1 || dropped == 10 || dropped == 100 || dropped % 1000 == 0)
        qCWarning(lcService).noquote() << "reply to" << GatewayStatus::shown(QString::fromUtf8(subject ? subject : ""))
                                       << "dropped: not an inbox subject (" << dropped << "dropped so far)";
}

void QdxdService::onKey(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    Wire::Message reply;
    reply.type = Wire::Type::PublicKey;
    reply.publicKey = subscriber->service->m_keys->publicKey();
    subscriber->service->publish(natsMsg_GetReply(raw), reply);
}

QByteArray QdxdService::provenSession(natsMsg *raw, const Wire::Message &message) const
{
    const QByteArray idText = message.sessionId.toLatin1();
    if (idText.size() != SessionCrypto::SessionIdBytes * 2 || message.sessionId.toLower() != message.sessionId)
        return {};
    const QByteArray id = QByteArray::fromHex(idText);
    if (id.size() != SessionCrypto::SessionIdBytes || id.toHex() != idText)
        return {};
    const char *given = nullptr;
    if (natsMsgHeader_Get(raw, SessionCrypto::ProofHeader, &given) != NATS_OK || !given)
        return {};
    QByteArray secret = m_keys->tokenSecret(id);
    const char *replySubject = natsMsg_GetReply(raw);
    const bool proven = SessionCrypto::proofMatches(secret, QByteArray(natsMsg_GetSubject(raw)),
                                                    QByteArray(replySubject ? replySubject : ""), natsMsg_GetData(raw),
                                                    natsMsg_GetDataLength(raw), QByteArray(given));
    wipe(secret);
    if (!proven)
        qCDebug(lcService) << "a message naming a session without its proof is answered as outside a session";
    return proven ? id : QByteArray();
}

void QdxdService::publish(const char *replyTo, const Wire::Message &reply)
{
    if (reply.status != 0 && handling)
        handling->failed(reply);
    if (!replyTo || !*replyTo)
        return;
    if (!replyAllowed(replyTo)) {
        noteDropped(replyTo);
        return;
    }
    const QByteArray encoded = Wire::encode(reply);
    // The last of a burst, and a lone reply, go out at once; the replies before it collect.
    const natsStatus status = moreRequestsWaiting && m_bulk
                                  ? m_bulk->publish(replyTo, nullptr, encoded.constData(), int(encoded.size()))
                                  : natsConnection_Publish(m_connection.get(), replyTo, encoded.constData(),
                                                           int(encoded.size()));
    if (status != NATS_OK)
        qCWarning(lcService) << "reply to" << replyTo << "not sent:" << Nats::errorText(status);
}

void QdxdService::handle(const QString &gatewayKey, natsMsg *raw)
{
    const char *replySubject = natsMsg_GetReply(raw);
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message) {
        qCWarning(lcService) << "unreadable message on gateway" << gatewayKey << "dropped:" << decoded.error;
        Wire::Message reply;
        reply.type = Wire::Type::Error;
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, decoded.error);
        publish(replySubject, reply);
        return;
    }
    Wire::Message &message = *decoded.message;
    const QByteArray sessionId = provenSession(raw, message);
    switch (message.type) {
    case Wire::Type::Request:
        answer(gatewayKey, message, sessionId, replySubject);
        break;
    case Wire::Type::StartSession:
    case Wire::Type::StopSession:
    case Wire::Type::QueryStatus:
        session(gatewayKey, message, sessionId, replySubject);
        break;
    default: {
        Wire::Message reply = replyTo(message);
        reply.type = Wire::Type::Error;
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage,
               QStringLiteral("a message of type %1 is not a request").arg(int(message.type)));
        publish(replySubject, reply);
        break;
    }
    }
}

std::shared_ptr<EmbeddedHost> QdxdService::hostFor(const QString &gatewayKey, const QString &client)
{
    return m_hosts->get(gatewayKey + u'/' + client, [&gatewayKey] {
        return std::make_shared<EmbeddedHost>(gatewayKey.toUpper(), EmbeddedHost::Served::OverNetwork);
    });
}

bool QdxdService::saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId,
                              QString *error)
{
    if (!m_sessions)
        return true; // the host itself holds the session
    QString problem;
    if (!m_sessions->save(gatewayKey, sessionId, host.session(), &problem)) {
        qCWarning(lcService) << "a session could not be kept:" << problem;
        if (error)
            *error = problem;
        return false;
    }
    return true;
}

std::shared_ptr<EmbeddedHost> QdxdService::clientHost(const QString &gatewayKey, const Wire::Message &message,
                                                      const QByteArray &sessionId, bool complete,
                                                      const QString &incomplete, Wire::Message &reply,
                                                      const char *replySubject, bool *stale)
{
    *stale = false;
    QString problem;
    std::shared_ptr<EmbeddedHost> host;
    if (!complete) {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, incomplete);
    } else if (!sessionId.isEmpty()) {
        host = hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(sessionId.toHex()));
        if (!m_sessions)
            return host; // the host itself holds the session
        const auto loaded = m_sessions->load(gatewayKey, sessionId, &problem);
        if (problem.isEmpty()) {
            host->restoreSession(loaded ? loaded->session : EmbeddedHost::Session{});
            *stale = loaded && loaded->stale;
            return host;
        }
        // Unread is not gone: the client keeps the session it knows of and may try again.
        qCWarning(lcService) << "the session store could not be read:" << problem;
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem);
    } else if (message.type != Wire::Type::Request || validClient(message.client)) {
        return hostFor(gatewayKey, QStringLiteral("c/") + message.client);
    } else {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, incomplete);
    }
    publish(replySubject, reply);
    return nullptr;
}

void QdxdService::answer(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId,
                         const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    bool stale = false;
    const std::shared_ptr<EmbeddedHost> host =
        clientHost(gatewayKey, message, sessionId, !message.requestId.isEmpty() && validClient(message.client),
                   QStringLiteral("the request has no valid client identity or request identifier"), reply,
                   replySubject, &stale);
    if (!host)
        return;
    const bool inSession = host->session().open;
    if (m_options.requireSession && !inSession) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionRequired);
        publish(replySubject, reply);
        return;
    }
    HostRequest::Submission sent;
    sent.operation = GatewayOperation(message.operation);
    sent.kind = HostReply::Kind(message.kind);
    sent.clientContext = message.clientContext;
    sent.ci = message.ci;
    sent.request = message.request;
    sent.tag = message.tag;
    sent.term = message.term;
    sent.key = message.key;
    sent.vondrel = message.vondrel;
    sent.server = message.server;
    sent.cacheIndex = QVariant::fromValue(qint16(message.cacheIndex));
    if (const qint16 refusal = HostRequest::refusal(sent)) {
        refuse(reply, GatewayStatus::SendFailed, refusal);
        publish(replySubject, reply);
        return;
    }
    const BackendRouter::Decision route =
        m_router ? m_router->decide(gatewayKey, message) : BackendRouter::Decision{};
    if (route.kind == BackendRouter::Decision::Refuse) {
        refuse(reply, GatewayStatus::BackendFailed, route.subStatus, route.detail);
        publish(replySubject, reply);
        return;
    }
    HostRequest::Taken taken = HostRequest::take(sent);
    EmbeddedHost::Session before;
    if (inSession && m_sessions) {
        // The replay keys of a stored session live in the store, one entry each; the host is told
        // only whether this request's key is among them.
        before = host->session();
        if (!sent.key.isEmpty()) {
            EmbeddedHost::Session known = before;
            known.recordedKeys.clear();
            if (m_sessions->replayed(gatewayKey, sessionId, sent.key))
                known.recordedKeys.append(sent.key);
            host->restoreSession(known);
        }
    }
    HostRequest::admit(*host, sent, taken);
    if (inSession && m_sessions) {
        // Written only when what the session shows changed, or to keep it from expiring in use.
        const EmbeddedHost::Session after = host->session();
        if (stale || after.lastTag != before.lastTag || after.lastWasReplay != before.lastWasReplay)
            saveSession(*host, gatewayKey, sessionId);
    }
    reply.cacheIndex = taken.cacheIndex;
    reply.ageGen = taken.ageGen;
    if (route.kind == BackendRouter::Decision::Forward) {
        forward(gatewayKey, message, route, host, taken, reply, QByteArray(replySubject ? replySubject : ""));
        return;
    }
    simulate(gatewayKey, *host, taken, reply, QByteArray(replySubject ? replySubject : ""), message.client,
             message.clientContext, message.requestId);
}

void QdxdService::forward(const QString &gatewayKey, const Wire::Message &message,
                          const BackendRouter::Decision &route, const std::shared_ptr<EmbeddedHost> &host,
                          const HostRequest::Taken &taken, const Wire::Message &reply, const QByteArray &replySubject)
{
    BackendRouter::Request request;
    request.gatewayKey = gatewayKey;
    request.subject = route.subject;
    request.kind = HostReply::Kind(message.kind);
    request.typeWord = route.typeWord;
    request.ci = message.ci;
    request.server = route.server;
    request.text = message.request; // as the client wrote it: directives are the simulation's, not the backend's
    request.vondrel = message.vondrel;
    request.key = message.key;
    request.context = message.clientContext;
    request.requestId = message.requestId;
    request.client = message.client;
    if (const EmbeddedHost::Session session = host->session(); session.open) {
        request.user = session.userId;
        request.zebId = session.zebId;
    }
    // The client's own wait travels; a client that does not say waits as long as its library would.
    request.waitMs = message.deadlineMs > 0 ? message.deadlineMs : message.waited ? 60 * 1000 : 120 * 1000;
    const QString server = route.server;
    const std::shared_ptr<GatewayCounters> counters = m_counters.value(gatewayKey);
    const qint64 startNs = EmbeddedHost::nowNs();
    auto done = [this, gatewayKey, host, taken, reply = Wire::Message(reply), replySubject, server, counters, startNs,
                 client = message.client, context = message.clientContext, requestId = message.requestId](const BackendRouter::Outcome &outcome) mutable {
        handling = counters.get();
        const auto counted = qScopeGuard([&] {
            handling = nullptr;
            if (counters)
                counters->processingNs += EmbeddedHost::nowNs() - startNs;
        });
        if (outcome.noResponders) {
            if (m_router->simulates()) {
                simulate(gatewayKey, *host, taken, reply, replySubject, client, context, requestId);
            } else {
                refuse(reply, GatewayStatus::BackendFailed, GatewayStatus::NoBackend, GatewayStatus::shown(server));
                publish(replySubject.constData(), reply);
            }
            return;
        }
        reply.status = outcome.status;
        reply.subStatus = outcome.subStatus;
        reply.text = outcome.text;
        reply.detail = outcome.detail;
        reply.errorText = outcome.errorText;
        reply.vondrel = outcome.vondrel;
        reply.server = outcome.server;
        publish(replySubject.constData(), reply);
    };
    QString detail;
    if (const qint16 failure = m_router->forward(request, std::move(done), &detail)) {
        Wire::Message refused = reply;
        refuse(refused, GatewayStatus::BackendFailed, failure, detail);
        publish(replySubject.constData(), refused);
    }
}

void QdxdService::simulate(const QString &gatewayKey, const EmbeddedHost &host, const HostRequest::Taken &taken,
                           Wire::Message reply, const QByteArray &replySubject, const QString &client,
                           const QString &context, const QString &requestId)
{
    const int delayMs = taken.directives.noReply ? 0 : taken.directives.delayMs.value_or(0);
    const QString clientKey = gatewayKey + u'/' + client;
    qint64 reserved = 0;
    if (delayMs > 0) {
        // Room for the held reply is taken before it is made: a refused `!size=` text is never built.
        if (!replyAllowed(replySubject.constData())) {
            noteDropped(replySubject.constData());
            return;
        }
        reserved = heldEstimate(taken, client.size() + context.size() + requestId.size(), replySubject.size());
        const HeldReplies::Refusal refusal = m_held->reserve(clientKey, reserved);
        if (refusal != HeldReplies::Refusal::None) {
            const HeldReplies::Limits &limits = m_held->limits();
            refuse(reply, GatewayStatus::HostRefused, GatewayStatus::TooManyHeld,
                   refusal == HeldReplies::Refusal::Client
                       ? QStringLiteral("at most %1 replies or %2 MiB for one client")
                             .arg(limits.perClient)
                             .arg(limits.perClientBytes / (1024 * 1024))
                       : QStringLiteral("at most %1 replies or %2 MiB in all")
                             .arg(limits.total)
                             .arg(limits.totalBytes / (1024 * 1024)));
            publish(replySubject.constData(), reply);
            return;
        }
    }
    const QString routing =
        m_router && taken.kind == HostReply::Kind::Qdx ? m_router->describe(gatewayKey) : QString();
    const HostReply::Answer answer = HostRequest::answer(host, taken, routing);
    reply.status = answer.status;
    reply.subStatus = answer.subStatus;
    reply.text = answer.text;
    reply.detail = answer.detail;
    reply.vondrel = taken.vondrel;
    reply.server = taken.server;
    if (taken.directives.noReply)
        return; // never answered: the client times out
    if (delayMs <= 0) {
        publish(replySubject.constData(), reply);
        return;
    }
    const bool first = m_held->hold(clientKey, reserved, clientKey + u'/' + context, requestId, nowMs() + delayMs,
                                    {replySubject, Wire::encode(reply)});
    if (first || m_draining)
        QMetaObject::invokeMethod(this, &QdxdService::answerDue, Qt::QueuedConnection);
}

void QdxdService::answerDue()
{
    const qint64 now = nowMs();
    const std::vector<HeldReplies::Reply> due =
        m_held->takeDue(now, HeldBatch, m_draining ? m_drainEndMs : std::numeric_limits<qint64>::max());
    for (const HeldReplies::Reply &reply : due) {
        const natsStatus status = natsConnection_Publish(m_connection.get(), reply.subject.constData(),
                                                         reply.encoded.constData(), int(reply.encoded.size()));
        if (status != NATS_OK)
            qCDebug(lcService) << "delayed reply not sent:" << Nats::errorText(status);
    }
    if (int(due.size()) == HeldBatch) {
        m_heldTimer->start(0); // more are due: after the events waiting meanwhile
        return;
    }
    const std::optional<qint64> next = m_held->nextDue();
    if (!next) {
        m_heldTimer->stop();
        finishDrainIfDone();
        return;
    }
    m_heldTimer->start(int(qBound(qint64(0), *next - now, qint64(std::numeric_limits<int>::max()))));
}

void QdxdService::handleCancel(const QString &gatewayKey, natsMsg *raw)
{
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || decoded.message->type != Wire::Type::Cancel) {
        qCWarning(lcService) << "unreadable cancel on gateway" << gatewayKey << "dropped:" << decoded.error;
        return;
    }
    const Wire::Message &cancel = *decoded.message;
    if (m_router)
        m_router->cancel(gatewayKey, cancel.client, cancel.clientContext, cancel.requestId);
    // Found by its client context: the other held replies are not looked at.
    const int dropped = m_held->cancel(gatewayKey + u'/' + cancel.client + u'/' + cancel.clientContext, cancel.requestId);
    if (dropped)
        qCDebug(lcService) << "dropped" << dropped << "cancelled requests";
    if (dropped && m_draining)
        QMetaObject::invokeMethod(this, &QdxdService::finishDrainIfDone, Qt::QueuedConnection);
}

void QdxdService::session(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId,
                          const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    if (message.type == Wire::Type::StartSession) {
        auto logon = std::make_shared<Logon>();
        logon->gatewayKey = gatewayKey;
        logon->replySubject = QByteArray(replySubject ? replySubject : "");
        logon->reply = reply;
        logon->oldSessionId = sessionId;
        logon->message = std::move(message);
        if (!m_logons || logon->message.userId.trimmed().isEmpty() || logon->message.sealedLogon.isEmpty()) {
            finishLogon(*logon); // no password to check, or refused without a check
            return;
        }
        // The check takes tens of milliseconds: on the pool, so no other request waits behind it.
        if (!m_logons->submit([this, logon] { finishLogon(*logon); })) {
            refuse(logon->reply, GatewayStatus::SessionFailed, GatewayStatus::LogonBusy);
            publish(logon->replySubject.constData(), logon->reply);
        }
        return;
    }
    bool stale = false;
    const std::shared_ptr<EmbeddedHost> host =
        clientHost(gatewayKey, message, sessionId, true, QString(), reply, replySubject, &stale);
    if (!host)
        return;
    if (message.type == Wire::Type::QueryStatus) {
        const EmbeddedHost::Status status = host->status();
        reply.inSession = status.inSession ? 1 : 0;
        reply.requestTag = status.requestTag;
        reply.userId = status.userId;
        reply.zebId = status.zebId;
        reply.recordReplay = status.recordReplay;
        publish(replySubject, reply);
        return;
    }
    const EmbeddedHost::Session before = host->session();
    EmbeddedHost::Outcome outcome = host->stopSession();
    if (outcome.status == GatewayStatus::Ok && m_sessions) {
        QString problem;
        if (!m_sessions->remove(gatewayKey, sessionId, &problem)) {
            // Not removed, so not stopped: the store still holds the session.
            qCWarning(lcService) << "a session could not be stopped:" << problem;
            host->restoreSession(before);
            outcome = {GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem};
        }
    }
    refuse(reply, outcome.status, outcome.subStatus, outcome.detail);
    if (outcome.status == GatewayStatus::Ok)
        reply.text.clear();
    publish(replySubject, reply);
}

void QdxdService::finishLogon(Logon &logon)
{
    startSession(logon.gatewayKey, logon.message, logon.oldSessionId, logon.reply);
    publish(logon.replySubject.constData(), logon.reply);
}

void QdxdService::startSession(const QString &gatewayKey, Wire::Message &message, const QByteArray &oldSessionId,
                               Wire::Message &reply)
{
    const QString user = message.userId.trimmed();
    if (user.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing);
        return;
    }
    if (message.sealedLogon.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing);
        return;
    }
    std::optional<SessionCrypto::OpenedLogon> logon = SessionCrypto::openLogon(message.sealedLogon, m_keys->boxKeys());
    if (!logon) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::LogonNotSealed, gatewayKey.toUpper());
        return;
    }
    auto wipePassword = qScopeGuard([&logon] { wipe(logon->password); });
    if (logon->password.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing);
        return;
    }
    if (m_users) {
        if (m_throttle->admit(gatewayKey, user) == LogonThrottle::Verdict::Locked) {
            refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::UserLocked, GatewayStatus::shown(user));
            return;
        }
        // A store that did not answer the throttle's read would not keep the session either: refused
        // now, before the password is looked at, rather than after more calls that time out.
        QString problem;
        if (m_sessions && m_sessions->unreachable(&problem)) {
            refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem);
            return;
        }
        const bool accepted = m_users->verify(user, logon->password);
        if (!accepted) {
            const bool locked = m_throttle->failed(gatewayKey, user) == LogonThrottle::Verdict::Locked;
            refuse(reply, GatewayStatus::SessionFailed, locked ? GatewayStatus::UserLocked : GatewayStatus::LogonRefused,
                   locked ? GatewayStatus::shown(user) : QString());
            return;
        }
        m_throttle->succeeded(gatewayKey, user);
    }
    // A new logon of a client in session replaces its session.
    if (!oldSessionId.isEmpty()) {
        QString ignored; // the old session then ends with the bucket's age limit
        if (m_sessions)
            m_sessions->remove(gatewayKey, oldSessionId, &ignored);
        hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(oldSessionId.toHex()))->restoreSession({});
    }
    SessionCrypto::Token token;
    token.id.resize(SessionCrypto::SessionIdBytes);
    randombytes_buf(token.id.data(), size_t(token.id.size()));
    token.secret = m_keys->tokenSecret(token.id);
    const std::shared_ptr<EmbeddedHost> host =
        hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(token.id.toHex()));
    host->restoreSession({});
    // The password was checked above; the host only sees that there was one.
    EmbeddedHost::Outcome outcome = host->startSession(message.userId, QStringLiteral("*"), message.zebId, message.controlNode);
    QString problem;
    if (outcome.status == GatewayStatus::Ok && !saveSession(*host, gatewayKey, token.id, &problem)) {
        host->restoreSession({});
        // A store that does not answer (no quorum) is told apart from one that refused the write (full).
        QString unreachable;
        outcome = m_sessions && m_sessions->unreachable(&unreachable)
                      ? EmbeddedHost::Outcome{GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable,
                                              unreachable}
                      : EmbeddedHost::Outcome{GatewayStatus::SessionFailed, GatewayStatus::SessionNotKept,
                                              gatewayKey.toUpper()};
    }
    refuse(reply, outcome.status, outcome.subStatus, outcome.detail);
    if (outcome.status == GatewayStatus::Ok) {
        reply.text.clear();
        reply.sealedToken = SessionCrypto::sealToken(token, logon->clientPublicKey);
    }
    token.wipe();
}

int QdxdService::delayedInHand() const
{
    return int(m_held->size());
}

QdxdService::Counters QdxdService::counters() const
{
    Counters counters;
    counters.repliesDropped = m_repliesDropped;
    counters.heldRefused = m_held->refused();
    counters.held = m_held->size();
    counters.heldBytes = m_held->bytes();
    counters.cancelVisits = m_held->cancelVisits();
    counters.logonsBusy = m_logons ? m_logons->refused() : 0;
    counters.hostsEvicted = m_hosts->evicted();
    counters.hosts = m_hosts->size();
    return counters;
}

void QdxdService::logCounters()
{
    const Counters now = counters();
    if (now.repliesDropped == m_logged.repliesDropped && now.heldRefused == m_logged.heldRefused
        && now.logonsBusy == m_logged.logonsBusy && now.hostsEvicted == m_logged.hostsEvicted
        && now.held == m_logged.held)
        return;
    m_logged = now;
    qCInfo(lcService) << "holding" << now.held << "delayed replies (" << now.heldBytes / 1024 << "KiB) for" << now.hosts
                      << "clients; so far refused" << now.heldRefused << "delayed replies and" << now.logonsBusy
                      << "logons as busy, dropped" << now.repliesDropped << "replies to non-inbox subjects, let go of"
                      << now.hostsEvicted << "idle clients";
}

void QdxdService::drain()
{
    if (m_draining)
        return;
    m_draining = true;
    m_watchdog->stopping();
    // What is due within the drain time is answered at its time; what is due later is answered now,
    // early, since this process will not be there to answer it.
    m_drainEndMs = nowMs() + qint64(m_options.drainSeconds) * 1000;
    qCInfo(lcService) << "draining: no new requests; answering" << m_held->size() << "in hand";
    for (const auto &subscriber : std::as_const(m_subscribers))
        natsSubscription_DrainTimeout(subscriber->requests.get(), qint64(m_options.drainSeconds) * 1000);
    m_drainDeadline = new QTimer(this);
    m_drainDeadline->setSingleShot(true);
    connect(m_drainDeadline, &QTimer::timeout, this, [this] {
        // Out of time: what is still held is answered now rather than never, and a drain the server
        // cannot confirm (it is gone) is not waited for any longer.
        m_drainEndMs = std::numeric_limits<qint64>::min();
        answerDue();
        finishDrainIfDone();
    });
    m_drainDeadline->start(m_options.drainSeconds * 1000);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &QdxdService::finishDrainIfDone);
    poll->start(20);
    answerDue();
}

void QdxdService::finishDrainIfDone()
{
    if (!m_draining || m_held->size() > 0)
        return;
    if (m_router && m_router->counts().inFlight > 0 && m_drainDeadline->isActive())
        return; // backend replies still to come, within the drain time
    if (m_drainDeadline->isActive()) {
        for (const auto &subscriber : std::as_const(m_subscribers)) {
            if (natsSubscription_IsValid(subscriber->requests.get()))
                return; // still answering what it had received
        }
    }
    m_draining = false;
    // What went out reaches the server before the exit; without a server nothing can be confirmed.
    if (natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        if (m_bulk)
            m_bulk->confirm(2000);
        natsConnection_FlushTimeout(m_connection.get(), 2000);
    }
    logCounters();
    qCInfo(lcService) << "drained";
    Q_EMIT drained();
}

BackendRouter::Counts QdxdService::backendCounts() const
{
    return m_router ? m_router->counts() : BackendRouter::Counts{};
}

bool QdxdService::startDiscovery(QString *error)
{
    Backend::ServiceDiscovery::Identity identity;
    identity.name = QStringLiteral("qdxd");
    identity.version = Backend::ServiceDiscovery::semanticVersion(QString::fromLatin1(SuiteVersion::text));
    identity.description = QStringLiteral("QDX gateway service");
    identity.metadata.insert(QStringLiteral("gateways"), m_options.gateways.join(u','));
    identity.metadata.insert(QStringLiteral("simulate"), m_options.simulate ? QStringLiteral("true") : QStringLiteral("false"));
    QList<std::pair<QString, std::shared_ptr<GatewayCounters>>> served;
    for (const QString &name : m_options.gateways)
        served.append({name, m_counters.value(name.toCaseFolded())});
    m_discovery = std::make_unique<Backend::ServiceDiscovery>(m_connection.get(), identity, [served] {
        QList<Backend::EndpointStats> endpoints;
        for (const auto &[name, counters] : served) {
            Backend::EndpointStats endpoint;
            endpoint.name = Backend::ServiceDiscovery::serviceName(name);
            endpoint.subject = QString::fromUtf8(Wire::requestSubject(name.toCaseFolded()));
            endpoint.queueGroup = QString::fromLatin1(Wire::QueueGroup);
            if (counters) {
                endpoint.requests = counters->requests;
                endpoint.errors = counters->errors;
                endpoint.processingNs = counters->processingNs;
                const QMutexLocker lock(&counters->mutex);
                endpoint.lastError = counters->lastError;
            }
            endpoints.append(endpoint);
        }
        return endpoints;
    });
    return m_discovery->start(error);
}
