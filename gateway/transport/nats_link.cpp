#include "gateway/transport/nats_link.h"

#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/wire/session_crypto.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutexLocker>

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

// Every link of the process, by server URL: each server is reached once, whichever client names it.
QMutex &registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, std::shared_ptr<NatsLink>> &registry()
{
    static QHash<QString, std::shared_ptr<NatsLink>> links;
    return links;
}
} // namespace

NatsLink::~NatsLink()
{
    shutDown();
}

std::shared_ptr<NatsLink> NatsLink::obtain(const GatewayArgs::Route &route, QString *error)
{
    const QString url = route.serverUrl();
    const QMutexLocker lock(&registryMutex());
    std::shared_ptr<NatsLink> &link = registry()[url];
    if (link && !natsConnection_IsClosed(link->m_connection.get()))
        return link;
    auto made = std::shared_ptr<NatsLink>(new NatsLink);
    if (!made->connect(route, error)) {
        registry().remove(url);
        return nullptr;
    }
    link = made;
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        cleanupRegistered = true;
        qAddPostRoutine(&NatsLink::closeAll);
    }
    return link;
}

QList<std::shared_ptr<NatsLink>> NatsLink::all()
{
    const QMutexLocker lock(&registryMutex());
    QList<std::shared_ptr<NatsLink>> links;
    for (const auto &link : std::as_const(registry())) {
        if (link)
            links.append(link);
    }
    return links;
}

void NatsLink::closeAll()
{
    QHash<QString, std::shared_ptr<NatsLink>> links;
    {
        const QMutexLocker lock(&registryMutex());
        links.swap(registry());
    }
    for (const auto &link : std::as_const(links)) {
        if (link)
            link->shutDown();
    }
}

void NatsLink::shutDown()
{
    m_inbox.store(nullptr);
    {
        const QMutexLocker lock(&m_awaitedMutex);
        m_anyAwaited = false;
    }
    // Closed while its thread still runs: closing flushes, and only that thread reads the answer.
    if (m_connection)
        natsConnection_Close(m_connection.get());
    if (m_thread)
        m_thread->stop(); // before the subscriptions it took replies from go
    {
        const QMutexLocker lock(&m_awaitedMutex);
        m_awaited.clear();
    }
    if (m_bulk)
        m_bulk->close(); // stops the thread that reads the inbox, before the inbox goes
    m_subscription.reset();
}

bool NatsLink::connect(const GatewayArgs::Route &route, QString *error)
{
    QString problem;
    Nats::Options options =
        Nats::makeOptions(route.serverUrl(), route.tls,
                          QCoreApplication::applicationName() + QStringLiteral(" (Kelvo gateway client)"), &problem);
    if (!options) {
        *error = problem;
        return false;
    }
    m_thread = std::make_unique<EventThread>([this] { takeReplies(); }, EventThread::Readers::AlsoWaitingThreads);
    natsStatus status = m_thread->install(options.get());
    natsConnection *connection = nullptr;
    if (status == NATS_OK)
        status = natsConnection_Connect(&connection, options.get());
    m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = route.serverUrl() + QStringLiteral(": ") + Nats::errorText(status);
        return false;
    }
    // No-wait requests and cancels go out together on a connection of their own, which also takes
    // their replies. It asks for no "no responders" answers: one would come on the inbox without
    // the subject that names its request, and such a request ends at its deadline as before.
    Nats::Options bulkOptions = Nats::makeOptions(
        route.serverUrl(), route.tls,
        QCoreApplication::applicationName() + QStringLiteral(" (Kelvo gateway client, bursts)"), &problem);
    if (bulkOptions) {
        const natsStatus quiet = natsOptions_DisableNoResponders(bulkOptions.get(), true);
        if (quiet == NATS_OK)
            m_bulk = Nats::CoalescingPublisher::connect(bulkOptions.get(), route.serverUrl(), &problem,
                                                        [this] { takeInbox(); });
        else
            problem = Nats::errorText(quiet);
    }
    if (!m_bulk) {
        *error = problem;
        return false;
    }
    natsInbox *inbox = nullptr;
    status = natsInbox_Create(&inbox);
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return false;
    }
    // Under a user's own prefix when one is set, so the server can let each user read only its own.
    const QByteArray customPrefix = qgetenv("QDX_NATS_INBOX_PREFIX");
    const QByteArray made(inbox);
    m_inboxPrefix = customPrefix.isEmpty() ? made : customPrefix + '.' + made.mid(made.indexOf('.') + 1);
    natsInbox_Destroy(inbox);
    // Made before the link is handed out, so it goes to the server ahead of every request.
    natsSubscription *subscription = nullptr;
    const QByteArray wildcard = m_inboxPrefix + ".*";
    status = natsConnection_SubscribeSync(&subscription, m_bulk->connection(), wildcard.constData());
    m_subscription.reset(subscription);
    // Bounded: anyone who may publish to the inbox must not fill this process's memory. Past the
    // limits the NATS client drops messages (a slow consumer); their requests time out.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(subscription, MaxPendingMessages, MaxPendingBytes);
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return false;
    }
    m_inbox.store(subscription);
    return true;
}

bool NatsLink::publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data, QString *error,
                       const QByteArray &sessionSecret)
{
    const QByteArray proof = sessionSecret.isEmpty()
                                 ? QByteArray()
                                 : SessionCrypto::proof(sessionSecret, subject, replyTo, data.constData(), data.size());
    const natsStatus status = m_bulk->publish(subject, replyTo, data, proof);
    if (status != NATS_OK && error)
        *error = Nats::errorText(status);
    return status == NATS_OK;
}

bool NatsLink::readWhile(const std::function<bool()> &done, int ms)
{
    return m_thread->readWhile(done, ms, [this] { return m_waitingCallers.load(std::memory_order_relaxed) <= 1; });
}

void NatsLink::confirmBursts()
{
    if (m_bulk)
        m_bulk->confirm(2000);
}

QByteArray NatsLink::inbox(const QString &requestId) const
{
    QByteArray subject(m_inboxPrefix.size() + 1 + requestId.size(), Qt::Uninitialized);
    char *out = std::copy(m_inboxPrefix.cbegin(), m_inboxPrefix.cend(), subject.data());
    *out++ = '.';
    for (const QChar c : requestId)
        *out++ = char(c.unicode()); // identifiers are ASCII (this library makes them)
    return subject;
}

NatsLink::InboxCounts NatsLink::inboxCounts() const
{
    InboxCounts counts;
    counts.foreign = m_foreign.load();
    if (m_subscription)
        natsSubscription_GetDropped(m_subscription.get(), &counts.overLimit);
    return counts;
}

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
