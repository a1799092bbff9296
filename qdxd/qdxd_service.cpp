#include "qdxd/qdxd_service.h"

// Starting, connecting, draining and the service protocol's answers; the requests themselves are
// handled in qdxd_requests.cpp, logons and sessions in qdxd_sessions.cpp, backend forwarding and
// the simulation's answers in qdxd_answers.cpp.

#include "qdxd/qdxd_service_parts.h"

#include "gateway/core/gateway_args.h"
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_publisher.h"
#include "gateway/server/service_discovery.h"
#include "qdxd/capture_recorder.h"
#include "qdxd/client_hosts.h"
#include "qdxd/held_replies.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_pool.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"

#include <suite_version.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcService, "qdxd.service")

using namespace QdxdParts;

QdxdService::QdxdService(QdxdOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_hosts(std::make_unique<ClientHosts>(m_options.maxClients))
    , m_held(std::make_unique<HeldReplies>(
          HeldReplies::Limits{m_options.heldPerClient, qint64(m_options.heldMiBPerClient) * 1024 * 1024,
                              m_options.heldTotal, qint64(m_options.heldMiBTotal) * 1024 * 1024}))
    , m_watchdog(new ServiceWatchdog(this))
    , m_heldTimer(new QTimer(this))
{
    for (const QString &prefix : m_options.replyPrefixes)
        m_replyPrefixes.append(prefix.toUtf8());
    m_heldTimer->setObjectName(QStringLiteral("heldRepliesTimer"));
    m_heldTimer->setSingleShot(true);
    m_heldTimer->setTimerType(Qt::PreciseTimer);
    connect(m_heldTimer, &QTimer::timeout, this, &QdxdService::answerDue);
    auto *summary = new QTimer(this);
    summary->setObjectName(QStringLiteral("countersTimer"));
    connect(summary, &QTimer::timeout, this, &QdxdService::logCounters);
    summary->start(60 * 1000);
}

QdxdService::~QdxdService()
{
    // The threads that take messages finish what they hold and stop before the state they use goes. One time
    // limit for all of them: with the server gone no drain completes, and the exit must not wait
    // for each subscription in turn.
    const QDeadlineTimer drainLimit(2000);
    for (const auto &subscriber : std::as_const(m_subscribers)) {
        for (natsSubscription *subscription :
             {subscriber->requests.get(), subscriber->cancels.get(), subscriber->keys.get()}) {
            if (subscription && natsSubscription_IsValid(subscription)
                && natsSubscription_Drain(subscription) == NATS_OK)
                natsSubscription_WaitForDrainCompletion(subscription, std::max<qint64>(1, drainLimit.remainingTime()));
        }
    }
    if (m_discovery)
        m_discovery->stop();
    // What the request thread answered reaches the server, then nothing reads the connection. It is
    // closed while its thread still runs: closing flushes, and only that thread reads the answer.
    if (m_requestConnection && natsConnection_Status(m_requestConnection.get()) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_FlushTimeout(m_requestConnection.get(), std::max<qint64>(1, drainLimit.remainingTime()));
    {
        const std::lock_guard lock(m_requestSubscribersMutex);
        m_requestSubscribers.clear();
    }
    if (m_requestConnection)
        natsConnection_Close(m_requestConnection.get());
    if (m_requestThread)
        m_requestThread->stop();
    m_subscribers.clear();
    m_logons.reset(); // the checks in hand finish and answer while the stores are still there
    m_unknownLogons.reset();
    if (m_sessionWork) {
        // Nobody is served after this: what has not started is dropped (its clients time out); the
        // message in hand finishes within the store's time limit.
        m_sessionWork->discardQueued();
        m_sessionWork.reset();
    }
    if (m_router)
        m_router->stop();
    m_router.reset();
    m_backendBulk.reset();
    m_backendConnection.reset();
    m_bulk.reset();
    m_throttle.reset();
    m_sessions.reset();
    m_requestConnection.reset();
    m_requestThread.reset();
    m_connection.reset();
    m_capture.reset();
}

bool QdxdService::start(QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    if (!m_options.usersFile.isEmpty()) {
        m_users = std::make_unique<UserStore>(m_options.lockoutFailures, m_options.lockoutSeconds);
        if (!m_users->load(m_options.usersFile, error))
            return false;
        m_logons = std::make_unique<LogonPool>(m_options.logonWorkers, m_options.logonQueue);
        m_unknownLogons = std::make_unique<LogonPool>(1, UnknownLogonQueue);
        // What a check takes here, before any logon came: the first refusals are held that long. On
        // the pool, so that starting does not wait for it.
        m_logons->submit([this] {
            QElapsedTimer check;
            check.start();
            QByteArray sample("sample");
            m_users->verify(QString(), sample);
            noteCheck(check.elapsed());
        });
    }
    if (m_options.keyFile.isEmpty()) {
        m_keys = GatewayKeys::ephemeral();
        qCWarning(lcService)
            << "no key file (qdxd keygen FILE, then --key-file FILE): this process made keys of its own, "
               "so its sessions hold only here and clients that pinned another key refuse it";
    } else {
        m_keys = GatewayKeys::load(m_options.keyFile, error);
        if (!m_keys)
            return false;
    }
    {
        unsigned char random[16];
        randombytes_buf(random, sizeof random);
        m_ownInbox = "_INBOX." + QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    }
    const GatewayArgs::Route server = GatewayArgs::route(m_options.server + QStringLiteral("/X"));
    QString problem;
    // Every connection of this process takes its inboxes (JetStream's answers among them) under m_ownInbox.
    const auto makeOptions = [&](const QString &name) {
        Nats::Options made = Nats::makeOptions(server.serverUrl(), server.tls, name, &problem);
        if (made)
            natsOptions_SetCustomInboxPrefix(made.get(), m_ownInbox.constData());
        return made;
    };
    Nats::Options options = makeOptions(QStringLiteral("qdxd"));
    if (!options) {
        *error = problem;
        return false;
    }
    // The servers are taken in the order given (the client library's own connections spread at
    // random): several qdxd processes spread over a cluster by listing its servers in different orders.
    natsOptions_SetNoRandomize(options.get(), true);
    natsOptions_SetReconnectedCB(options.get(), &QdxdService::onReconnected, nullptr);
    natsOptions_SetDisconnectedCB(options.get(), &QdxdService::onDisconnected, nullptr);
    natsConnection *connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, options.get());
    m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), Nats::errorText(status));
        return false;
    }
    qCInfo(lcService).noquote() << "connected to" << connectedUrl(connection);
    Nats::Options requestOptions = makeOptions(QStringLiteral("qdxd (requests)"));
    m_requestThread = std::make_unique<Nats::EventThread>([this] { takeRequests(); });
    if (requestOptions) {
        // The same server as the connection above, whichever of the list that was.
        natsOptions_SetNoRandomize(requestOptions.get(), true);
        status = m_requestThread->install(requestOptions.get());
    }
    natsConnection *requestConnection = nullptr;
    if (requestOptions && status == NATS_OK)
        status = natsConnection_Connect(&requestConnection, requestOptions.get());
    m_requestConnection.reset(requestConnection);
    if (!requestOptions || status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2")
                     .arg(server.serverUrl(), requestOptions ? Nats::errorText(status) : problem);
        return false;
    }
    // Replies to requests that come in bursts go out together on a connection of their own.
    Nats::Options bulkOptions = makeOptions(QStringLiteral("qdxd (replies)"));
    if (bulkOptions)
        m_bulk = Nats::CoalescingPublisher::connect(bulkOptions.get(), server.serverUrl(), &problem);
    if (!m_bulk) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), problem);
        return false;
    }
    if (m_options.sessionStore) {
        m_sessions = SessionStore::open(connection, *m_keys, m_options.sessionTtlSeconds, m_options.sessionStoreBytes,
                                        m_options.replicas, &problem);
        if (!m_sessions) {
            *error = QStringLiteral("Cannot keep sessions on %1 (start nats-server with JetStream, or use "
                                    "--no-session-store): %2")
                         .arg(server.serverUrl(), problem);
            return false;
        }
        m_sessionLane = &m_watchdog->addLane();
        m_sessionWork = std::make_unique<LogonPool>(1, SessionQueue);
    }
    if (!m_options.record.isEmpty()) {
        // On a connection of its own, so that capture publishes never queue before replies.
        CaptureRecorder::Settings capture;
        for (const QString &text : m_options.record) {
            if (const std::optional<CaptureRecorder::Spec> spec = CaptureRecorder::parseSpec(text, error))
                capture.specs.append(*spec);
            else
                return false;
        }
        capture.recordUsers = m_options.recordUsers;
        capture.maxAgeSeconds = m_options.captureMaxAgeSeconds;
        capture.maxBytes = qint64(m_options.captureMaxMiB) * 1024 * 1024;
        capture.replicas = m_options.replicas > 0 ? m_options.replicas : m_sessions ? m_sessions->replicas() : 1;
        Nats::Options captureOptions = makeOptions(QStringLiteral("qdxd (capture)"));
        natsConnection *captureConnection = nullptr;
        if (captureOptions) {
            natsOptions_SetNoRandomize(captureOptions.get(), true);
            status = natsConnection_Connect(&captureConnection, captureOptions.get());
        }
        if (!captureOptions || status != NATS_OK) {
            *error = QStringLiteral("Cannot reach the NATS server %1: %2")
                         .arg(server.serverUrl(), captureOptions ? Nats::errorText(status) : problem);
            return false;
        }
        m_capture = std::make_unique<CaptureRecorder>(Nats::Connection(captureConnection), capture);
    }
    BackendRouter::Settings routing;
    routing.simulate = m_options.simulate;
    routing.defaultServer = m_options.defaultServer;
    routing.routes = m_options.routes;
    routing.inboxPrefix = m_ownInbox;
    Nats::Options backendOptions = makeOptions(QStringLiteral("qdxd (backends)"));
    if (backendOptions)
        natsOptions_SetNoRandomize(backendOptions.get(), true);
    natsConnection *backendConnection = nullptr;
    status = backendOptions ? natsConnection_Connect(&backendConnection, backendOptions.get()) : NATS_ERR;
    m_backendConnection.reset(backendConnection);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2")
                     .arg(server.serverUrl(), backendOptions ? Nats::errorText(status) : problem);
        return false;
    }
    Nats::Options backendBulkOptions = makeOptions(QStringLiteral("qdxd (backend bursts)"));
    if (backendBulkOptions) {
        natsOptions_SetNoRandomize(backendBulkOptions.get(), true);
        m_backendBulk = Nats::CoalescingPublisher::connect(backendBulkOptions.get(), server.serverUrl(), &problem);
    }
    if (!m_backendBulk) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(server.serverUrl(), problem);
        return false;
    }
    m_router = std::make_unique<BackendRouter>(backendConnection, m_backendBulk.get(), routing, m_requestThread.get(),
                                               m_requestConnection.get());
    m_router->setAfterReplies([this] { m_bulk->writeHeld(); });
    if (!m_router->start(error))
        return false;
    m_throttle = std::make_unique<LogonThrottle>(m_sessions.get(), m_options.lockoutFailures, m_options.lockoutSeconds,
                                                 m_sessions ? m_options.sessionTtlSeconds : 0);
    for (const QString &name : m_options.gateways) {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->service = this;
        subscriber->gatewayKey = name.toCaseFolded();
        subscriber->requestLane = &m_watchdog->addLane();
        subscriber->cancelLane = &m_watchdog->addLane();
        subscriber->counters = std::make_shared<GatewayCounters>();
        m_counters.insert(subscriber->gatewayKey, subscriber->counters);
        natsSubscription *raw = nullptr;
        status = natsConnection_QueueSubscribeSync(&raw, m_requestConnection.get(),
                                                   Wire::requestSubject(subscriber->gatewayKey).constData(),
                                                   Wire::QueueGroup);
        subscriber->requests.reset(raw);
        if (status == NATS_OK) {
            const std::lock_guard lock(m_requestSubscribersMutex);
            m_requestSubscribers.push_back(subscriber.get());
        }
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, 1000000, int(Wire::MaxMessageBytes) * 16);
        raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_Subscribe(&raw, connection, Wire::cancelSubject(subscriber->gatewayKey).constData(),
                                              &QdxdService::onCancel, subscriber.get());
        subscriber->cancels.reset(raw);
        raw = nullptr;
        if (status == NATS_OK)
            status =
                natsConnection_QueueSubscribe(&raw, connection, Wire::keySubject(subscriber->gatewayKey).constData(),
                                              Wire::QueueGroup, &QdxdService::onKey, subscriber.get());
        subscriber->keys.reset(raw);
        if (status != NATS_OK) {
            *error = QStringLiteral("Cannot serve gateway %1: %2").arg(name, Nats::errorText(status));
            return false;
        }
        m_subscribers.append(subscriber);
    }
    if (!startDiscovery(error))
        return false;
    status = natsConnection_FlushTimeout(connection, 5000);
    if (status == NATS_OK)
        status = natsConnection_FlushTimeout(m_requestConnection.get(), 5000);
    if (status != NATS_OK) {
        *error = QStringLiteral("The NATS server did not confirm the subscriptions: %1").arg(Nats::errorText(status));
        return false;
    }
    qCInfo(lcService) << "serving" << m_options.gateways << "on" << server.serverUrl()
                      << (m_sessions ? QStringLiteral("with sessions in the key-value store (%1 %2)")
                                           .arg(m_sessions->replicas())
                                           .arg(m_sessions->replicas() == 1 ? "copy" : "copies")
                                     : QStringLiteral("with sessions in this process"))
                      << (m_options.requireSession ? "for clients in session only" : "");
    m_watchdog->ready(QStringLiteral("serving %1").arg(m_options.gateways.join(QStringLiteral(", "))));
    return true;
}

