#include "nats_gateway.h"

#include "embedded_host.h"
#include "gateway_args.h"
#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_statistics.h"
#include "gateway_status.h"
#include "host_request.h"
#include "nats_handles.h"
#include "reply_invoker.h"
#include "submitting_client.h"
#include "wire_message.h"

#include <sodium.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <deque>
#include <vector>
#include <optional>

Q_LOGGING_CATEGORY(lcNatsClient, "kelvo.gateway.nats", QtWarningMsg)

namespace {
using HostReply::Kind;
using HostRequest::Submission;

std::atomic<int> noWaitDeadline{NatsGateway::DefaultNoWaitDeadlineMs};
std::atomic<quint64> lastRequestId{0};
// Unlike the embedded gateway's "RID", so the two never cancel each other's requests.
const QString IdPrefix = QStringLiteral("NET");

class Relay;
class NatsLink;
struct NetPending;
void complete(const std::shared_ptr<NetPending> &pending, Wire::Message reply);

// One request on its way to the service and back.
struct NetPending
{
    QString requestId;
    QString client;
    QString gatewayKey;
    QString qdxName;
    QString clientContext;
    GatewayOperation operation = GatewayOperation::ZEBSend;
    bool counted = true;  // sends are counted in the statistics, session operations are not
    bool waited = false;
    qint64 startNs = 0;
    qint64 deadlineNs = 0;
    std::atomic_bool settled{false};
    std::shared_ptr<NatsLink> link;
    Relay *relay = nullptr;
    // No-wait: only touched on the relay's thread, which is the callback object's.
    QPointer<QObject> callback;
    Submission sent;
    // Waited: only touched on the waiting thread.
    QEventLoop *loop = nullptr;
    std::optional<Wire::Message> reply;
};

// Brings replies from the NATS client's threads to the thread of a callback object or a waiting
// caller, and times out the no-wait requests whose reply is overdue. One per thread, made on first
// use and never deleted, so a NATS thread may always post to it. When its thread ends (or its QThread
// object goes) the relay is dead: what it still holds, and
// whatever reaches it later, can no longer be delivered and is settled as undelivered at once, as the
// embedded gateway does; a new QThread at the same address gets a relay of its own.
class Relay final : public QObject
{
public:
    static Relay *forThread(QThread *thread)
    {
        const QMutexLocker lock(&registryMutex());
        Relay *&relay = registry()[thread];
        if (!relay) {
            relay = new Relay;
            relay->m_key = thread;
            relay->moveToThread(thread);
            connect(thread, &QThread::finished, relay, &Relay::threadEnded, Qt::DirectConnection);
            connect(thread, &QObject::destroyed, relay, &Relay::threadEnded, Qt::DirectConnection);
        }
        return relay;
    }

    template<typename Functor>
    void post(Functor &&functor)
    {
        QMetaObject::invokeMethod(this, std::forward<Functor>(functor), Qt::QueuedConnection);
    }

    // From a NATS thread: what came for a request. A burst of replies wakes the thread once.
    void deliverLater(std::shared_ptr<NetPending> pending, Wire::Message reply)
    {
        bool wake = false;
        {
            const QMutexLocker lock(&m_inboxMutex);
            if (!m_dead) {
                m_inbox.emplace_back(std::move(pending), std::move(reply));
                wake = !m_wakePosted;
                m_wakePosted = true;
            }
        }
        if (pending)
            abandon(pending, QStringLiteral("the callback object's thread had ended when the reply came"));
        if (wake)
            post([this] { drainInbox(); });
    }

    // From any thread: times the request out at its deadline unless its reply came first.
    void watchDeadline(std::shared_ptr<NetPending> pending)
    {
        bool start = false;
        {
            const QMutexLocker lock(&m_inboxMutex);
            if (!m_dead) {
                m_deadlines.push_back(std::move(pending));
                start = !m_sweepPosted;
                m_sweepPosted = true;
            }
        }
        if (pending)
            abandon(pending, QStringLiteral("the callback object's thread had ended when the request went out"));
        if (start) {
            if (QThread::currentThread() == thread())
                startSweeper();
            else
                post([this] { startSweeper(); });
        }
    }

private:
    Relay() = default;

