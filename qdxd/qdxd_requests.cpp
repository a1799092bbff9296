#include "qdxd/qdxd_service.h"

// A request on its way through the service: taken on the request thread, its session proven,
// checked, routed to a backend or the simulation; and every reply's way out.

#include "qdxd/qdxd_service_parts.h"

#include "gateway/host/host_request.h"
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_publisher.h"
#include "gateway/wire/session_crypto.h"
#include "qdxd/capture_recorder.h"
#include "qdxd/held_replies.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_pool.h"
#include "qdxd/session_store.h"

#include <QCoreApplication>
#include <QScopeGuard>

namespace QdxdParts {
thread_local QdxdService::GatewayCounters *handling = nullptr;
thread_local bool moreRequestsWaiting = false;
} // namespace QdxdParts

using namespace QdxdParts;

namespace {
constexpr qsizetype MaxReplySubject = 1024;
} // namespace

void QdxdService::takeRequests()
{
    std::vector<Subscriber *> subscribers;
    {
        const std::lock_guard lock(m_requestSubscribersMutex);
        subscribers = m_requestSubscribers;
    }
    // A drain is over when nothing is left to receive and nothing is in hand.
    ++m_requestTurns;
    const auto turnDone = qScopeGuard([this] { --m_requestTurns; });
    for (Subscriber *subscriber : subscribers) {
        natsSubscription *subscription = subscriber->requests.get();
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
            moreRequestsWaiting = waiting > 1;
            handling = subscriber->counters.get();
            handle(subscriber->gatewayKey, raw);
            handling = nullptr;
            moreRequestsWaiting = false;
            ++subscriber->counters->requests;
            subscriber->counters->processingNs += EmbeddedHost::nowNs() - startNs;
        }
    }
    // The router exists before the first subscriber is listed.
    if (!subscribers.empty() && m_router)
        m_router->endTurn();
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
    qsizetype tokenStart = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const QByteArrayView token = text.sliced(tokenStart, i - tokenStart);
            if (token.isEmpty() || token == "*" || token == ">")
                return false;
            tokenStart = i + 1;
        } else if (uchar(text[i]) <= 32 || uchar(text[i]) == 127) {
            return false;
        }
    }
    if (!m_ownInbox.isEmpty() && text.size() > m_ownInbox.size() && text.startsWith(m_ownInbox)
        && text[m_ownInbox.size()] == '.')
        return false; // this process's own inboxes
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
    // Recorded once the reply is on its way (or dropped): the record waits, the reply never.
    const auto recorded = qScopeGuard([&] {
        if (m_capture && CaptureScope::current())
            m_capture->finish(CaptureScope::current(), &reply);
    });
    if (!replyTo || !*replyTo)
        return;
    if (!replyAllowed(replyTo)) {
        noteDropped(replyTo);
        return;
    }
    const QByteArray encoded = Wire::encode(reply);
    // On the request thread a reply joins the turn's one write. Elsewhere (backend answers, the
    // session store's thread) the last of a burst, and a lone reply, go out at once; the replies
    // before it collect, and the router writes them after the burst's last (afterReplies).
    natsStatus status = NATS_OK;
    if (m_requestThread && m_requestThread->isCurrent())
        status = natsConnection_Publish(m_requestConnection.get(), replyTo, encoded.constData(), int(encoded.size()));
    else if (moreRequestsWaiting && m_bulk)
        status = m_bulk->publish(replyTo, nullptr, encoded.constData(), int(encoded.size()),
                                 Nats::CoalescingPublisher::Write::Held);
    else
        status = natsConnection_Publish(m_connection.get(), replyTo, encoded.constData(), int(encoded.size()));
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
    if (!needsStore(message, sessionId)) {
        dispatch(gatewayKey, message, sessionId, replySubject);
        return;
    }
    GatewayCounters *const counters = handling;
    Wire::Message reply = replyTo(message); // should the queue be full
    auto job = [this, gatewayKey, message = std::move(message), sessionId, counters,
                subject = QByteArray(replySubject ? replySubject : "")]() mutable {
        const ServiceWatchdog::Busy busy(*m_sessionLane);
        handling = counters;
        dispatch(gatewayKey, message, sessionId, subject.isEmpty() ? nullptr : subject.constData());
        handling = nullptr;
    };
    if (!m_sessionWork->submit(std::move(job))) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable,
               QStringLiteral("%1 messages in session already wait for the session store").arg(SessionQueue));
        publish(replySubject, reply);
    }
}