QString QdxdService::connectedUrl(natsConnection *connection)
{
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK)
        return QStringLiteral("(unknown)");
    return QString::fromUtf8(url);
}

void QdxdService::onReconnected(natsConnection *connection, void *)
{
    qCInfo(lcService).noquote() << "connected to" << connectedUrl(connection) << "again";
}

void QdxdService::onDisconnected(natsConnection *connection, void *)
{
    if (!natsConnection_IsClosed(connection)) // not when it closes on the way out
        qCWarning(lcService) << "lost the NATS server; trying the others";
}

int QdxdService::delayedInHand() const
{
    return int(m_held->size());
}

QdxdService::Counters QdxdService::counters() const
{
    Counters counters;
    counters.repliesDropped = m_repliesDropped;
    counters.heldRefused = m_held->refused();
    counters.held = m_held->size();
    counters.heldBytes = m_held->bytes();
    counters.cancelVisits = m_held->cancelVisits();
    counters.logonsBusy = m_logonsBusy;
    counters.hostsEvicted = m_hosts->evicted();
    counters.hosts = m_hosts->size();
    if (m_capture) {
        const CaptureRecorder::Counts captured = m_capture->counts();
        counters.captured = captured.recorded;
        counters.captureDropped = captured.dropped + captured.failed;
    }
    return counters;
}