    static QMutex &registryMutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static QHash<QThread *, Relay *> &registry()
    {
        static QHash<QThread *, Relay *> relays;
        return relays;
    }

    static void abandon(const std::shared_ptr<NetPending> &pending, const QString &why);

    // Runs where the thread ends, or where its QThread object is destroyed.
    void threadEnded()
    {
        {
            const QMutexLocker lock(&registryMutex());
            const auto found = registry().constFind(m_key);
            if (found != registry().cend() && *found == this)
                registry().erase(found);
        }
        std::vector<std::pair<std::shared_ptr<NetPending>, Wire::Message>> inbox;
        std::deque<std::shared_ptr<NetPending>> deadlines;
        {
            const QMutexLocker lock(&m_inboxMutex);
            if (m_dead)
                return;
            m_dead = true;
            inbox.swap(m_inbox);
            deadlines.swap(m_deadlines);
        }
        const QString why = QStringLiteral("the callback object's thread ended before the reply was delivered");
        for (const auto &entry : inbox)
            abandon(entry.first, why);
        for (const auto &pending : deadlines)
            abandon(pending, why);
        // Kept, not deleted: requests still on their way hold it and may reach it yet.
    }

    void startSweeper()
    {
        if (!m_sweeper) {
            m_sweeper = new QTimer(this);
            m_sweeper->setInterval(100);
            connect(m_sweeper, &QTimer::timeout, this, &Relay::sweep);
        }
        if (!m_sweeper->isActive())
            m_sweeper->start();
    }

    void sweep();
    void drainInbox()
    {
        std::vector<std::pair<std::shared_ptr<NetPending>, Wire::Message>> batch;
        {
            const QMutexLocker lock(&m_inboxMutex);
            batch.swap(m_inbox);
            m_wakePosted = false;
        }
        for (auto &[pending, reply] : batch)
            complete(pending, std::move(reply));
    }

    QMutex m_inboxMutex;
    std::vector<std::pair<std::shared_ptr<NetPending>, Wire::Message>> m_inbox;
    bool m_wakePosted = false;
    bool m_dead = false;
    QThread *m_key = nullptr; // the thread it was made for, even while its QThread object is destroyed

