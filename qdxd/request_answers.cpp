/*
 * Answers one client request, from its checks to its reply. answer() gets the client's host from
 * the session desk, begins the capture record, and refuses in turn when a session is required and
 * missing, when the request text breaks the host's rules, or when the backend router refuses. It
 * then lets the host take the request and keeps a stored session up to date with the replay-key
 * outcome. A forwarded request is answered by a callback on the router's thread, which can fall
 * back to simulate(). simulate() either replies at once, never replies, or reserves room and holds
 * a delayed reply for the held-reply timer.
 */
#include "qdxd/request_answers.h"

#include "qdxd/capture_recorder.h"
#include "qdxd/gateway_counters.h"
#include "qdxd/handling.h"
#include "qdxd/held_reply_timer.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/reply_outlet.h"
#include "qdxd/service_helpers.h"
#include "qdxd/service_stats.h"
#include "qdxd/session_desk.h"
#include "qdxd/session_store.h"

#include <QScopeGuard>

using namespace QdxdHelpers;

namespace {
// At most what a delayed reply to this request takes while it is held: a `!size=` text is made only
// when it is due; any other text is a canned answer or the request's own text in it.
qint64 heldEstimate(const HostRequest::Taken &taken, qsizetype keyBytes, qsizetype subjectBytes)
{
    // With a `!size=` directive the text is built only when due, so it costs nothing here.
    // Otherwise it is three bytes per UTF-16 unit of request and ci (the most UTF-8 takes), plus
    // 64 KiB for a canned answer: a 100-unit request with a 20-unit ci gives 360 + 65536 = 65896.
    const qint64 text = taken.directives.size ? 0 : 3 * qint64(taken.request.size() + taken.ci.size()) + 64 * 1024;
    const qint64 fields = 3
                          * qint64(keyBytes + taken.tag.size() + taken.term.size() + taken.vondrel.size()
                                   + taken.server.size() + taken.ci.size());
    // Each text field also counts three bytes a unit, and the subject, the per-entry overhead and
    // 1 KiB of slack are added on top.
    return text + fields + subjectBytes + HeldReplies::EntryOverhead + 1024;
}
} // namespace

RequestAnswers::RequestAnswers(const QdxdOptions &options, ReplyOutlet &outlet, SessionDesk &desk, HeldReplyTimer &held,
                               BackendRouter *router, SessionStore *sessions, CaptureRecorder *capture,
                               const ServiceStats &stats)
    : m_options(options)
    , m_outlet(outlet)
    , m_desk(desk)
    , m_held(held)
    , m_router(router)
    , m_sessions(sessions)
    , m_capture(capture)
    , m_stats(stats)
{
}

void RequestAnswers::answer(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                            const QByteArray &sessionId, const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    std::optional<SessionStore::Loaded> stored;
    // The host is given whether the request has a request identifier and a lower-case hexadecimal
    // client, along with the refusal text for when it has not; `stored` is read later only when it
    // has been set.
    const std::shared_ptr<EmbeddedHost> host = m_desk.clientHost(
        handling, gatewayKey, message, sessionId, !message.requestId.isEmpty() && validClient(message.client),
        QStringLiteral("the request has no valid client identity or request identifier"), reply, replySubject, &stored);
    // Without a host nothing more is sent from here: no capture record has been begun yet.
    if (!host)
        return;
    const bool inSession = host->session().open;
    // Recorded from here: every reply this request gets finishes its record (refusals are the gateway's).
    const Handling answering{handling.counters, handling.moreWaiting,
                             m_capture ? m_capture->begin(gatewayKey, message, inSession, host->session().userId)
                                       : nullptr};
    if (answering.capture)
        CaptureRecorder::answeredBy(*answering.capture, QStringLiteral("gateway"));
    // Refused before any field is copied, so a client without a session never reaches the host or
    // a backend.
    if (m_options.requireSession && !inSession) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionRequired);
        m_outlet.publish(answering, replySubject, reply);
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
    // A nonzero refusal is only ever reported as BadMessage; its detail is the too-long text when
    // the refusal is RequestTooLong, and the NUL text for anything else.
    if (const qint16 refusal = HostRequest::refusal(sent)) {
        // The client's own refusals (7/3, 7/4) never travel: on the wire it is a message against the
        // protocol's rules for `rq`.
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage,
               refusal == GatewayStatus::RequestTooLong
                   ? QStringLiteral("field \"rq\" has %1 characters, more than the %2 allowed")
                         .arg(sent.request.size())
                         .arg(GatewayStatus::MaxRequestLength)
                   : QStringLiteral("field \"rq\" holds a NUL character"));
        m_outlet.publish(answering, replySubject, reply);
        return;
    }
    // Without a router, the default-built Decision is used, so the request never goes to a
    // backend.
    const BackendRouter::Decision route = m_router ? m_router->decide(gatewayKey, message) : BackendRouter::Decision{};
    if (route.kind == BackendRouter::Decision::Refuse) {
        refuse(reply, GatewayStatus::BackendFailed, route.subStatus, route.detail);
        m_outlet.publish(answering, replySubject, reply);
        return;
    }
    HostRequest::Taken taken = HostRequest::take(sent);
    EmbeddedHost::Session before;
    QByteArray newKey;
    // Applies only to a session loaded from the store, and only when this request has a replay
    // key.
    if (inSession && stored) {
        // The replay keys of a stored session are hashes in its record (its newest ones); the host is
        // told only whether this request's key is among them.
        before = host->session();
        if (!sent.key.isEmpty()) {
            EmbeddedHost::Session known = before;
            // The host sees a recorded-keys list that is empty, or holds just this key when its
            // hash is among the stored ones. An unseen key leaves its hash in newKey, so the
            // update below stores it.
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
        // A failed write is only logged: the reply still goes out, and the next request may find
        // the session as it was.
        if (stored->stale || !newKey.isEmpty() || after.lastTag != before.lastTag
            || after.lastWasReplay != before.lastWasReplay) {
            QString problem;
            if (!m_sessions->update(gatewayKey, sessionId, *stored, after, newKey, &problem))
                qCWarning(lcService) << "a session could not be kept:" << problem;
        }
    }
    // Set from what the host took, before the split, so forwarded and simulated replies both carry
    // them.
    reply.cacheIndex = taken.cacheIndex;
    reply.ageGen = taken.ageGen;
    if (answering.capture)
        CaptureRecorder::answeredBy(*answering.capture, route.kind == BackendRouter::Decision::Forward
                                                            ? QStringLiteral("backend:") + route.server
                                                            : QStringLiteral("simulation"));
    if (route.kind == BackendRouter::Decision::Forward) {
        // The subject is copied into a QByteArray because the backend callback keeps it after this
        // call returns; a null subject becomes empty.
        forward(answering, gatewayKey, message, route, host, taken, reply,
                QByteArray(replySubject ? replySubject : ""));
        return;
    }
    simulate(answering, gatewayKey, *host, taken, reply, QByteArray(replySubject ? replySubject : ""), message.client,
             message.clientContext, message.requestId);
}