void QdxdService::logCounters()
{
    const Counters now = counters();
    if (now.repliesDropped == m_logged.repliesDropped && now.heldRefused == m_logged.heldRefused
        && now.logonsBusy == m_logged.logonsBusy && now.hostsEvicted == m_logged.hostsEvicted
        && now.held == m_logged.held && now.captured == m_logged.captured
        && now.captureDropped == m_logged.captureDropped)
        return;
    m_logged = now;
    qCInfo(lcService) << "holding" << now.held << "delayed replies (" << now.heldBytes / 1024 << "KiB) for" << now.hosts
                      << "clients; so far refused" << now.heldRefused << "delayed replies and" << now.logonsBusy
                      << "logons as busy, dropped" << now.repliesDropped << "replies to non-inbox subjects, let go of"
                      << now.hostsEvicted << "idle clients";
    if (m_capture)
        qCInfo(lcService) << "captured" << now.captured << "requests, dropped" << now.captureDropped
                          << "captures (JetStream unavailable or behind)";
}

void QdxdService::drain()
{
    if (m_draining)
        return;
    m_draining = true;
    m_watchdog->stopping();
    // What is due within the drain time is answered at its time; what is due later is answered now,
    // early, since this process will not be there to answer it.
    m_drainEndMs = nowMs() + qint64(m_options.drainSeconds) * 1000;
    qCInfo(lcService) << "draining: no new requests; answering" << m_held->size() << "in hand";
    for (const auto &subscriber : std::as_const(m_subscribers))
        natsSubscription_DrainTimeout(subscriber->requests.get(), qint64(m_options.drainSeconds) * 1000);
    m_drainDeadline = new QTimer(this);
    m_drainDeadline->setSingleShot(true);
    connect(m_drainDeadline, &QTimer::timeout, this, [this] {
        // Out of time: what is still held is answered now rather than never, and a drain the server
        // cannot confirm (it is gone) is not waited for any longer.
        m_drainEndMs = std::numeric_limits<qint64>::min();
        answerDue();
        finishDrainIfDone();
    });
    m_drainDeadline->start(m_options.drainSeconds * 1000);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &QdxdService::finishDrainIfDone);
    poll->start(20);
    answerDue();
}

