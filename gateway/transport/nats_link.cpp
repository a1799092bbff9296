#include "gateway/transport/nats_link.h"

#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"

#include <QCoreApplication>

#include <algorithm>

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

bool NatsLink::publishAwaited(const QByteArray &subject, const QString &requestId, const QByteArray &data,
                              QString *error, const QByteArray &sessionSecret)
{
    std::shared_ptr<Awaited> awaited;
    bool made = false;
    {
        const QMutexLocker lock(&m_awaitedMutex);
        for (const auto &one : m_awaited) {
            if (!one->retired && one->requestId.isEmpty()) {
                awaited = one;
                break;
            }
        }
        if (!awaited && m_awaited.size() < size_t(MaxAwaited)) {
            awaited = std::make_shared<Awaited>();
            awaited->prefix = m_inboxPrefix + ".w" + QByteArray::number(++m_awaitedMade);
            made = true;
        }
        if (awaited)
            awaited->requestId = requestId;
    }
    if (!awaited) // that many callers waiting: this one waits on the common inbox, like a no-wait request
        return publish(subject, inbox(requestId), data, error, sessionSecret);
    const QByteArray replyTo = awaited->prefix + '.' + requestId.toLatin1();
    const QByteArray proof = sessionSecret.isEmpty()
                                 ? QByteArray()
                                 : SessionCrypto::proof(sessionSecret, subject, replyTo, data.constData(), data.size());
    // A new subscription and the request leave in one write.
    const natsStatus status = m_thread->publishNow([&] {
        if (made) {
            natsSubscription *raw = nullptr;
            const QByteArray wildcard = awaited->prefix + ".*";
            natsStatus subscribed = natsConnection_SubscribeSync(&raw, m_connection.get(), wildcard.constData());
            awaited->subscription.reset(raw);
            if (subscribed == NATS_OK)
                subscribed = natsSubscription_SetPendingLimits(raw, 64, MaxPendingBytes / 8);
            if (subscribed != NATS_OK)
                return subscribed;
            const QMutexLocker lock(&m_awaitedMutex);
            m_awaited.push_back(awaited);
            m_anyAwaited = true;
        }
        return Nats::publish(m_connection.get(), subject, replyTo, data, proof);
    });
    if (status != NATS_OK) {
        if (made)
            dropAwaited(awaited);
        else
            endAwaited(requestId, true); // nothing went out, so nothing can come: free for the next
        if (error)
            *error = Nats::errorText(status);
    }
    return status == NATS_OK;
}

void NatsLink::endAwaited(const QString &requestId, bool answered)
{
    std::shared_ptr<Awaited> oldest;
    {
        const QMutexLocker lock(&m_awaitedMutex);
        auto it = std::find_if(m_awaited.begin(), m_awaited.end(),
                               [&](const auto &one) { return !one->retired && one->requestId == requestId; });
        if (it == m_awaited.end())
            return;
        (*it)->requestId.clear();
        if (answered)
            return; // free for the next caller
        // Retired to the end, where the most recently retired are; the oldest goes past the limit.
        std::shared_ptr<Awaited> retiring = *it;
        retiring->retired = true;
        m_awaited.erase(it);
        m_awaited.push_back(retiring);
        const auto retired =
            std::count_if(m_awaited.begin(), m_awaited.end(), [](const auto &one) { return one->retired; });
        if (retired <= MaxLingering)
            return;
        const auto first =
            std::find_if(m_awaited.begin(), m_awaited.end(), [](const auto &one) { return one->retired; });
        oldest = *first;
        m_awaited.erase(first);
        m_anyAwaited = !m_awaited.empty();
    }
    if (oldest->subscription)
        natsSubscription_Unsubscribe(oldest->subscription.get());
}

void NatsLink::dropAwaited(const std::shared_ptr<Awaited> &awaited)
{
    {
        const QMutexLocker lock(&m_awaitedMutex);
        const auto it = std::find(m_awaited.begin(), m_awaited.end(), awaited);
        if (it != m_awaited.end())
            m_awaited.erase(it);
        m_anyAwaited = !m_awaited.empty();
    }
    if (awaited->subscription)
        natsSubscription_Unsubscribe(awaited->subscription.get());
}

void NatsLink::takeInbox()
{
    natsSubscription *subscription = m_inbox.load();
    if (!subscription)
        return;
    for (;;) {
        natsMsg *raw = nullptr;
        const natsStatus status = nextHeld(subscription, &raw);
        if (status == NATS_SLOW_CONSUMER)
            continue; // counted as dropped; the requests of those replies time out
        if (status != NATS_OK)
            break;
        onMessage(raw, m_inboxMessages);
    }
}

void NatsLink::takeReplies()
{
    if (!m_anyAwaited.load())
        return;
    std::vector<std::shared_ptr<Awaited>> awaited;
    {
        const QMutexLocker lock(&m_awaitedMutex);
        awaited = m_awaited;
    }
    for (const auto &one : awaited) {
        natsSubscription *subscription = one->subscription.get();
        for (;;) {
            natsMsg *raw = nullptr;
            const natsStatus status = nextHeld(subscription, &raw);
            if (status == NATS_OK) {
                onMessage(raw, m_replyMessages); // found by the identifier in its subject, the caller's or a late one
                bool retired = false;
                {
                    const QMutexLocker lock(&m_awaitedMutex);
                    retired = one->retired;
                }
                if (retired)
                    dropAwaited(one); // its late reply came: no need to keep it
            } else if (status == NATS_NO_RESPONDERS) {
                QString requestId;
                {
                    const QMutexLocker lock(&m_awaitedMutex);
                    requestId = one->requestId;
                }
                if (!requestId.isEmpty())
                    onNoResponders(requestId);
            } else if (status != NATS_SLOW_CONSUMER) {
                break;
            }
        }
    }
}

void NatsLink::onNoResponders(const QString &requestId)
{
    if (const std::shared_ptr<NetPending> pending = table().take(requestId))
        deliverLater(pending, failureReply(GatewayStatus::SendFailed, GatewayStatus::NoService, pending->qdxName));
}

void NatsLink::onMessage(natsMsg *raw, Nats::MessageBatch &batch)
{
    NatsLink *const link = this;
    const Nats::BatchedRelease message(batch, raw);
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
    if (!decoded.message
        || (decoded.message->type != Wire::Type::Reply && decoded.message->type != Wire::Type::Error)) {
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
    const natsStatus status =
        natsConnection_Request(&raw, m_connection.get(), Wire::keySubject(gatewayKey).constData(), "", 0, 5000);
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
