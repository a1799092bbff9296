/*
 * Takes every served gateway's client messages and hands each on to its handler. connect()
 * installs the request thread on its own connection; serve() then subscribes, per gateway, to
 * requests on that connection (read synchronously by takeRequests() after each read of the thread)
 * and to cancels and key requests on the service's connection (answered in callbacks). handle()
 * decodes a request, proves its session, then dispatches it at once or queues it on the single
 * store thread. Shutdown runs drainSubscriptions(), stopReading(), then stopStoreWork().
 */
#include "qdxd/request_intake.h"

#include "gateway/core/secret_wipe.h"

#include "qdxd/backend_router.h"
#include "qdxd/capture_recorder.h"
#include "qdxd/gateway_counters.h"
#include "qdxd/handling.h"
#include "qdxd/held_reply_timer.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_pool.h"
#include "qdxd/reply_outlet.h"
#include "qdxd/request_answers.h"
#include "qdxd/service_helpers.h"
#include "qdxd/service_stats.h"
#include "qdxd/session_desk.h"

#include "gateway/nats/nats_event_thread.h"
#include "gateway/wire/session_crypto.h"

#include <QScopeGuard>

using namespace QdxdHelpers;

namespace {
// Messages in session that may wait for the session store's thread; past it, 5/8 at once.
constexpr int SessionQueue = 1000;
} // namespace

// One per gateway, owned by the shared_ptr in m_subscribers; its raw pointer is the closure of the
// cancel and key callbacks and the entry in m_readSubscribers, so it must outlive both.
struct RequestIntake::Subscriber
{
    RequestIntake *intake = nullptr;
    QString gatewayKey;
    std::shared_ptr<GatewayCounters> counters;
    Nats::Subscription requests;
    Nats::MessageBatch requestMessages; // only the request thread adds
    Nats::Subscription cancels;
    Nats::Subscription keys;
    ServiceWatchdog::Lane *requestLane = nullptr;
    ServiceWatchdog::Lane *cancelLane = nullptr;
};

RequestIntake::RequestIntake(ServiceWatchdog &watchdog)
    : m_watchdog(watchdog)
    , m_thread(std::make_unique<Nats::EventThread>([this] { takeRequests(); }))
{
}

// Store work stops first because its queued jobs capture `this` and call dispatch(); the
// connection is then closed before the thread that reads it is destroyed.
RequestIntake::~RequestIntake()
{
    stopStoreWork();
    m_connection.reset();
    m_thread.reset();
}

// The thread is installed into `options` before connecting, so the connection's events run on it;
// on failure m_connection is reset to null.
natsStatus RequestIntake::connect(natsOptions *options)
{
    natsStatus status = m_thread->install(options);
    natsConnection *connection = nullptr;
    if (status == NATS_OK)
        status = natsConnection_Connect(&connection, options);
    m_connection.reset(connection);
    return status;
}

// Gateway names are case-folded, so "Alpha" and "alpha" share subjects and counters; the store
// lane and the one-thread pool (at most SessionQueue waiting) exist only when a session store is
// given.
bool RequestIntake::serve(const QStringList &gateways, natsConnection *connection, const Handlers &handlers,
                          ServiceStats &stats, QString *error)
{
    m_handlers = handlers;
    m_serviceConnection = connection;
    if (handlers.sessions) {
        m_storeLane = &m_watchdog.addLane();
        m_storeWork = std::make_unique<LogonPool>(1, SessionQueue);
    }
    for (const QString &name : gateways) {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->intake = this;
        subscriber->gatewayKey = name.toCaseFolded();
        subscriber->requestLane = &m_watchdog.addLane();
        subscriber->cancelLane = &m_watchdog.addLane();
        subscriber->counters = stats.addGateway(subscriber->gatewayKey);
        natsSubscription *raw = nullptr;
        natsStatus status = natsConnection_QueueSubscribeSync(
            &raw, m_connection.get(), Wire::requestSubject(subscriber->gatewayKey).constData(), Wire::QueueGroup);
        subscriber->requests.reset(raw);
        // The request thread sees the subscription as soon as it exists, before its limits are
        // set.
        if (status == NATS_OK) {
            const std::lock_guard lock(m_readSubscribersMutex);
            m_readSubscribers.push_back(subscriber.get());
        }
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, 1000000, int(Wire::MaxMessageBytes) * 16);
        raw = nullptr;
        // Cancels use a plain subscription, so each instance subscribed receives every cancel,
        // whereas key requests below use the queue group and are answered by one member.
        if (status == NATS_OK)
            status = natsConnection_Subscribe(&raw, connection, Wire::cancelSubject(subscriber->gatewayKey).constData(),
                                              &RequestIntake::onCancel, subscriber.get());
        subscriber->cancels.reset(raw);
        raw = nullptr;
        if (status == NATS_OK)
            status =
                natsConnection_QueueSubscribe(&raw, connection, Wire::keySubject(subscriber->gatewayKey).constData(),
                                              Wire::QueueGroup, &RequestIntake::onKey, subscriber.get());
        subscriber->keys.reset(raw);
        // The first failing gateway ends serve(): it is not appended to m_subscribers, while
        // gateways subscribed before it stay served.
        if (status != NATS_OK) {
            *error = QStringLiteral("Cannot serve gateway %1: %2").arg(name, Nats::errorText(status));
            return false;
        }
        m_subscribers.append(subscriber);
    }
    return true;
}