bool QdxdService::needsStore(const Wire::Message &message, const QByteArray &sessionId) const
{
    if (!m_sessions || !m_sessionWork)
        return false;
    // In session: its record is read, and written when what it shows changes. A logon without a
    // password check of the pool's keeps its new session here too.
    return !sessionId.isEmpty() || (message.type == Wire::Type::StartSession && !m_logons);
}

void QdxdService::dispatch(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId,
                           const char *replySubject)
{
    if (m_capture && (message.type == Wire::Type::StartSession || message.type == Wire::Type::StopSession))
        m_capture->marker(gatewayKey, message.type == Wire::Type::StartSession, !sessionId.isEmpty());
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

void QdxdService::answer(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId,
                         const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    std::optional<SessionStore::Loaded> stored;
    const std::shared_ptr<EmbeddedHost> host = clientHost(
        gatewayKey, message, sessionId, !message.requestId.isEmpty() && validClient(message.client),
        QStringLiteral("the request has no valid client identity or request identifier"), reply, replySubject, &stored);
    if (!host)
        return;
    const bool inSession = host->session().open;
    // Recorded from here: every reply this request gets finishes its record (refusals are the gateway's).
    const CaptureScope capture(m_capture ? m_capture->begin(gatewayKey, message, inSession, host->session().userId)
                                         : nullptr);
    if (capture.current())
        CaptureRecorder::answeredBy(*capture.current(), QStringLiteral("gateway"));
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
        // The client's own refusals (7/3, 7/4) never travel: on the wire it is a message against the
        // protocol's rules for `rq`.
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage,
               refusal == GatewayStatus::RequestTooLong
                   ? QStringLiteral("field \"rq\" has %1 characters, more than the %2 allowed")
                         .arg(sent.request.size())
                         .arg(GatewayStatus::MaxRequestLength)
                   : QStringLiteral("field \"rq\" holds a NUL character"));
        publish(replySubject, reply);
        return;
    }
    const BackendRouter::Decision route = m_router ? m_router->decide(gatewayKey, message) : BackendRouter::Decision{};
    if (route.kind == BackendRouter::Decision::Refuse) {
        refuse(reply, GatewayStatus::BackendFailed, route.subStatus, route.detail);
        publish(replySubject, reply);
        return;
    }
    HostRequest::Taken taken = HostRequest::take(sent);
    EmbeddedHost::Session before;
    QByteArray newKey;
    if (inSession && stored) {
        // The replay keys of a stored session are hashes in its record (its newest ones); the host is
        // told only whether this request's key is among them.
        before = host->session();
        if (!sent.key.isEmpty()) {
            EmbeddedHost::Session known = before;
            known.recordedKeys.clear();
            const QByteArray hash = m_sessions->replayHash(sessionId, sent.key);
            if (stored->replayKeys.contains(hash))
                known.recordedKeys.append(sent.key);
            else
                newKey = hash;
            host->restoreSession(known);
        }
    }
    HostRequest::admit(*host, sent, taken);
    if (inSession && stored) {
        // Written only when what the session shows changed or a new replay key came, or to keep it
        // from expiring in use.
        const EmbeddedHost::Session after = host->session();
        if (stored->stale || !newKey.isEmpty() || after.lastTag != before.lastTag
            || after.lastWasReplay != before.lastWasReplay) {
            QString problem;
            if (!m_sessions->update(gatewayKey, sessionId, *stored, after, newKey, &problem))
                qCWarning(lcService) << "a session could not be kept:" << problem;
        }
    }
    reply.cacheIndex = taken.cacheIndex;
    reply.ageGen = taken.ageGen;
    if (capture.current())
        CaptureRecorder::answeredBy(*capture.current(), route.kind == BackendRouter::Decision::Forward
                                                            ? QStringLiteral("backend:") + route.server
                                                            : QStringLiteral("simulation"));
    if (route.kind == BackendRouter::Decision::Forward) {
        forward(gatewayKey, message, route, host, taken, reply, QByteArray(replySubject ? replySubject : ""));
        return;
    }
    simulate(gatewayKey, *host, taken, reply, QByteArray(replySubject ? replySubject : ""), message.client,
             message.clientContext, message.requestId);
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
    const int dropped =
        m_held->cancel(gatewayKey + u'/' + cancel.client + u'/' + cancel.clientContext, cancel.requestId);
    if (dropped)
        qCDebug(lcService) << "dropped" << dropped << "cancelled requests";
    if (dropped && m_draining)
        QMetaObject::invokeMethod(this, &QdxdService::finishDrainIfDone, Qt::QueuedConnection);
}