void QdxdService::finishDrainIfDone()
{
    if (!m_draining || m_held->size() > 0)
        return;
    if (m_sessionWork && m_sessionWork->inHand() > 0 && m_drainDeadline->isActive())
        return; // messages in session still waiting for the store, within the drain time
    if (m_router && m_router->counts().inFlight > 0 && m_drainDeadline->isActive())
        return; // backend replies still to come, within the drain time
    if (m_drainDeadline->isActive()) {
        for (const auto &subscriber : std::as_const(m_subscribers)) {
            natsSubscription *requests = subscriber->requests.get();
            if (natsSubscription_IsValid(requests)
                && natsSubscription_DrainCompletionStatus(requests) == NATS_ILLEGAL_STATE)
                return; // still receiving what was sent before the drain
        }
        if (m_requestTurns.load() > 0)
            return; // still answering what it had received
    }
    m_draining = false;
    // What went out reaches the server before the exit; without a server nothing can be confirmed.
    if (natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        if (m_bulk)
            m_bulk->confirm(2000);
        if (natsConnection_Status(m_requestConnection.get()) == NATS_CONN_STATUS_CONNECTED)
            natsConnection_FlushTimeout(m_requestConnection.get(), 2000);
        natsConnection_FlushTimeout(m_connection.get(), 2000);
    }
    logCounters();
    qCInfo(lcService) << "drained";
    Q_EMIT drained();
}