    QTimer *m_sweeper = nullptr;
    bool m_sweepPosted = false;
    std::deque<std::shared_ptr<NetPending>> m_deadlines;
};

// One connection to a NATS server, shared by every client object of the process that names it, with
// one subscription on which all its replies arrive, each on its own inbox subject.
class NatsLink final : public std::enable_shared_from_this<NatsLink>
{
public:
    static std::shared_ptr<NatsLink> obtain(const GatewayArgs::Route &route, QString *error)
    {
        const QMutexLocker lock(&registryMutex());
        std::shared_ptr<NatsLink> &link = registry()[route.serverUrl()];
        if (link && !natsConnection_IsClosed(link->m_connection.get()))
            return link;
        auto made = std::shared_ptr<NatsLink>(new NatsLink);
        if (!made->connect(route, error)) {
            registry().remove(route.serverUrl());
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

    bool publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data, QString *error)
    {
        const natsStatus status =
            replyTo.isEmpty()
                ? natsConnection_Publish(m_connection.get(), subject.constData(), data.constData(), int(data.size()))
                : natsConnection_PublishRequest(m_connection.get(), subject.constData(), replyTo.constData(),
                                                data.constData(), int(data.size()));
        if (status != NATS_OK && error)
            *error = Nats::errorText(status);
        return status == NATS_OK;
    }

    QByteArray inbox(const QString &requestId) const { return m_inboxPrefix + '.' + requestId.toLatin1(); }

    void expect(const std::shared_ptr<NetPending> &pending)
    {
        const QMutexLocker lock(&m_mutex);
        m_pending.insert(pending->requestId, pending);
    }

    std::shared_ptr<NetPending> take(const QString &requestId)
    {
        const QMutexLocker lock(&m_mutex);
        return m_pending.take(requestId);
    }

    // The no-wait requests of a client object's context: the one with that identifier, or all.
    QList<std::shared_ptr<NetPending>> takeCancellable(const QString &client, const QString &gatewayKey,
                                                       const QString &clientContext, const QString &requestId)
    {
        QList<std::shared_ptr<NetPending>> taken;
        const bool all = requestId.trimmed().isEmpty();
        const QString wanted = requestId.trimmed().toUpper();
        const QMutexLocker lock(&m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const NetPending &pending = **it;
            if (!pending.waited && pending.counted && pending.client == client && pending.gatewayKey == gatewayKey
                && pending.clientContext == clientContext && (all || pending.requestId == wanted)) {
                taken.append(*it);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    // Every link made so far that is still open.
    static QList<std::shared_ptr<NatsLink>> all()
    {
        const QMutexLocker lock(&registryMutex());
        QList<std::shared_ptr<NatsLink>> links;
        for (const auto &link : std::as_const(registry())) {
            if (link)
                links.append(link);
        }
        return links;
    }

    QList<GatewayStatistics::OutstandingRequest> listNoWait() const
    {
        QList<GatewayStatistics::OutstandingRequest> listed;
        const qint64 now = EmbeddedHost::nowNs();
        const QMutexLocker lock(&m_mutex);
        for (const auto &pending : m_pending) {
            if (pending->waited || !pending->counted)
                continue;
            GatewayStatistics::OutstandingRequest entry;
            entry.id = pending->requestId;
            entry.operation = pending->operation;
            entry.qdxName = pending->qdxName;
            entry.ageMs = (now - pending->startNs) / 1000000;
            entry.sequence = pending->requestId.mid(3).toULongLong();
            listed.append(entry);
        }
        return listed;
    }

    QList<std::shared_ptr<NetPending>> takeIds(const QStringList &ids)
    {
        QList<std::shared_ptr<NetPending>> taken;
        const QMutexLocker lock(&m_mutex);
        for (const QString &id : ids) {
            const auto found = m_pending.constFind(id);
            if (found != m_pending.cend() && !(*found)->waited && (*found)->counted) {
                taken.append(*found);
                m_pending.erase(found);
            }
        }
        return taken;
    }

    int outstanding(const QString &client, const QString &gatewayKey) const
    {
        const QMutexLocker lock(&m_mutex);
        int count = 0;
        for (const auto &pending : m_pending) {
            if (pending->counted && pending->client == client && pending->gatewayKey == gatewayKey)
                ++count;
        }
        return count;
    }

private:
    NatsLink() = default;

    static QMutex &registryMutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static QHash<QString, std::shared_ptr<NatsLink>> &registry()
    {
        static QHash<QString, std::shared_ptr<NatsLink>> links;
        return links;
    }

    // When the application ends, the NATS threads stop before the objects they post to go away.
    static void closeAll()
    {
        QHash<QString, std::shared_ptr<NatsLink>> links;
        {
            const QMutexLocker lock(&registryMutex());
            links.swap(registry());
        }
        for (const auto &link : std::as_const(links)) {
            if (!link)
                continue;
            link->m_subscription.reset();
            natsConnection_Close(link->m_connection.get());
        }
    }

    bool connect(const GatewayArgs::Route &route, QString *error)
    {
        QString problem;
        Nats::Options options = Nats::makeOptions(route.serverUrl(), route.tls,
                                                  QCoreApplication::applicationName() + QStringLiteral(" (Kelvo gateway client)"),
                                                  &problem);
        if (!options) {
            *error = problem;
            return false;
        }
        natsConnection *connection = nullptr;
        natsStatus status = natsConnection_Connect(&connection, options.get());
        m_connection.reset(connection);
        if (status != NATS_OK) {
            *error = route.serverUrl() + QStringLiteral(": ") + Nats::errorText(status);
            return false;
        }
        natsInbox *inbox = nullptr;
        status = natsInbox_Create(&inbox);
        if (status != NATS_OK) {
            *error = Nats::errorText(status);
            return false;
        }
        m_inboxPrefix = QByteArray(inbox);
        natsInbox_Destroy(inbox);
        natsSubscription *subscription = nullptr;
        const QByteArray wildcard = m_inboxPrefix + ".*";
        status = natsConnection_Subscribe(&subscription, m_connection.get(), wildcard.constData(), &NatsLink::onMessage,
                                          this);
        m_subscription.reset(subscription);
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(subscription, -1, -1);
        if (status != NATS_OK) {
            *error = Nats::errorText(status);
            return false;
        }
        return true;
    }

    static void onMessage(natsConnection *, natsSubscription *, natsMsg *raw, void *closure);

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<NetPending>> m_pending;
    QByteArray m_inboxPrefix;
    Nats::Connection m_connection;
    Nats::Subscription m_subscription; // after the connection: goes first
};

void settleTimedOut(const std::shared_ptr<NetPending> &pending)
{
    if (pending->settled.exchange(true))
        return;
    pending->link->take(pending->requestId);
    if (pending->counted)
        GatewayStatistics::instance().timedOut(pending->operation);
}

void Relay::sweep()
{
    const qint64 now = EmbeddedHost::nowNs();
    std::vector<std::shared_ptr<NetPending>> overdue;
    bool idle = false;
    {
        const QMutexLocker lock(&m_inboxMutex);
        for (auto it = m_deadlines.begin(); it != m_deadlines.end();) {
            NetPending &pending = **it;
            if (!pending.settled && now >= pending.deadlineNs)
                overdue.push_back(*it);
            if (pending.settled || now >= pending.deadlineNs)
                it = m_deadlines.erase(it);
            else
                ++it;
        }
        idle = m_deadlines.empty();
        if (idle)
            m_sweepPosted = false;
    }
    for (const auto &pending : overdue)
        settleTimedOut(pending);
    if (idle)
        m_sweeper->stop();
}

// A reply that can no longer reach its callback object: undelivered, unless its request was settled
// otherwise meanwhile.
void Relay::abandon(const std::shared_ptr<NetPending> &pending, const QString &why)
{
    if (pending->settled.exchange(true))
        return;
    pending->link->take(pending->requestId);
    if (pending->counted)
        GatewayStatistics::instance().undelivered(pending->operation, pending->requestId + QStringLiteral(": ") + why);
}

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
        statistics.undelivered(pending->operation, QStringLiteral("%1 %2: the callback object was gone before the reply")
                                                       .arg(QString::fromLatin1(HostRequest::replyMethod(pending->sent.kind)),
                                                            pending->requestId));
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
    const auto outcome = ReplyInvoker::invoke(callback, HostRequest::replyMethod(pending->sent.kind), args, nullptr,
                                              &problem);
    if (outcome == ReplyInvoker::Outcome::Delivered)
        statistics.replied(pending->operation, latency);
    else
        statistics.undelivered(pending->operation, pending->requestId + QStringLiteral(": ") + problem);
}

// On the relay's thread: whatever came for a request settles it, or counts as late.
void complete(const std::shared_ptr<NetPending> &pending, Wire::Message reply)
{
    if (!pending->waited) {
        deliver(pending, reply);
        return;
    }
    if (pending->settled.exchange(true)) {
        if (pending->counted)
            GatewayStatistics::instance().lateReply(pending->operation);
        return;
    }
    pending->reply = std::move(reply);
    if (pending->loop)
        pending->loop->quit();
}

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

void NatsLink::onMessage(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
{
    const Nats::Message message(raw);
    auto *link = static_cast<NatsLink *>(closure);
    const QByteArray subject(natsMsg_GetSubject(raw));
    const QString requestId = QString::fromLatin1(subject.mid(subject.lastIndexOf('.') + 1));
    if (natsMsg_IsNoResponders(raw)) {
        if (const auto pending = link->take(requestId))
            pending->relay->deliverLater(pending, failureReply(GatewayStatus::SendFailed, GatewayStatus::NoService,
                                                               pending->qdxName));
        return;
    }
    Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    if (!decoded.message || (decoded.message->type != Wire::Type::Reply && decoded.message->type != Wire::Type::Error)) {
        qCWarning(lcNatsClient) << "dropped an unreadable reply on" << subject << ":" << decoded.error;
        if (const auto pending = link->take(requestId))
            pending->relay->deliverLater(pending, failureReply(GatewayStatus::HostRefused, GatewayStatus::BadMessage,
                                                               QStringLiteral("the reply was unreadable")));
        return;
    }
    const std::shared_ptr<NetPending> pending = link->take(requestId);
    if (!pending) {
        // Its request was cancelled or timed out before it came.
        if (decoded.message->type == Wire::Type::Reply && !decoded.message->requestId.isEmpty())
            GatewayStatistics::instance().lateReply(GatewayOperation(decoded.message->operation));
        return;
    }
    pending->relay->deliverLater(pending, std::move(*decoded.message));
}

bool isLoopback(const QString &host)
{
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString randomIdentity()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
}

class NatsClient final : public SubmittingClient
{
public:
    NatsClient()
        : m_identity(randomIdentity())
    {
    }

    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        if (route.kind != GatewayArgs::Route::Nats)
            return 0;
        const QString requestId = GatewayArgs::text(RequestID);
        QString error;
        const auto link = NatsLink::obtain(route, &error);
        if (!link)
            return 0;
        qint32 count = 0;
        for (const auto &pending : link->takeCancellable(m_identity, route.key, ClientContext, requestId)) {
            if (pending->settled.exchange(true))
                continue;
            GatewayStatistics::instance().cancelled(pending->operation);
            ++count;
        }
        tellService(*link, route.key, ClientContext, requestId, m_identity);
        return count;
    }

    // The service drops the delayed work it still holds for the cancelled requests.
    static void tellService(NatsLink &link, const QString &gatewayKey, const QString &clientContext,
                            const QString &requestId, const QString &client)
    {
        Wire::Message cancel;
        cancel.type = Wire::Type::Cancel;
        cancel.client = client;
        cancel.clientContext = clientContext;
        cancel.requestId = requestId.trimmed().toUpper();
        QString problem;
        if (!link.publish(Wire::cancelSubject(gatewayKey), {}, Wire::encode(cancel), &problem))
            qCWarning(lcNatsClient) << "the service could not be told of the cancel:" << problem;
    }

public:

    qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode, qint16 &SubStatus,
                        QVariant &QDXName) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        if (!route.tls && !isLoopback(route.host) && !Password.isEmpty()) {
            m_memory->remember(GatewayStatus::SendFailed, GatewayStatus::PasswordInClear, route.name);
            SubStatus = GatewayStatus::PasswordInClear;
            return GatewayStatus::SendFailed;
        }
        Wire::Message message;
        message.type = Wire::Type::StartSession;
        message.userId = UserID;
        message.password = Password.toUtf8();
        message.zebId = ZEBID;
        message.controlNode = ControlNode;
        const std::optional<Wire::Message> reply = ask(route, message);
        sodium_memzero(message.password.data(), size_t(message.password.size()));
        return sessionOutcome(route, reply, SubStatus);
    }

    qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        Wire::Message message;
        message.type = Wire::Type::StopSession;
        return sessionOutcome(route, ask(route, message), SubStatus);
    }

    qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID,
                       QVariant &QueueDepth, QVariant &RecordReplayState) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        Wire::Message message;
        message.type = Wire::Type::QueryStatus;
        const std::optional<Wire::Message> reply = ask(route, message);
        const bool answered = reply && reply->status == GatewayStatus::Ok;
        RequestTag = answered ? reply->requestTag : QString();
        UserID = answered ? reply->userId : QString();
        ZEBID = answered ? reply->zebId : QString();
        QString error;
        const auto link = NatsLink::obtain(route, &error);
        QueueDepth = QString::number(link ? link->outstanding(m_identity, route.key) : 0);
        RecordReplayState = answered ? reply->recordReplay : QStringLiteral("Off");
        return answered && reply->inSession ? qint16(-1) : qint16(0);
    }

private:
    QString sessionKey(const GatewayArgs::Route &route) const { return route.serverUrl() + u'/' + route.key; }

    Wire::Message requestMessage(const Submission &sent, const QString &requestId, const GatewayArgs::Route &route,
                                 bool isWaited) const
    {
        Wire::Message message;
        message.type = Wire::Type::Request;
        message.client = m_identity;
        message.requestId = requestId;
        message.operation = int(sent.operation);
        message.kind = int(sent.kind);
        message.waited = isWaited ? 1 : 0;
        message.sessionRevision = m_sessionRevisions.value(sessionKey(route));
        message.clientContext = sent.clientContext;
        message.ci = sent.ci;
        message.request = sent.request;
        message.tag = sent.tag;
        message.term = sent.term;
        message.key = sent.key;
        message.vondrel = sent.vondrel;
        message.server = sent.server;
        bool ok = false;
        const int index = GatewayArgs::text(sent.cacheIndex).trimmed().toInt(&ok);
        message.cacheIndex = ok && index >= 0 && index <= 32767 ? index : 0;
        return message;
    }

    // Opens a request; null with `failure` set when it cannot go out.
    std::shared_ptr<NetPending> open(const Submission &sent, const GatewayArgs::Route &route, bool isWaited,
                                     QThread *replyThread, qint16 &failure, QString &detail)
    {
        failure = HostRequest::refusal(sent);
        if (failure != 0)
            return nullptr;
        QString error;
        const std::shared_ptr<NatsLink> link = NatsLink::obtain(route, &error);
        if (!link) {
            failure = GatewayStatus::Unreachable;
            detail = error;
            return nullptr;
        }
        auto pending = std::make_shared<NetPending>();
        pending->requestId = IdPrefix + QString::number(++lastRequestId).rightJustified(8, u'0');
        pending->client = m_identity;
        pending->gatewayKey = route.key;
        pending->qdxName = route.name;
        pending->clientContext = sent.clientContext;
        pending->operation = sent.operation;
        pending->waited = isWaited;
        pending->link = link;
        pending->relay = Relay::forThread(replyThread);
        pending->sent = sent;
        return pending;
    }

    // Sends an opened request; false with `detail` set when the connection would not take it.
    bool publish(const std::shared_ptr<NetPending> &pending, const GatewayArgs::Route &route, QString &detail)
    {
        pending->startNs = EmbeddedHost::nowNs();
        pending->deadlineNs = pending->startNs + qint64(noWaitDeadline.load()) * 1000000;
        pending->link->expect(pending);
        QString error;
        if (!pending->link->publish(Wire::requestSubject(route.key), pending->link->inbox(pending->requestId),
                                    Wire::encode(requestMessage(pending->sent, pending->requestId, route, pending->waited)),
                                    &error)) {
            pending->link->take(pending->requestId);
            pending->settled = true;
            detail = route.serverUrl() + QStringLiteral(": ") + error;
            return false;
        }
        pending->sent.request.clear(); // the reply does not need it; a large one need not wait in memory
        return true;
    }

    qint16 noWait(const Submission &sent, QObject *callback, const QVariant &qdxName, QVariant &requestId) override
    {
        GatewayStatistics &statistics = GatewayStatistics::instance();
        requestId = QString();
        if (!callback) {
            statistics.refused(sent.operation);
            throw GatewayError(GatewayErrors::InvalidCallback,
                               QStringLiteral("%1 needs a callback object to send its reply to")
                                   .arg(operationName(sent.operation)));
        }
        const GatewayArgs::Route route = GatewayArgs::route(qdxName);
        qint16 failure = 0;
        QString detail;
        const auto pending = open(sent, route, false, callback->thread(), failure, detail);
        if (!pending) {
            statistics.refused(sent.operation);
            m_memory->remember(GatewayStatus::SendFailed, failure, detail);
            return failure;
        }
        pending->callback = callback;
        // Counted before it goes out: its reply may be delivered on another thread at once.
        statistics.accepted(sent.operation);
        if (!publish(pending, route, detail)) {
            statistics.undelivered(sent.operation, pending->requestId + QStringLiteral(": ") + detail);
            m_memory->remember(GatewayStatus::SendFailed, GatewayStatus::Unreachable, detail);
            return GatewayStatus::Unreachable;
        }
        requestId = pending->requestId;
        m_memory->remember(GatewayStatus::Ok, 0, {});
        pending->relay->watchDeadline(pending);
        return GatewayStatus::Ok;
    }

    qint16 waited(const Submission &sent, const QVariant &qdxName, const QVariant &timeout, qint16 &replyStatus,
                  qint16 &replySubStatus, const WaitedFields &fields) override
    {
        GatewayStatistics &statistics = GatewayStatistics::instance();
        const int timeoutSeconds = waitedTimeoutSeconds(sent, timeout);
        const GatewayArgs::Route route = GatewayArgs::route(qdxName);
        qint16 failure = 0;
        QString detail;
        auto pending = open(sent, route, true, QThread::currentThread(), failure, detail);
        if (pending && !publish(pending, route, detail)) {
            pending.reset();
            failure = GatewayStatus::Unreachable;
        }
        if (!pending) {
            statistics.refused(sent.operation);
            m_memory->remember(GatewayStatus::SendFailed, failure, detail);
            replyStatus = GatewayStatus::SendFailed;
            replySubStatus = failure;
            return failure;
        }
        statistics.accepted(sent.operation);
        const std::shared_ptr<ClientMemory> memory = m_memory;
        const bool replied = waitFor(pending, qint64(timeoutSeconds) * 1000);
        if (!replied) {
            statistics.timedOut(sent.operation);
            memory->remember(GatewayStatus::TimedOut, GatewayStatus::TimedOutWaiting, {});
            replyStatus = GatewayStatus::TimedOut;
            replySubStatus = GatewayStatus::TimedOutWaiting;
            return GatewayStatus::Ok;
        }
        const Wire::Message &reply = *pending->reply;
        statistics.replied(sent.operation, EmbeddedHost::nowNs() - pending->startNs);
        memory->remember(qint16(reply.status), qint16(reply.subStatus), reply.detail);
        replyStatus = qint16(reply.status);
        replySubStatus = qint16(reply.subStatus);
        *fields.request = reply.text;
        if (fields.cacheIndex)
            *fields.cacheIndex = QVariant::fromValue(qint16(reply.cacheIndex));
        if (fields.ageGen)
            *fields.ageGen = QVariant::fromValue(qint16(reply.ageGen));
        if (fields.vondrel)
            *fields.vondrel = reply.vondrel;
        if (fields.server)
            *fields.server = reply.server;
        return GatewayStatus::Ok;
    }

    // Waits in a local event loop that leaves out user input, so timers and earlier replies keep
    // running. True when the reply came; otherwise the request is settled as timed out here.
    static bool waitFor(const std::shared_ptr<NetPending> &pending, qint64 timeoutMs)
    {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        timeout.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timeout, &QTimer::timeout, &loop, [&loop] { loop.quit(); });
        timeout.start(int(std::min<qint64>(timeoutMs, std::numeric_limits<int>::max())));
        pending->loop = &loop;
        // Only the reply and the timeout end the loop; an application quitting ends it at once, which
        // is no reply either.
        if (!pending->reply)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        pending->loop = nullptr;
        if (pending->reply)
            return true;
        // Whatever comes after this is late.
        if (!pending->settled.exchange(true))
            pending->link->take(pending->requestId);
        return false;
    }

    // A session operation or status query, answered by the service within ServiceTimeoutMs.
    std::optional<Wire::Message> ask(const GatewayArgs::Route &route, Wire::Message &message)
    {
        m_lastFailure = 0;
        m_lastDetail.clear();
        if (route.kind != GatewayArgs::Route::Nats) {
            m_lastFailure = route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway : GatewayStatus::InvalidName;
            m_lastDetail = GatewayStatus::shown(route.name);
            return std::nullopt;
        }
        if (!QCoreApplication::instance()) {
            throw GatewayError(GatewayErrors::NoApplication,
                               QStringLiteral("Session operations on a network gateway need a running application"));
        }
        QString error;
        const std::shared_ptr<NatsLink> link = NatsLink::obtain(route, &error);
        if (!link) {
            m_lastFailure = GatewayStatus::Unreachable;
            m_lastDetail = error;
            return std::nullopt;
        }
        auto pending = std::make_shared<NetPending>();
        pending->requestId = QStringLiteral("SID") + QString::number(++lastRequestId).rightJustified(8, u'0');
        pending->client = m_identity;
        pending->gatewayKey = route.key;
        pending->counted = false;
        pending->waited = true;
        pending->link = link;
        pending->relay = Relay::forThread(QThread::currentThread());
        pending->startNs = EmbeddedHost::nowNs();
        message.client = m_identity;
        message.requestId = pending->requestId;
        message.sessionRevision = m_sessionRevisions.value(sessionKey(route));
        link->expect(pending);
        QByteArray encoded = Wire::encode(message);
        const bool published = link->publish(Wire::requestSubject(route.key), link->inbox(pending->requestId), encoded, &error);
        sodium_memzero(encoded.data(), size_t(encoded.size()));
        if (!published) {
            link->take(pending->requestId);
            m_lastFailure = GatewayStatus::Unreachable;
            m_lastDetail = route.serverUrl() + QStringLiteral(": ") + error;
            return std::nullopt;
        }
        if (!waitFor(pending, NatsGateway::ServiceTimeoutMs)) {
            m_lastFailure = GatewayStatus::Unreachable;
            m_lastDetail = route.name + QStringLiteral(": the gateway service did not answer in time");
            return std::nullopt;
        }
        if (pending->reply->type == Wire::Type::Reply)
            m_sessionRevisions.insert(sessionKey(route), pending->reply->sessionRevision);
        return pending->reply;
    }

    qint16 sessionOutcome(const GatewayArgs::Route &route, const std::optional<Wire::Message> &reply, qint16 &subStatus)
    {
        if (!reply) {
            m_memory->remember(GatewayStatus::SendFailed, m_lastFailure, m_lastDetail);
            subStatus = m_lastFailure;
            return GatewayStatus::SendFailed;
        }
        m_memory->remember(qint16(reply->status), qint16(reply->subStatus),
                           reply->detail.isEmpty() ? route.name : reply->detail);
        subStatus = qint16(reply->subStatus);
        return qint16(reply->status);
    }

    const QString m_identity;
    QHash<QString, quint64> m_sessionRevisions;
    qint16 m_lastFailure = 0;
    QString m_lastDetail;
};
} // namespace