// The list is copied under the mutex so handling runs unlocked while stopReading() may clear it.
void RequestIntake::takeRequests()
{
    std::vector<Subscriber *> subscribers;
    {
        const std::lock_guard lock(m_readSubscribersMutex);
        subscribers = m_readSubscribers;
    }
    // A drain is over when nothing is left to receive and nothing is in hand.
    ++m_turns;
    const auto turnDone = qScopeGuard([this] { --m_turns; });
    for (Subscriber *subscriber : subscribers) {
        natsSubscription *subscription = subscriber->requests.get();
        // Reads until nextHeld() returns anything but NATS_OK or a slow-consumer report; each
        // message is timed and counted after handle() returns, so a message queued for the store
        // counts only its submission.
        for (;;) {
            int waiting = 0;
            natsMsg *raw = nullptr;
            const natsStatus status = Nats::nextHeld(subscription, &raw, &waiting);
            if (status == NATS_SLOW_CONSUMER) {
                qCWarning(lcService) << "requests on gateway" << subscriber->gatewayKey
                                     << "dropped: more waited than the subscription holds";
                continue;
            }
            if (status != NATS_OK)
                break;
            const Nats::BatchedRelease message(subscriber->requestMessages, raw);
            const ServiceWatchdog::Busy busy(*subscriber->requestLane);
            const qint64 startNs = EmbeddedHost::nowNs();
            // The second field is waiting > 1: with 3 held it is true, with 1 it is false.
            const Handling handling{subscriber->counters.get(), waiting > 1, nullptr};
            handle(handling, subscriber->gatewayKey, raw);
            ++subscriber->counters->requests;
            subscriber->counters->processingNs += EmbeddedHost::nowNs() - startNs;
        }
    }
    // The router exists before the first subscriber is listed.
    if (!subscribers.empty() && m_handlers.router)
        m_handlers.router->endTurn();
}

// Runs on the service connection's callback thread; Nats::Message owns `raw` and releases it on
// return.
void RequestIntake::onCancel(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    const ServiceWatchdog::Busy busy(*subscriber->cancelLane);
    subscriber->intake->handleCancel(subscriber->gatewayKey, raw);
}

// Answers with the gateway keys' public key; the outlet decides whether the reply subject may be
// published to.
void RequestIntake::onKey(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *subscriber = static_cast<Subscriber *>(closure);
    Wire::Message reply;
    reply.type = Wire::Type::PublicKey;
    reply.publicKey = subscriber->intake->m_handlers.keys->publicKey();
    subscriber->intake->m_handlers.outlet->publish(Handling(), natsMsg_GetReply(raw), reply);
}

// The session text must be exactly 2 × SessionIdBytes lower-case hexadecimal: uppercase fails the
// toLower() test, and the fromHex/toHex round trip rejects other characters, which fromHex skips.
// The proof header is then checked over subject, reply subject (empty when none) and payload. Any
// failure yields an empty id, so the message is handled as outside a session.
QByteArray RequestIntake::provenSession(natsMsg *raw, const Wire::Message &message) const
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
    QByteArray secret = m_handlers.keys->tokenSecret(id);
    const char *replySubject = natsMsg_GetReply(raw);
    const bool proven = SessionCrypto::proofMatches(secret, QByteArray(natsMsg_GetSubject(raw)),
                                                    QByteArray(replySubject ? replySubject : ""), natsMsg_GetData(raw),
                                                    natsMsg_GetDataLength(raw), QByteArray(given));
    // The token secret is wiped as soon as the proof is checked, whether or not it matched.
    Secret::wipe(secret);
    if (!proven)
        qCDebug(lcService) << "a message naming a session without its proof is answered as outside a session";
    return proven ? id : QByteArray();
}

