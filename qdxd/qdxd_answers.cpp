#include "qdxd/qdxd_service.h"

// The answer to an admitted request: forwarded to a backend server, or the simulation's, sent at
// once or held until its delay has run.

#include "qdxd/qdxd_service_parts.h"

#include "gateway/host/host_request.h"
#include "qdxd/capture_recorder.h"
#include "qdxd/held_replies.h"

#include <QScopeGuard>
#include <QTimer>

#include <limits>

using namespace QdxdParts;

namespace {
constexpr int HeldBatch = 5000; // held replies sent per turn of the event loop
// Characters of `!size=` texts made per turn: a turn that makes many large replies at once neither
// holds the event loop for long nor all their texts in memory at the same time.
constexpr qint64 FillPerTurn = 16 * 1024 * 1024;

// At most what a delayed reply to this request takes while it is held: a `!size=` text is made only
// when it is due; any other text is a canned answer or the request's own text in it.
qint64 heldEstimate(const HostRequest::Taken &taken, qsizetype keyBytes, qsizetype subjectBytes)
{
    const qint64 text = taken.directives.size ? 0 : 3 * qint64(taken.request.size() + taken.ci.size()) + 64 * 1024;
    const qint64 fields = 3
                          * qint64(keyBytes + taken.tag.size() + taken.term.size() + taken.vondrel.size()
                                   + taken.server.size() + taken.ci.size());
    return text + fields + subjectBytes + HeldReplies::EntryOverhead + 1024;
}
} // namespace

void QdxdService::forward(const QString &gatewayKey, const Wire::Message &message, const BackendRouter::Decision &route,
                          const std::shared_ptr<EmbeddedHost> &host, const HostRequest::Taken &taken,
                          const Wire::Message &reply, const QByteArray &replySubject)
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
    request.more = moreRequestsWaiting;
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
                 captured = CaptureScope::current(), client = message.client, context = message.clientContext,
                 requestId = message.requestId](const BackendRouter::Outcome &outcome) mutable {
        handling = counters.get();
        moreRequestsWaiting = outcome.moreWaiting;
        const CaptureScope capture(captured);
        if (captured && outcome.noResponders && m_router->simulates())
            CaptureRecorder::answeredBy(*captured, QStringLiteral("simulation"));
        const auto counted = qScopeGuard([&] {
            handling = nullptr;
            moreRequestsWaiting = false;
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

QString QdxdService::directiveRefusal(const RequestDirectives &directives) const
{
    if (!directives.error.isEmpty())
        return {}; // malformed: the simulation's own refusal says which
    if (!m_options.directives && (directives.delayMs || directives.noReply || directives.status || directives.size))
        return QStringLiteral("directives are off on this gateway");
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

void QdxdService::simulate(const QString &gatewayKey, const EmbeddedHost &host, const HostRequest::Taken &taken,
                           Wire::Message reply, const QByteArray &replySubject, const QString &client,
                           const QString &context, const QString &requestId)
{
    if (const QString limit = directiveRefusal(taken.directives); !limit.isEmpty()) {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadDirective, limit);
        publish(replySubject.constData(), reply);
        return;
    }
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
        if (m_capture)
            m_capture->finish(CaptureScope::current(), nullptr);
        return; // never answered: the client times out
    }
    if (delayMs <= 0) {
        publish(replySubject.constData(), reply);
        return;
    }
    if (m_capture && CaptureScope::current()) {
        // Recorded as it is held, with the text it will carry (a held reply cancelled later stays recorded).
        Wire::Message recorded = reply;
        if (fillLater)
            recorded.text = HostReply::filler(*taken.directives.size); // cut to the record's limit there
        m_capture->finish(CaptureScope::current(), &recorded);
    }
    const bool first = m_held->hold(clientKey, reserved, clientKey + u'/' + context, requestId, nowMs() + delayMs,
                                    {replySubject, Wire::encode(reply), fillLater ? *taken.directives.size : -1});
    if (first || m_draining)
        QMetaObject::invokeMethod(this, &QdxdService::answerDue, Qt::QueuedConnection);
}

void QdxdService::answerDue()
{
    const qint64 now = nowMs();
    bool more = false;
    std::vector<HeldReplies::Reply> due = m_held->takeDue(
        now, HeldBatch, m_draining ? m_drainEndMs : std::numeric_limits<qint64>::max(), FillPerTurn, &more);
    for (HeldReplies::Reply &reply : due) {
        if (reply.fillSize >= 0) {
            std::optional<Wire::Message> made = Wire::decode(reply.encoded).message;
            if (!made)
                continue; // encoded here a moment ago: cannot happen
            made->text = HostReply::filler(reply.fillSize);
            reply.encoded = Wire::encode(*made);
        }
        const natsStatus status = natsConnection_Publish(m_connection.get(), reply.subject.constData(),
                                                         reply.encoded.constData(), int(reply.encoded.size()));
        reply.encoded = QByteArray(); // a large text goes before the next is made
        if (status != NATS_OK)
            qCDebug(lcService) << "delayed reply not sent:" << Nats::errorText(status);
    }
    if (more) {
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