namespace NatsGateway {
std::unique_ptr<GatewayClient> createClient()
{
    if (sodium_init() < 0)
        throw GatewayError(GatewayErrors::NoApplication, QStringLiteral("The cryptography library cannot start"));
    // The statistics window lists and cancels the network gateway's outstanding requests too.
    static std::once_flag listed;
    std::call_once(listed, [] {
        GatewayStatistics::RequestSource source;
        source.list = [] {
            QList<GatewayStatistics::OutstandingRequest> all;
            for (const auto &link : NatsLink::all())
                all += link->listNoWait();
            return all;
        };
        source.cancel = [](const QStringList &ids) {
            int count = 0;
            for (const auto &link : NatsLink::all()) {
                for (const auto &pending : link->takeIds(ids)) {
                    if (pending->settled.exchange(true))
                        continue;
                    GatewayStatistics::instance().cancelled(pending->operation);
                    NatsClient::tellService(*link, pending->gatewayKey, pending->clientContext, pending->requestId,
                                            pending->client);
                    ++count;
                }
            }
            return count;
        };
        GatewayStatistics::instance().addRequestSource(std::move(source));
    });
    return std::make_unique<NatsClient>();
}

void setNoWaitDeadlineMs(int milliseconds)
{
    noWaitDeadline = milliseconds > 0 ? milliseconds : DefaultNoWaitDeadlineMs;
}

int noWaitDeadlineMs()
{
    return noWaitDeadline;
}
} // namespace NatsGateway
