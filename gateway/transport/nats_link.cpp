#include "gateway/transport/nats_link.h"

#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"

#include <QCoreApplication>

Q_LOGGING_CATEGORY(lcNatsClient, "kelvo.gateway.nats", QtWarningMsg)

namespace Nats {
namespace {
Wire::Message failureReply(qint16 status, qint16 subStatus, const QString &detail)
{
    Wire::Message reply;
    reply.type = Wire::Type::Reply;
    reply.status = status;
    reply.subStatus = subStatus;
    reply.detail = detail;
    reply.text = GatewayStatus::errorText(status, subStatus, detail);
    return reply;
}
} // namespace

void NatsLink::onMessage(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *link = static_cast<NatsLink *>(closure);
    const QByteArray subject(natsMsg_GetSubject(raw));
    const QString requestId = QString::fromLatin1(subject.mid(subject.lastIndexOf('.') + 1));
    if (natsMsg_IsNoResponders(raw)) {
        if (const auto pending = link->table().take(requestId))
            deliverLater(pending, failureReply(GatewayStatus::SendFailed, GatewayStatus::NoService,
                                                               pending->qdxName));
        return;
    }
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || (decoded.message->type != Wire::Type::Reply && decoded.message->type != Wire::Type::Error)) {
        qCWarning(lcNatsClient) << "dropped an unreadable reply on" << subject << ":" << decoded.error;
        if (const auto pending = link->table().take(requestId))
            deliverLater(pending, failureReply(GatewayStatus::HostRefused, GatewayStatus::BadMessage,
                                                               QStringLiteral("the reply was unreadable")));
        return;
    }
    const std::shared_ptr<NetPending> pending = link->table().take(requestId);
    if (!pending) {
        // Its request was cancelled or timed out before it came.
        if (decoded.message->type == Wire::Type::Reply && !decoded.message->requestId.isEmpty())
            GatewayStatistics::instance().lateReply(GatewayOperation(decoded.message->operation));
        return;
    }
    deliverLater(pending, std::move(*decoded.message));
}

} // namespace Nats