void RequestAnswers::forward(const Handling &handling, const QString &gatewayKey, const Wire::Message &message,
                             const BackendRouter::Decision &route, const std::shared_ptr<EmbeddedHost> &host,
                             const HostRequest::Taken &taken, const Wire::Message &reply,
                             const QByteArray &replySubject)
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
    // Lets the router coalesce this backend request with others that wait behind it on this
    // thread.
    request.more = handling.moreWaiting;
    if (const EmbeddedHost::Session session = host->session(); session.open) {
        request.user = session.userId;
        request.zebId = session.zebId;
    }
    // The client's own wait travels; a client that does not say waits as long as its library would.
    request.waitMs = message.deadlineMs > 0 ? message.deadlineMs : message.waited ? 60 * 1000 : 120 * 1000;
    const QString server = route.server;
    // Taken as a shared pointer from the stats, so the callback still holds the gateway's counters
    // when it runs.
    const std::shared_ptr<GatewayCounters> counters = m_stats.gateway(gatewayKey);
    const qint64 startNs = EmbeddedHost::nowNs();
    // Every value the callback needs is captured by copy; `reply` is a mutable copy that the
    // outcome's fields overwrite.
    auto done = [this, gatewayKey, host, taken, reply = Wire::Message(reply), replySubject, server, counters, startNs,
                 captured = handling.capture, client = message.client, context = message.clientContext,
                 requestId = message.requestId](const BackendRouter::Outcome &outcome) mutable {
        // On the router's thread: the reply counts for the request's gateway, joins the next write
        // when more backend replies wait, and finishes the request's record.
        const Handling answering{counters.get(), outcome.moreWaiting, captured};
        // Overrides the "backend:" label set earlier, since a simulation answers instead.
        if (captured && outcome.noResponders && m_router->simulates())
            CaptureRecorder::answeredBy(*captured, QStringLiteral("simulation"));
        // Runs on every way out of the callback, adding the time from forward() to the reply to
        // the gateway's processing time.
        const auto counted = qScopeGuard([&] {
            if (counters)
                counters->processingNs += EmbeddedHost::nowNs() - startNs;
        });
        if (outcome.noResponders) {
            // When the router simulates, an unanswered subject gets the same answer it would have
            // had without a backend. Otherwise the client gets NoBackend, with the server name
            // shown.
            if (m_router->simulates()) {
                simulate(answering, gatewayKey, *host, taken, reply, replySubject, client, context, requestId);
            } else {
                refuse(reply, GatewayStatus::BackendFailed, GatewayStatus::NoBackend, GatewayStatus::shown(server));
                m_outlet.publish(answering, replySubject.constData(), reply);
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
        m_outlet.publish(answering, replySubject.constData(), reply);
    };
    QString detail;
    // A nonzero result is a refusal at once. It goes out with the caller's own handling, on a
    // copy, since `reply` is const here.
    if (const qint16 failure = m_router->forward(request, std::move(done), &detail)) {
        Wire::Message refused = reply;
        refuse(refused, GatewayStatus::BackendFailed, failure, detail);
        m_outlet.publish(handling, replySubject.constData(), refused);
    }
}

QString RequestAnswers::directiveRefusal(const RequestDirectives &directives) const
{
    if (!directives.error.isEmpty())
        return {}; // malformed: the simulation's own refusal says which
    // Any of delay, no-reply, status or size counts as a directive when they are off.
    if (!m_options.directives && (directives.delayMs || directives.noReply || directives.status || directives.size))
        return QStringLiteral("directives are off on this gateway");
    // With maxDelayMs 5000, `!delay=6000` is refused as "!delay=6000: at most 5000 ms on this
    // gateway".
    if (directives.delayMs && *directives.delayMs > m_options.maxDelayMs)
        return QStringLiteral("!delay=%1: at most %2 ms on this gateway")
            .arg(*directives.delayMs)
            .arg(m_options.maxDelayMs);
    if (directives.size && *directives.size > m_options.maxSize)
        return QStringLiteral("!size=%1: at most %2 characters on this gateway")
            .arg(*directives.size)
            .arg(m_options.maxSize);
    return {};
}

void RequestAnswers::simulate(const Handling &handling, const QString &gatewayKey, const EmbeddedHost &host,
                              const HostRequest::Taken &taken, Wire::Message reply, const QByteArray &replySubject,
                              const QString &client, const QString &context, const QString &requestId)
{
    // Checked first, so a refused directive never reserves held-reply room.
    if (const QString limit = directiveRefusal(taken.directives); !limit.isEmpty()) {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadDirective, limit);
        m_outlet.publish(handling, replySubject.constData(), reply);
        return;
    }
    // `!noreply` wins over `!delay`: no delay means no reservation and no held entry.
    const int delayMs = taken.directives.noReply ? 0 : taken.directives.delayMs.value_or(0);
    // Per-client limits on held replies are kept per gateway and client.
    const QString clientKey = gatewayKey + u'/' + client;
    qint64 reserved = 0;
    HeldReplies &held = m_held.replies();
    if (delayMs > 0) {
        // Room for the held reply is taken before it is made: a refused `!size=` text is never built.
        if (!m_outlet.allowed(replySubject.constData())) {
            m_outlet.noteDropped(replySubject.constData());
            return;
        }
        // The key-sized fields are the client, its context and the request identifier.
        reserved = heldEstimate(taken, client.size() + context.size() + requestId.size(), replySubject.size());
        const HeldReplies::Refusal refusal = held.reserve(clientKey, reserved);
        if (refusal != HeldReplies::Refusal::None) {
            const HeldReplies::Limits &limits = held.limits();
            // The MiB figure is whole MiB from integer division, so 8388608 bytes shows as 8.
            refuse(reply, GatewayStatus::HostRefused, GatewayStatus::TooManyHeld,
                   refusal == HeldReplies::Refusal::Client
                       ? QStringLiteral("at most %1 replies or %2 MiB for one client")
                             .arg(limits.perClient)
                             .arg(limits.perClientBytes / (1024 * 1024))
                       : QStringLiteral("at most %1 replies or %2 MiB in all")
                             .arg(limits.total)
                             .arg(limits.totalBytes / (1024 * 1024)));
            m_outlet.publish(handling, replySubject.constData(), reply);
            return;
        }
    }
    // The router's description is built only for Qdx replies, and only when there is a router.
    const QString routing = m_router && taken.kind == HostReply::Kind::Qdx ? m_router->describe(gatewayKey) : QString();
    // A held `!size=` text is made when it is due, not now.
    const bool fillLater = delayMs > 0 && taken.directives.size && taken.directives.error.isEmpty();
    HostRequest::Taken shaped = taken;
    if (fillLater)
        shaped.directives.size.reset();
    const HostReply::Answer answer = HostRequest::answer(host, shaped, routing);
    reply.status = answer.status;
    reply.subStatus = answer.subStatus;
    reply.text = fillLater ? QString() : answer.text;
    reply.detail = answer.detail;
    reply.vondrel = taken.vondrel;
    reply.server = taken.server;
    if (taken.directives.noReply) {
        // The record is finished with no reply, since none is ever sent.
        if (m_capture)
            m_capture->finish(handling.capture, nullptr);
        return; // never answered: the client times out
    }
    if (delayMs <= 0) {
        m_outlet.publish(handling, replySubject.constData(), reply);
        return;
    }
    if (m_capture && handling.capture) {
        // Recorded as it is held, with the text it will carry (a held reply cancelled later stays recorded).
        Wire::Message recorded = reply;
        if (fillLater)
            recorded.text = HostReply::filler(*taken.directives.size); // cut to the record's limit there
        m_capture->finish(handling.capture, &recorded);
    }
    // The held entry takes over the room reserved above and is due delayMs from now. It carries
    // the encoded reply and the size to fill in, or -1 when there is nothing to fill.
    const bool first = held.hold(clientKey, reserved, clientKey + u'/' + context, requestId, nowMs() + delayMs,
                                 {replySubject, Wire::encode(reply), fillLater ? *taken.directives.size : -1});
    m_held.held(first);
}
