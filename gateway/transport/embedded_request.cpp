/*
 * Delivers no-wait replies on the callback object's thread. postReply() hands the relay two
 * actions: deliver() runs on the target thread, and abandon() runs when that thread can no longer
 * take the reply. Both ask the host's settle() whether the reply still counts. When settle()
 * returns false, the request was already settled elsewhere, for example by a cancel, and the reply
 * is counted as late.
 */
#include "gateway/transport/embedded_request.h"

#include "gateway/api/reply_invoker.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/reply_relay.h"

#include <QThread>

namespace Embedded {
namespace {
// On the callback object's thread: the reply goes to its method.
void deliver(std::shared_ptr<EmbeddedRequest> request)
{
    if (!request)
        return;
    QObject *const callback = request->callback.data();
    if (!callback) {
        abandon(request, QStringLiteral("the callback object was gone before the reply"));
        return;
    }
    // The reply is posted again rather than invoked here, because the callback must run on the
    // thread that owns it.
    if (callback->thread() != QThread::currentThread()) {
        // Moved to another thread since the send: the reply follows it there.
        request->relay = ReplyRelay::forThread(callback->thread());
        postReply(std::move(request), QStringLiteral("the callback object's thread had ended when the reply was due"));
        return;
    }
    GatewayStatistics &statistics = GatewayStatistics::instance();
    if (!request->host->settle(*request)) {
        statistics.lateReply(request->operation); // cancelled while on its way
        return;
    }
    // Latency is taken before the answer is built, so the cost of building it is not counted.
    const qint64 latency = EmbeddedHost::nowNs() - request->startNs;
    const HostReply::Answer answer = answerOf(*request);
    if (const std::shared_ptr<ClientMemory> memory = request->memory.lock())
        memory->remember(answer.status, answer.subStatus, answer.detail);
    QVariantList args = replyArguments(*request, answer);
    QString problem;
    // Only a Delivered outcome counts as replied; any other outcome is counted as undelivered
    // together with the invoker's problem text.
    const auto outcome = ReplyInvoker::invoke(callback, request->method, args, nullptr, &problem);
    if (outcome == ReplyInvoker::Outcome::Delivered)
        statistics.replied(request->operation, latency);
    else
        statistics.undelivered(request->operation, request->idText + QStringLiteral(": ") + problem);
}
} // namespace

HostReply::Answer answerOf(const EmbeddedRequest &request)
{
    return HostRequest::answer(*request.host, request);
}

QVariantList replyArguments(const EmbeddedRequest &sent, const HostReply::Answer &answer)
{
    return HostRequest::replyArguments(sent, answer, sent.clientContext, sent.idText);
}

void abandon(const std::shared_ptr<EmbeddedRequest> &request, const QString &why)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    if (request->host->settle(*request))
        statistics.undelivered(request->operation, request->idText + QStringLiteral(": ") + why);
    else
        statistics.lateReply(request->operation);
}

void postReply(std::shared_ptr<EmbeddedRequest> request, const QString &whyDead)
{
    ReplyRelay *const relay = request->relay;
    // The lambdas hold the shared pointer, so the request lives until whichever action the relay
    // runs has finished.
    relay->post({[request] { deliver(request); }, [request](const QString &why) { abandon(request, why); }}, whyDead);
}

} // namespace Embedded
