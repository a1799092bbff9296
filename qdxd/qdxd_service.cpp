#include "qdxd/qdxd_service.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "gateway/host/host_request.h"
#include "gateway/wire/session_crypto.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"

#include <sodium.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QTimer>

Q_LOGGING_CATEGORY(lcService, "qdxd.service")

namespace {
constexpr qsizetype MaxHostsKept = 10000;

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

struct QdxdService::Subscriber
{
    QdxdService *service = nullptr;
    QString gatewayKey;
    Nats::Subscription requests;
    Nats::Subscription cancels;
    Nats::Subscription keys;
};

QdxdService::QdxdService(QdxdOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

QdxdService::~QdxdService()
{
    // The delivery threads finish what they hold and stop before the state they use goes.
    for (const auto &subscriber : std::as_const(m_subscribers)) {
        for (natsSubscription *subscription :
             {subscriber->requests.get(), subscriber->cancels.get(), subscriber->keys.get()}) {
            if (subscription && natsSubscription_IsValid(subscription)
                && natsSubscription_Drain(subscription) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(subscription, 2000);
        }
    }
    m_subscribers.clear();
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
    natsConnection *connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, options.get());
    m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), Nats::errorText(status));
        return false;
    }
    if (m_options.sessionStore) {
        m_sessions = SessionStore::open(connection, *m_keys, m_options.sessionTtlSeconds, m_options.sessionStoreBytes,
                                        &problem);
        if (!m_sessions) {
            *error = QStringLiteral("Cannot keep sessions on %1 (start nats-server with JetStream, or use "
                                    "--no-session-store): %2")
                         .arg(server.serverUrl(), problem);
            return false;
        }
    }
    m_throttle = std::make_unique<LogonThrottle>(m_sessions.get(), m_options.lockoutFailures, m_options.lockoutSeconds);
    for (const QString &name : m_options.gateways) {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->service = this;
        subscriber->gatewayKey = name.toCaseFolded();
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
    status = natsConnection_FlushTimeout(connection, 5000);
    if (status != NATS_OK) {
        *error = QStringLiteral("The NATS server did not confirm the subscriptions: %1").arg(Nats::errorText(status));
        return false;
    }
    qCInfo(lcService) << "serving" << m_options.gateways << "on" << server.serverUrl()
                      << (m_sessions ? "with sessions in the key-value store" : "with sessions in this process")
                      << (m_options.requireSession ? "for clients in session only" : "");
    return true;
}

void QdxdService::onRequest(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    subscriber->service->handle(subscriber->gatewayKey, raw);
}

void QdxdService::onCancel(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    subscriber->service->handleCancel(subscriber->gatewayKey, raw);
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
    if (!replyTo || !*replyTo)
        return;
    const QByteArray encoded = Wire::encode(reply);
    const natsStatus status = natsConnection_Publish(m_connection.get(), replyTo, encoded.constData(), int(encoded.size()));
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
    const QString key = gatewayKey + u'/' + client;
    const QMutexLocker lock(&m_mutex);
    std::shared_ptr<EmbeddedHost> &host = m_hosts[key];
    if (!host) {
        if (m_hosts.size() > MaxHostsKept) {
            // Bounded: many clients must not exhaust memory. With the key-value store nothing is lost.
            m_hosts.clear();
            return hostFor(gatewayKey, client);
        }
        host = std::make_shared<EmbeddedHost>(gatewayKey.toUpper(), EmbeddedHost::Served::OverNetwork);
    }
    return host;
}

bool QdxdService::saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId)
{
    if (!m_sessions)
        return true; // the host itself holds the session
    QString error;
    if (!m_sessions->save(gatewayKey, sessionId, host.session(), &error)) {
        qCWarning(lcService) << "a session could not be kept:" << error;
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
        problem = incomplete;
    } else if (!sessionId.isEmpty()) {
        host = hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(sessionId.toHex()));
        if (m_sessions) {
            QString error;
            const auto loaded = m_sessions->load(gatewayKey, sessionId, &error);
            if (!error.isEmpty()) {
                qCWarning(lcService) << "the session store could not be read:" << error;
                problem = QStringLiteral("the gateway cannot read the session store");
            } else {
                host->restoreSession(loaded ? loaded->session : EmbeddedHost::Session{});
                *stale = loaded && loaded->stale;
            }
        }
    } else if (message.type != Wire::Type::Request || validClient(message.client)) {
        host = hostFor(gatewayKey, QStringLiteral("c/") + message.client);
    } else {
        problem = incomplete;
    }
    if (problem.isEmpty())
        return host;
    refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, problem);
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
    const HostReply::Answer answer = HostRequest::answer(*host, taken);
    if (inSession && m_sessions) {
        // Written only when what the session shows changed, or to keep it from expiring in use.
        const EmbeddedHost::Session after = host->session();
        if (stale || after.lastTag != before.lastTag || after.lastWasReplay != before.lastWasReplay)
            saveSession(*host, gatewayKey, sessionId);
    }
    reply.status = answer.status;
    reply.subStatus = answer.subStatus;
    reply.text = answer.text;
    reply.detail = answer.detail;
    reply.cacheIndex = taken.cacheIndex;
    reply.ageGen = taken.ageGen;
    reply.vondrel = taken.vondrel;
    reply.server = taken.server;
    if (taken.directives.noReply)
        return; // never answered: the client times out
    const int delayMs = taken.directives.delayMs.value_or(0);
    if (delayMs <= 0) {
        publish(replySubject, reply);
        return;
    }
    schedule(QByteArray(replySubject ? replySubject : ""),
             gatewayKey + u'/' + message.client + u'/' + message.clientContext + u'/' + message.requestId, delayMs,
             Wire::encode(reply));
}