void RequestIntake::handle(const Handling &handling, const QString &gatewayKey, natsMsg *raw)
{
    const char *replySubject = natsMsg_GetReply(raw);
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    // An undecodable message is still answered, with an Error reply of HostRefused/BadMessage
    // carrying the decoder's error.
    if (!decoded.message) {
        noteUnreadable(m_unreadableRequests, "message", gatewayKey, decoded.error);
        Wire::Message reply;
        reply.type = Wire::Type::Error;
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, decoded.error);
        m_handlers.outlet->publish(handling, replySubject, reply);
        return;
    }
    Wire::Message &message = *decoded.message;
    const QByteArray sessionId = provenSession(raw, message);
    if (!needsStore(message, sessionId)) {
        dispatch(handling, gatewayKey, message, sessionId, replySubject);
        return;
    }
    GatewayCounters *const counters = handling.counters;
    // Built before `message` is moved into the job; it is used only when the queue refuses the
    // job.
    Wire::Message reply = replyTo(message); // should the queue be full
    // The job takes copies of everything it needs, the reply subject included, because `raw` is
    // released once handle() returns; an empty subject becomes nullptr again on the store thread.
    auto job = [this, gatewayKey, message = std::move(message), sessionId, counters,
                subject = QByteArray(replySubject ? replySubject : "")]() mutable {
        const ServiceWatchdog::Busy busy(*m_storeLane);
        // On the store's thread the message still counts for its gateway; no other waits behind it there.
        const Handling waited{counters, false, nullptr};
        dispatch(waited, gatewayKey, message, sessionId, subject.isEmpty() ? nullptr : subject.constData());
    };
    // A refused submission is answered at once with SessionFailed/SessionStoreUnavailable, naming
    // SessionQueue as the waiting count.
    if (!m_storeWork->submit(std::move(job))) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable,
               QStringLiteral("%1 messages in session already wait for the session store").arg(SessionQueue));
        m_handlers.outlet->publish(handling, replySubject, reply);
    }
}

// False whenever there is no session store or no store thread (also after stopStoreWork()), so
// everything is then dispatched inline.
bool RequestIntake::needsStore(const Wire::Message &message, const QByteArray &sessionId) const
{
    if (!m_handlers.sessions || !m_storeWork)
        return false;
    // In session: its record is read, and written when what it shows changes. A logon without a
    // password check of the pool's keeps its new session here too.
    return !sessionId.isEmpty() || (message.type == Wire::Type::StartSession && !m_handlers.checksPasswords);
}

// Start and stop messages leave a capture marker first, telling whether they came with a proven
// session; request types outside the switch get an Error reply naming the numeric type.
void RequestIntake::dispatch(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                             const QByteArray &sessionId, const char *replySubject)
{
    if (m_handlers.capture && (message.type == Wire::Type::StartSession || message.type == Wire::Type::StopSession))
        m_handlers.capture->marker(gatewayKey, message.type == Wire::Type::StartSession, !sessionId.isEmpty());
    switch (message.type) {
    case Wire::Type::Request:
        m_handlers.answers->answer(handling, gatewayKey, message, sessionId, replySubject);
        break;
    case Wire::Type::StartSession:
    case Wire::Type::StopSession:
    case Wire::Type::QueryStatus:
        m_handlers.desk->session(handling, gatewayKey, message, sessionId, replySubject);
        break;
    default: {
        Wire::Message reply = replyTo(message);
        reply.type = Wire::Type::Error;
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage,
               QStringLiteral("a message of type %1 is not a request").arg(int(message.type)));
        m_handlers.outlet->publish(handling, replySubject, reply);
        break;
    }
    }
}

// With seen counting from 1, lines appear at 1, 10, 100, 1000, 2000 and so on; 500 or 1500 stay
// silent.
void RequestIntake::noteUnreadable(std::atomic<quint64> &count, const char *what, const QString &gatewayKey,
                                   const QString &error)
{
    const quint64 seen = ++count;
    if (seen == 1 || seen == 10 || seen == 100 || seen % 1000 == 0)
        qCWarning(lcService) << "unreadable" << what << "on gateway" << gatewayKey << "dropped:" << error
                             << QStringLiteral("(%1 so far)").arg(seen);
}

