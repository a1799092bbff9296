#include "gateway/server/backend_server.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_protocol.h"
#include "gateway/server/service_discovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <atomic>

namespace Backend {
namespace {
// What a server's subscription holds before the NATS client drops (at least): more than the 10 000
// backend requests a qdxd keeps in flight, and their bytes.
constexpr int PendingRequests = 16384;
constexpr int PendingBytes = 64 * 1024 * 1024;
} // namespace

bool Incoming::expired() const
{
    return deadlineMs > 0 && QDateTime::currentMSecsSinceEpoch() >= deadlineMs;
}

qint64 Incoming::remainingMs() const
{
    if (deadlineMs <= 0)
        return std::numeric_limits<qint32>::max();
    return std::max<qint64>(0, deadlineMs - QDateTime::currentMSecsSinceEpoch());
}

// What the server, its pool and every responder share; outlives the server while a responder holds it.
class ServerCore final
{
public:
    ~ServerCore() { close(); }

    // The connection is read, and its requests taken, on this thread: one of its turns answers what a
    // quick handler answers at once in one write. Declared first, so it goes last.
    std::unique_ptr<Nats::EventThread> events;
    Nats::Connection connection; // subscriptions below go first
    Nats::Subscription subscription;
    // The subscription the event thread takes requests from, once it is made (the thread turns before).
    std::atomic<natsSubscription *> taken{nullptr};
    Nats::MessageBatch received; // only the event thread adds
    std::unique_ptr<ServiceDiscovery> discovery;
    Server::Handler handler;
    Server::Options options;
    QByteArray subject;
    QThreadPool pool;
    QPointer<Server> owner;

    mutable QMutex mutex;
    ServerStats stats;
    // Answers sent, released together: the NATS client frees a message it made on its collector
    // thread, which would otherwise be woken for every answer. Guarded by mutex.
    Nats::MessageBatch answers;
    std::atomic<bool> stopping{false};

