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
    auto *link = static_cast<NatsLink *>(closure);
    const Nats::BatchedRelease message(link->m_replyMessages, raw);
    const QByteArray subject(natsMsg_GetSubject(raw));
    const QString requestId = QString::fromLatin1(subject.mid(subject.lastIndexOf('.') + 1));
    // The request is looked up first: a message for no request of ours is dropped unread.
    const std::shared_ptr<NetPending> pending = link->table().take(requestId);
    if (!pending) {
        // Its request was cancelled or timed out before it came; anything else was never ours: said
        // once, since someone else publishes to this inbox (and may do so at any rate).
        if (const auto operation = link->table().settledOperation(requestId)) {
            if (!natsMsg_IsNoResponders(raw))
                GatewayStatistics::instance().lateReply(*operation);
        } else if (link->m_foreign.fetch_add(1) == 0) {
            qCWarning(lcNatsClient) << "a message for no request of this client came on its inbox and was dropped"
                                       " unread; someone else publishes to it (further ones are only counted)";
        }
        return;
    }
    if (natsMsg_IsNoResponders(raw)) {
        deliverLater(pending, failureReply(GatewayStatus::SendFailed, GatewayStatus::NoService, pending->qdxName));
        return;
    }
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || (decoded.message->type != Wire::Type::Reply && decoded.message->type != Wire::Type::Error)) {
        qCWarning(lcNatsClient) << "dropped an unreadable reply on" << subject << ":" << decoded.error;
        deliverLater(pending, failureReply(GatewayStatus::HostRefused, GatewayStatus::BadMessage,
                                           QStringLiteral("the reply was unreadable")));
        return;
    }
    deliverLater(pending, std::move(*decoded.message));
}

QByteArray NatsLink::gatewayPublicKey(const QString &gatewayKey, QString *error)
{
    natsMsg *raw = nullptr;
    const natsStatus status = natsConnection_Request(&raw, m_connection.get(), Wire::keySubject(gatewayKey).constData(),
                                                     "", 0, 5000);
    const Nats::Message reply(raw);
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return {};
    }
    const Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || decoded.message->type != Wire::Type::PublicKey) {
        *error = QStringLiteral("the gateway's answer was not its key");
        return {};
    }
    return decoded.message->publicKey;
}

} // namespace Nats