// A decodable message of another type is counted as an unreadable cancel too.
void RequestIntake::handleCancel(const QString &gatewayKey, natsMsg *raw)
{
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || decoded.message->type != Wire::Type::Cancel) {
        noteUnreadable(m_unreadableCancels, "cancel", gatewayKey, decoded.error);
        return;
    }
    const Wire::Message &cancel = *decoded.message;
    if (m_handlers.router)
        m_handlers.router->cancel(gatewayKey, cancel.client, cancel.clientContext, cancel.requestId);
    // Found by its client context: the other held replies are not looked at.
    const int dropped =
        m_handlers.held->cancel(gatewayKey + u'/' + cancel.client + u'/' + cancel.clientContext, cancel.requestId);
    if (dropped)
        qCDebug(lcService) << "dropped" << dropped << "cancelled requests";
}

// Only asks each request subscription to drain within `milliseconds`; stillReceiving() tells when
// it is over.
void RequestIntake::drain(qint64 milliseconds)
{
    for (const auto &subscriber : std::as_const(m_subscribers))
        natsSubscription_DrainTimeout(subscriber->requests.get(), milliseconds);
}

// While connected, any valid request subscription whose drain status is NATS_ILLEGAL_STATE keeps
// this true; otherwise only a running turn does.
bool RequestIntake::stillReceiving() const
{
    // Without the server nothing more arrives, and no drain can be confirmed: only what is in hand
    // is waited for (held replies are the service's to wait for).
    const bool connected = m_connection && natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED;
    for (const auto &subscriber : std::as_const(m_subscribers)) {
        if (!connected)
            break;
        natsSubscription *requests = subscriber->requests.get();
        if (natsSubscription_IsValid(requests)
            && natsSubscription_DrainCompletionStatus(requests) == NATS_ILLEGAL_STATE)
            return true; // still receiving what was sent before the drain
    }
    return m_turns.load() > 0; // still answering what it had received
}

int RequestIntake::storeWaiting() const
{
    return m_storeWork ? m_storeWork->inHand() : 0;
}

// Request subscriptions drain only while the request connection is up, cancels and keys only while
// the service's is; each wait is clamped to at least 1 ms, so an expired limit still passes a
// positive time.
void RequestIntake::drainSubscriptions(const QDeadlineTimer &limit)
{
    // Without the server no drain completes: it is not waited for.
    const auto connected = [](natsConnection *connection) {
        return natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
    };
    const bool requestsConnected = connected(m_connection.get()), othersConnected = connected(m_serviceConnection);
    for (const auto &subscriber : std::as_const(m_subscribers)) {
        for (const auto &[subscription, on] : {std::pair{subscriber->requests.get(), requestsConnected},
                                               std::pair{subscriber->cancels.get(), othersConnected},
                                               std::pair{subscriber->keys.get(), othersConnected}}) {
            if (on && subscription && natsSubscription_IsValid(subscription)
                && natsSubscription_Drain(subscription) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(subscription, std::max<qint64>(1, limit.remainingTime()));
        }
    }
}

// Clearing the list first makes any later turn find nothing; subscriptions are released last,
// after the connection is closed and its thread stopped.
void RequestIntake::stopReading(const QDeadlineTimer &limit)
{
    // What the request thread answered reaches the server, then nothing reads the connection. It is
    // closed while its thread still runs: closing flushes, and only that thread reads the answer.
    if (m_connection && natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_FlushTimeout(m_connection.get(), std::max<qint64>(1, limit.remainingTime()));
    {
        const std::lock_guard lock(m_readSubscribersMutex);
        m_readSubscribers.clear();
    }
    if (m_connection)
        natsConnection_Close(m_connection.get());
    if (m_thread)
        m_thread->stop();
    m_subscribers.clear();
}

// After this storeWaiting() returns 0 and needsStore() is false.
void RequestIntake::stopStoreWork()
{
    if (m_storeWork) {
        // Nobody is served after this: what has not started is dropped (its clients time out); the
        // message in hand finishes within the store's time limit.
        m_storeWork->discardQueued();
        m_storeWork.reset();
    }
}
