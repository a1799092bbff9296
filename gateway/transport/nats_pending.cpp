#include "gateway/transport/nats_pending.h"

#include "gateway/api/reply_invoker.h"
#include "gateway/host/embedded_host.h"
#include "gateway/stats/gateway_statistics.h"

#include <QEventLoop>
#include <QMetaObject>

namespace Nats {
namespace {
using HostRequest::Submission;

// On the relay's thread: the reply of a no-wait request goes to its callback object.
void deliver(const std::shared_ptr<NetPending> &pending, const Wire::Message &reply)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    if (pending->settled.exchange(true)) {
        statistics.lateReply(pending->operation);
        return;
    }
    const qint64 latency = EmbeddedHost::nowNs() - pending->startNs;
    QObject *callback = pending->callback.data();
    if (!callback) {
        statistics.undelivered(
            pending->operation,
            QStringLiteral("%1 %2: the callback object was gone before the reply")
                .arg(QString::fromLatin1(HostRequest::replyMethod(pending->sent.kind)), pending->requestId));
        return;
    }
    const Submission &sent = pending->sent;
    HostRequest::Taken taken;
    taken.kind = sent.kind;
    taken.ci = sent.ci;
    taken.tag = sent.tag;
    taken.term = sent.term;
    taken.cacheIndex = qint16(reply.cacheIndex);
    taken.ageGen = qint16(reply.ageGen);
    taken.vondrel = reply.vondrel;
    taken.server = reply.server;
    const HostReply::Answer answer{qint16(reply.status), qint16(reply.subStatus), reply.text, reply.detail};
    QVariantList args = HostRequest::replyArguments(taken, answer, pending->sent.clientContext, pending->requestId);
    QString problem;
    const auto outcome =
        ReplyInvoker::invoke(callback, HostRequest::replyMethod(pending->sent.kind), args, nullptr, &problem);
    if (outcome == ReplyInvoker::Outcome::Delivered)
        statistics.replied(pending->operation, latency);
    else
        statistics.undelivered(pending->operation, pending->requestId + QStringLiteral(": ") + problem);
}

// On any thread: the reply of a waited request settles it, or counts as late. From the NATS thread
// the waiting caller's loop is woken once, directly, instead of through the relay and a quit() on its
// own thread.
void completeWaited(const std::shared_ptr<NetPending> &pending, Wire::Message reply)
{
    const std::lock_guard lock(pending->waitMutex);
    if (pending->settled.exchange(true)) {
        if (pending->counted)
            GatewayStatistics::instance().lateReply(pending->operation);
        return;
    }
    pending->reply = std::move(reply);
    QEventLoop *const loop = pending->loop;
    if (!loop) {
        // The caller waits on the condition, or has not begun to wait and sees the reply first.
        pending->replied.notify_one();
        return;
    }
    // A running loop stops at exit() from any thread. One that is about to run would forget an exit()
    // made before it starts, so it gets the quit as an event instead.
    if (loop->isRunning())
        loop->exit();
    else
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}
} // namespace

void NetPending::expire()
{
    if (settled.exchange(true))
        return;
    table->take(requestId);
    if (counted)
        GatewayStatistics::instance().timedOut(operation);
}

void NetPending::abandon(const QString &why)
{
    if (settled.exchange(true))
        return;
    table->take(requestId);
    if (counted)
        GatewayStatistics::instance().undelivered(operation, requestId + QStringLiteral(": ") + why);
}

void deliverLater(const std::shared_ptr<NetPending> &pending, Wire::Message reply)
{
    // Replies still waiting in the relay came first: a waited reply goes behind them there, so the
    // caller sees them in the order they came.
    if (pending->waited && pending->relay->isIdle()) {
        completeWaited(pending, std::move(reply));
        return;
    }
    // A burst of replies wakes the thread once.
    pending->relay->post({[pending, reply = std::move(reply)]() mutable {
                              if (pending->waited)
                                  completeWaited(pending, std::move(reply));
                              else
                                  deliver(pending, reply);
                          },
                          [pending](const QString &why) { pending->abandon(why); }},
                         QStringLiteral("the callback object's thread had ended when the reply came"));
}

} // namespace Nats