    // On the event thread: takes and hands over what the subscription holds.
    void takeRequests();
    void receive(natsMsg *message, const std::shared_ptr<ServerCore> &self);
    // Publishes an answer: within the turn on the event thread, at once from any other.
    natsStatus publish(natsMsg *message);
    // An answer without headers, which needs no message of its own.
    natsStatus publish(const char *subject, const QByteArray &body);
    // Runs `publish` within the turn on the event thread, or writes what it queued at once from any other.
    natsStatus send(const std::function<natsStatus()> &publish);
    // Closes the connection (what it holds is written first) and ends the event thread; never called
    // on that thread, which Server::stop() ends while the server still holds the core.
    void close();
    void settle(bool sent, bool error, qint64 elapsedNs, const QString &lastError, bool expired,
                natsMsg *answer = nullptr);
    std::weak_ptr<ServerCore> weakSelf;
};

struct Responder::State
{
    std::shared_ptr<ServerCore> core;
    QByteArray replySubject;
    qint64 deadlineMs = 0;
    QElapsedTimer started;
    std::atomic<bool> done{false};
};

bool Responder::answered() const
{
    return m_state && m_state->done.load();
}

void Responder::drop() const
{
    if (!m_state || m_state->done.exchange(true))
        return;
    m_state->core->settle(false, false, m_state->started.nsecsElapsed(), {}, true);
}

bool Responder::answer(const Answer &answer) const
{
    if (!m_state || m_state->done.exchange(true))
        return false;
    ServerCore &core = *m_state->core;
    const qint64 elapsed = m_state->started.nsecsElapsed();
    if (m_state->deadlineMs > 0 && QDateTime::currentMSecsSinceEpoch() >= m_state->deadlineMs) {
        core.settle(false, false, elapsed, {}, true); // the gateway stopped waiting: nobody would read it
        return false;
    }
    QByteArray body = answer.text.toUtf8();
    natsMsg *raw = nullptr;
    natsStatus status = NATS_OK;
    QString lastError;
    if (body.size() > GatewayStatus::MaxReplySize) {
        // Past what the gateway takes: said as a service error rather than sent to be refused.
        lastError =
            QStringLiteral("reply of %1 bytes is larger than %2").arg(body.size()).arg(GatewayStatus::MaxReplySize);
        status = natsMsg_Create(&raw, m_state->replySubject.constData(), nullptr, nullptr, 0);
        if (status == NATS_OK)
            status = natsMsgHeader_Set(raw, Header::ServiceErrorCode, "500");
        if (status == NATS_OK)
            status = natsMsgHeader_Set(raw, Header::ServiceError, lastError.toUtf8().constData());
    } else if (answer.status == 0 && answer.subStatus == 0 && !answer.vondrel && !answer.server) {
        // The common answer needs no header: no message is made for it (the C client frees every
        // message it made on a thread of its own).
        status = core.publish(m_state->replySubject.constData(), body);
    } else {
        status = natsMsg_Create(&raw, m_state->replySubject.constData(), nullptr, body.constData(), int(body.size()));
        auto set = [&](const char *name, const QString &value) {
            if (status == NATS_OK && !headerValueBlank(value))
                status = natsMsgHeader_Set(raw, name, value.toUtf8().constData());
        };
        if (answer.status != 0)
            set(Header::Status, QString::number(answer.status));
        if (answer.subStatus != 0)
            set(Header::SubStatus, QString::number(answer.subStatus));
        if (answer.vondrel && headerValueOk(*answer.vondrel))
            set(Header::Vondrel, *answer.vondrel);
        if (answer.server && headerValueOk(*answer.server))
            set(Header::Server, *answer.server);
        if (answer.status != 0)
            lastError = GatewayStatus::shown(answer.text, 200);
    }
    // Answers leave on the connection the request came in on: a broker that lets a backend answer only
    // what it was asked (allow_responses) refuses them from any other connection.
    if (status == NATS_OK && raw)
        status = core.publish(raw);
    if (status != NATS_OK)
        lastError = Nats::errorText(status);
    core.settle(status == NATS_OK, status != NATS_OK || answer.status != 0 || body.size() > GatewayStatus::MaxReplySize,
                elapsed, lastError, false, raw);
    return status == NATS_OK;
}

void ServerCore::settle(bool sent, bool error, qint64 elapsedNs, const QString &lastError, bool expired,
                        natsMsg *answer)
{
    const QMutexLocker lock(&mutex);
    answers.add(answer);
    --stats.inHand;
    if (expired) {
        ++stats.expired;
        return;
    }
    if (sent)
        ++stats.requests;
    if (error) {
        ++stats.errors;
        stats.lastError = lastError;
    }
    stats.processingNs += elapsedNs;
}

natsStatus ServerCore::send(const std::function<natsStatus()> &publish)
{
    if (!events || events->isCurrent())
        return publish();
    return events->publishNow(publish);
}

natsStatus ServerCore::publish(natsMsg *message)
{
    return send([&] { return natsConnection_PublishMsg(connection.get(), message); });
}

natsStatus ServerCore::publish(const char *subject, const QByteArray &body)
{
    return send([&] { return natsConnection_Publish(connection.get(), subject, body.constData(), int(body.size())); });
}

void ServerCore::takeRequests()
{
    natsSubscription *held = taken.load();
    const std::shared_ptr<ServerCore> self = weakSelf.lock();
    if (!held || !self)
        return;
    for (;;) {
        natsMsg *raw = nullptr;
        const natsStatus status = Nats::nextHeld(held, &raw);
        if (status == NATS_SLOW_CONSUMER)
            continue; // dropped past the bound; the gateway counts them at their deadline
        if (status != NATS_OK)
            return;
        const Nats::BatchedRelease message(received, raw);
        receive(raw, self);
    }
}

void ServerCore::close()
{
    if (connection)
        natsConnection_Close(connection.get());
    if (events)
        events->stop();
}

void ServerCore::receive(natsMsg *raw, const std::shared_ptr<ServerCore> &self)
{
    const char *reply = natsMsg_GetReply(raw);
    if (!reply || !*reply)
        return; // a request nobody waits for
    Incoming request;
    request.text = QString::fromUtf8(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
    const std::pair<const char *, QString *> fields[] = {
        {Header::Gateway, &request.gateway},     {Header::Kind, &request.kind}, {Header::Server, &request.server},
        {Header::Vondrel, &request.vondrel},     {Header::Key, &request.key},   {Header::Context, &request.context},
        {Header::RequestId, &request.requestId}, {Header::User, &request.user}, {Header::ZebId, &request.zebId},
        {Header::Type, &request.type},           {Header::Ci, &request.ci}};
    for (const auto &[name, target] : fields)
        *target = header(raw, name).value_or(QString());
    bool ok = false;
    const qint64 deadline = header(raw, Header::Deadline).value_or(QString()).toLongLong(&ok);
    request.deadlineMs = ok && deadline > 0 ? deadline : 0;

    auto state = std::make_shared<Responder::State>();
    state->core = self;
    state->replySubject = QByteArray(reply);
    state->deadlineMs = request.deadlineMs;
    state->started.start();
    Responder responder;
    responder.m_state = state;
    {
        const QMutexLocker lock(&mutex);
        if (request.expired()) {
            ++stats.expired; // the gateway gave up before it came: working on it helps nobody
            return;
        }
        if (stopping || stats.inHand >= options.maxInHand) {
            ++stats.busy;
            state->done = true;
            natsMsg *busy = nullptr;
            if (natsMsg_Create(&busy, reply, nullptr, nullptr, 0) == NATS_OK) {
                const Nats::Message owned(busy);
                natsMsgHeader_Set(busy, Header::ServiceErrorCode, "503");
                natsMsgHeader_Set(busy, Header::ServiceError,
                                  stopping ? "the server is stopping" : "the server has too many requests in hand");
                publish(busy);
            }
            return;
        }
        ++stats.inHand;
    }
    if (options.delivery == Server::Delivery::Direct) {
        handler(request, responder);
    } else if (options.delivery == Server::Delivery::EventLoop) {
        QMetaObject::invokeMethod(
            owner.data() ? static_cast<QObject *>(owner.data()) : QCoreApplication::instance(),
            [self, request = std::move(request), responder] { self->handler(request, responder); },
            Qt::QueuedConnection);
    } else {
        pool.start([self, request = std::move(request), responder] { self->handler(request, responder); });
    }
}

Server::Server(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

Server::~Server()
{
    stop(0);
}

QByteArray Server::subject() const
{
    return m_core ? m_core->subject : QByteArray();
}

QString Server::serviceId() const
{
    return m_core && m_core->discovery ? m_core->discovery->id() : QString();
}

bool Server::start(Handler handler, QString *error)
{
    const GatewayArgs::Route route = GatewayArgs::route(m_options.gateway);
    if (route.kind != GatewayArgs::Route::Nats) {
        *error = QStringLiteral("\"%1\" is not a network gateway: give nats://host:port/GATEWAY or "
                                "tls://host:port/GATEWAY")
                     .arg(m_options.gateway);
        return false;
    }
    QString problem = tokenProblem(m_options.serverClass.trimmed(), QStringLiteral("The server class"));
    if (problem.isEmpty())
        problem = tokenProblem(route.key, QStringLiteral("The gateway name"));
    if (problem.isEmpty() && !m_options.subject.isEmpty())
        problem = subjectProblem(m_options.subject);
    if (!problem.isEmpty()) {
        *error = problem + QStringLiteral(" cannot name a subject: no blanks, control characters, '.', '*' or '>'");
        return false;
    }
    QByteArrayList replyPrefixes;
    for (const QString &text : std::as_const(m_options.replyPrefixes)) {
        const std::optional<QString> prefix = replyPrefix(text);
        if (!prefix) {
            *error = QStringLiteral("The reply prefix \"%1\" is not a subject prefix such as _INBOX. (no blanks, "
                                    "wildcards or leading '$')")
                         .arg(GatewayStatus::shown(text));
            return false;
        }
        replyPrefixes.append(prefix->toUtf8());
    }
    auto core = std::make_shared<ServerCore>();
    core->weakSelf = core;
    core->handler = std::move(handler);
    core->options = m_options;
    core->owner = this;
    core->pool.setMaxThreadCount(std::max(1, m_options.threads));
    core->subject = m_options.subject.isEmpty() ? classSubject(route.key, m_options.serverClass.trimmed())
                                                : m_options.subject.toUtf8();
    Nats::Options options = Nats::makeOptions(route.serverUrl(), route.tls, m_options.name, &problem);
    if (!options) {
        *error = problem;
        return false;
    }
    ServerCore *const taker = core.get();
    core->events = std::make_unique<Nats::EventThread>([taker] { taker->takeRequests(); });
    natsConnection *connection = nullptr;
    natsStatus status = core->events->install(options.get());
    if (status == NATS_OK)
        status = natsConnection_Connect(&connection, options.get());
    core->connection.reset(connection);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(route.serverUrl(), Nats::errorText(status));
        return false;
    }
    natsSubscription *raw = nullptr;
    status = natsConnection_QueueSubscribeSync(&raw, connection, core->subject.constData(), QueueGroup);
    core->subscription.reset(raw);
    // Requests wait here until they are taken; past maxInHand they are refused as busy, one by one.
    // The bound behind that must hold a whole burst a gateway may have in flight: what the NATS client
    // drops past it is lost without a word and waits out its deadline at the gateway.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(raw, std::max(std::max(1, m_options.maxInHand) * 4, PendingRequests),
                                                   PendingBytes);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot serve %1: %2").arg(QString::fromUtf8(core->subject), Nats::errorText(status));
        return false;
    }
    // Before the flush below: its answer is a read, which takes whatever came in the meantime.
    core->taken = raw;
    if (m_options.discovery) {
        ServiceDiscovery::Identity identity;
        identity.name = ServiceDiscovery::serviceName(m_options.name);
        identity.version = ServiceDiscovery::semanticVersion(m_options.version);
        identity.description = m_options.description.isEmpty()
                                   ? QStringLiteral("Backend server of class %1 on gateway %2")
                                         .arg(m_options.serverClass.trimmed(), route.key.toUpper())
                                   : m_options.description;
        identity.metadata.insert(QStringLiteral("gateway"), route.key.toUpper());
        identity.metadata.insert(QStringLiteral("class"), m_options.serverClass.trimmed());
        const std::weak_ptr<ServerCore> weak = core;
        const QString endpointName = ServiceDiscovery::serviceName(m_options.serverClass.trimmed());
        core->discovery = std::make_unique<ServiceDiscovery>(
            connection, identity,
            [weak, endpointName] {
                QList<EndpointStats> endpoints;
                if (const auto self = weak.lock()) {
                    const QMutexLocker lock(&self->mutex);
                    EndpointStats endpoint;
                    endpoint.name = endpointName;
                    endpoint.subject = QString::fromUtf8(self->subject);
                    endpoint.queueGroup = QString::fromLatin1(QueueGroup);
                    endpoint.requests = self->stats.requests;
                    endpoint.errors = self->stats.errors;
                    endpoint.processingNs = self->stats.processingNs;
                    endpoint.lastError = self->stats.lastError;
                    endpoints.append(endpoint);
                }
                return endpoints;
            },
            [prefixes = replyPrefixes](const char *subject) { return replySubjectAllowed(subject, prefixes); });
        if (!core->discovery->start(error))
            return false;
    }
    status = natsConnection_FlushTimeout(connection, 5000);
    if (status != NATS_OK) {
        *error = QStringLiteral("The NATS server did not confirm the subscription: %1").arg(Nats::errorText(status));
        return false;
    }
    m_core = std::move(core);
    return true;
}