BackendRouter::Counts QdxdService::backendCounts() const
{
    return m_router ? m_router->counts() : BackendRouter::Counts{};
}

bool QdxdService::startDiscovery(QString *error)
{
    Backend::ServiceDiscovery::Identity identity;
    identity.name = QStringLiteral("qdxd");
    identity.version = Backend::ServiceDiscovery::semanticVersion(QString::fromLatin1(SuiteVersion::text));
    identity.description = QStringLiteral("QDX gateway service");
    identity.metadata.insert(QStringLiteral("gateways"), m_options.gateways.join(u','));
    identity.metadata.insert(QStringLiteral("simulate"),
                             m_options.simulate ? QStringLiteral("true") : QStringLiteral("false"));
    QList<std::pair<QString, std::shared_ptr<GatewayCounters>>> served;
    for (const QString &name : m_options.gateways)
        served.append({name, m_counters.value(name.toCaseFolded())});
    m_discovery = std::make_unique<Backend::ServiceDiscovery>(
        m_connection.get(), identity,
        [served] {
            QList<Backend::EndpointStats> endpoints;
            for (const auto &[name, counters] : served) {
                Backend::EndpointStats endpoint;
                endpoint.name = Backend::ServiceDiscovery::serviceName(name);
                endpoint.subject = QString::fromUtf8(Wire::requestSubject(name.toCaseFolded()));
                endpoint.queueGroup = QString::fromLatin1(Wire::QueueGroup);
                if (counters) {
                    endpoint.requests = counters->requests;
                    endpoint.errors = counters->errors;
                    endpoint.processingNs = counters->processingNs;
                    const QMutexLocker lock(&counters->mutex);
                    endpoint.lastError = counters->lastError;
                }
                endpoints.append(endpoint);
            }
            return endpoints;
        },
        [this](const char *subject) {
            // The rule of every answer of qdxd: only to its reply prefixes.
            if (replyAllowed(subject))
                return true;
            noteDropped(subject);
            return false;
        });
    return m_discovery->start(error);
}