void QdxdService::schedule(const QByteArray &replySubject, const QString &pendingKey, int delayMs, const QByteArray &encoded)
{
    if (replySubject.isEmpty())
        return;
    QMetaObject::invokeMethod(this, [this, replySubject, pendingKey, delayMs, encoded] {
        if (QTimer *old = m_delayed.take(pendingKey))
            delete old; // the same request again: the newer one stands
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, timer, replySubject, pendingKey, encoded] {
            if (m_delayed.value(pendingKey) == timer)
                m_delayed.remove(pendingKey);
            natsConnection_Publish(m_connection.get(), replySubject.constData(), encoded.constData(), int(encoded.size()));
            timer->deleteLater();
            finishDrainIfDone();
        });
        m_delayed.insert(pendingKey, timer);
        timer->start(m_draining && m_drainDeadline && !m_drainDeadline->isActive() ? 0 : delayMs);
    }, Qt::QueuedConnection);
}

void QdxdService::handleCancel(const QString &gatewayKey, natsMsg *raw)
{
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || decoded.message->type != Wire::Type::Cancel) {
        qCWarning(lcService) << "unreadable cancel on gateway" << gatewayKey << "dropped:" << decoded.error;
        return;
    }
    const Wire::Message &cancel = *decoded.message;
    const QString prefix = gatewayKey + u'/' + cancel.client + u'/' + cancel.clientContext + u'/';
    const QString requestId = cancel.requestId;
    QMetaObject::invokeMethod(this, [this, prefix, requestId] {
        int dropped = 0;
        for (auto it = m_delayed.begin(); it != m_delayed.end();) {
            if (requestId.isEmpty() ? it.key().startsWith(prefix) : it.key() == prefix + requestId) {
                delete it.value();
                it = m_delayed.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        if (dropped)
            qCDebug(lcService) << "dropped" << dropped << "cancelled requests";
        finishDrainIfDone();
    }, Qt::QueuedConnection);
}

void QdxdService::session(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId,
                          const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    if (message.type == Wire::Type::StartSession) {
        startSession(gatewayKey, message, sessionId, reply);
        publish(replySubject, reply);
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
    const EmbeddedHost::Outcome outcome = host->stopSession();
    if (outcome.status == GatewayStatus::Ok && m_sessions)
        m_sessions->remove(gatewayKey, sessionId);
    refuse(reply, outcome.status, outcome.subStatus, outcome.detail);
    if (outcome.status == GatewayStatus::Ok)
        reply.text.clear();
    publish(replySubject, reply);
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
        if (m_sessions)
            m_sessions->remove(gatewayKey, oldSessionId);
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
    if (outcome.status == GatewayStatus::Ok && !saveSession(*host, gatewayKey, token.id)) {
        host->restoreSession({});
        outcome = {GatewayStatus::SessionFailed, GatewayStatus::SessionNotKept, gatewayKey.toUpper()};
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
    return int(m_delayed.size());
}

void QdxdService::drain()
{
    if (m_draining)
        return;
    m_draining = true;
    qCInfo(lcService) << "draining: no new requests; answering" << m_delayed.size() << "in hand";
    for (const auto &subscriber : std::as_const(m_subscribers))
        natsSubscription_DrainTimeout(subscriber->requests.get(), qint64(m_options.drainSeconds) * 1000);
    m_drainDeadline = new QTimer(this);
    m_drainDeadline->setSingleShot(true);
    connect(m_drainDeadline, &QTimer::timeout, this, [this] {
        // Out of time: what is still delayed is answered now rather than never, and a drain the
        // server cannot confirm (it is gone) is not waited for any longer.
        for (QTimer *timer : std::as_const(m_delayed))
            timer->start(0);
        finishDrainIfDone();
    });
    m_drainDeadline->start(m_options.drainSeconds * 1000);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &QdxdService::finishDrainIfDone);
    poll->start(20);
}

void QdxdService::finishDrainIfDone()
{
    if (!m_draining || !m_delayed.isEmpty())
        return;
    if (m_drainDeadline->isActive()) {
        for (const auto &subscriber : std::as_const(m_subscribers)) {
            if (natsSubscription_IsValid(subscriber->requests.get()))
                return; // still answering what it had received
        }
    }
    m_draining = false;
    natsConnection_FlushTimeout(m_connection.get(), 2000);
    qCInfo(lcService) << "drained";
    Q_EMIT drained();
}