void Server::stop(int waitMs)
{
    if (!m_core || m_core->stopping.exchange(true))
        return;
    const std::shared_ptr<ServerCore> core = m_core;
    core->stopping = false; // what the drain still delivers is taken
    if (core->discovery)
        core->discovery->stop();
    // No new requests; those already delivered to the subscription still reach the handler.
    if (natsSubscription *subscription = core->subscription.get()) {
        if (natsSubscription_IsValid(subscription) && natsSubscription_Drain(subscription) == NATS_OK)
            natsSubscription_WaitForDrainCompletion(subscription, std::max(100, waitMs));
    }
    core->stopping = true;
    // Those in hand are answered, within the time given.
    const QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        {
            const QMutexLocker lock(&core->mutex);
            if (core->stats.inHand <= 0)
                break;
        }
        if (core->options.delivery == Delivery::EventLoop && thread() == QThread::currentThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            QThread::msleep(5);
    }
    core->pool.waitForDone(std::max(0, int(deadline.remainingTime())));
    natsConnection_FlushTimeout(core->connection.get(), 1000);
    // Ended here, while this server still holds the core: the event thread never holds the last
    // reference. An answer given after this fails as not sent.
    core->close();
    core->owner = nullptr;
    const QMutexLocker lock(&core->mutex);
    core->answers.release();
}

ServerStats Server::stats() const
{
    if (!m_core)
        return {};
    const QMutexLocker lock(&m_core->mutex);
    return m_core->stats;
}

} // namespace Backend
