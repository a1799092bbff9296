#include "qdxd/qdxd_service.h"

// Starting, connecting, wiring the parts, and draining; the parts do the work.

#include "qdxd/capture_recorder.h"
#include "qdxd/held_reply_timer.h"
#include "qdxd/key_file.h"
#include "qdxd/password_checks.h"
#include "qdxd/reply_outlet.h"
#include "qdxd/request_answers.h"
#include "qdxd/request_intake.h"
#include "qdxd/service_helpers.h"

#include "qdxd/session_desk.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"
#include <sodium.h>

#include "gateway/core/gateway_args.h"
#include "gateway/nats/nats_publisher.h"

#include <QDeadlineTimer>
#include <QTimer>

Q_LOGGING_CATEGORY(lcService, "qdxd.service")

using namespace QdxdHelpers;

QdxdService::QdxdService(QdxdOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_stats(std::make_unique<ServiceStats>(m_options.gateways, m_options.simulate))
    , m_watchdog(new ServiceWatchdog(this))
    , m_held(new HeldReplyTimer(HeldReplies::Limits{m_options.heldPerClient,
                                                    qint64(m_options.heldMiBPerClient) * 1024 * 1024,
                                                    m_options.heldTotal, qint64(m_options.heldMiBTotal) * 1024 * 1024},
                                m_connection, this))
{
    connect(m_held, &HeldReplyTimer::drainMayBeDone, this, &QdxdService::finishDrainIfDone);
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
    if (m_intake)
        m_intake->drainSubscriptions(drainLimit);
    m_stats->stopDiscovery();
    if (m_intake)
        m_intake->stopReading(drainLimit);
    if (m_checks)
        m_checks->stop(); // the checks in hand finish and answer while the stores are still there
    if (m_intake)
        m_intake->stopStoreWork();
    if (m_router)
        m_router->stop();
    m_router.reset();
    m_backendBulk.reset();
    m_backendConnection.reset();
    m_bulk.reset();
    m_answers.reset();
    m_desk.reset();
    m_sessions.reset();
    m_intake.reset();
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
        auto users = std::make_unique<UserStore>(m_options.lockoutFailures, m_options.lockoutSeconds);
        if (!users->load(m_options.usersFile, error))
            return false;
        m_checks = std::make_unique<PasswordChecks>(std::move(users), m_options.logonWorkers, m_options.logonQueue);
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
    // The inboxes of this process's own connections: never a client's reply subject, so no client
    // can have qdxd answer into its backend replies or its store calls.
    QByteArray ownInbox;
    {
        unsigned char random[16];
        randombytes_buf(random, sizeof random);
        ownInbox = "_INBOX." + QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    }
    const GatewayArgs::Route server = GatewayArgs::route(m_options.server + QStringLiteral("/X"));
    QString problem;
    // Every connection of this process takes its inboxes (JetStream's answers among them) under ownInbox.
    const auto makeOptions = [&](const QString &name) {
        Nats::Options made = Nats::makeOptions(server.serverUrl(), server.tls, name, &problem);
        if (made)
            natsOptions_SetCustomInboxPrefix(made.get(), ownInbox.constData());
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
    m_intake = std::make_unique<RequestIntake>(*m_watchdog);
    if (requestOptions) {
        // The same server as the connection above, whichever of the list that was.
        natsOptions_SetNoRandomize(requestOptions.get(), true);
        status = m_intake->connect(requestOptions.get());
    }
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
    routing.inboxPrefix = ownInbox;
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
    m_router = std::make_unique<BackendRouter>(backendConnection, m_backendBulk.get(), routing, m_intake->thread(),
                                               m_intake->connection());
    m_router->setAfterReplies([this] { m_bulk->writeHeld(); });
    if (!m_router->start(error))
        return false;
    ReplyOutlet::Settings replies;
    for (const QString &prefix : m_options.replyPrefixes)
        replies.replyPrefixes.append(prefix.toUtf8());
    replies.ownInbox = ownInbox;
    m_outlet = std::make_unique<ReplyOutlet>(replies, connection, m_bulk.get(), m_intake->thread(),
                                             m_intake->connection(), m_capture.get());
    m_desk = std::make_unique<SessionDesk>(m_options, *m_keys, m_sessions.get(), m_checks.get(), *m_outlet);
    m_answers = std::make_unique<RequestAnswers>(m_options, *m_outlet, *m_desk, *m_held, m_router.get(),
                                                 m_sessions.get(), m_capture.get(), *m_stats);
    RequestIntake::Handlers handlers;
    handlers.outlet = m_outlet.get();
    handlers.answers = m_answers.get();
    handlers.desk = m_desk.get();
    handlers.held = m_held;
    handlers.router = m_router.get();
    handlers.keys = m_keys.get();
    handlers.sessions = m_sessions.get();
    handlers.capture = m_capture.get();
    handlers.checksPasswords = m_checks != nullptr;
    if (!m_intake->serve(m_options.gateways, connection, handlers, *m_stats, error))
        return false;
    if (!m_stats->startDiscovery(connection, *m_outlet, error))
        return false;
    status = natsConnection_FlushTimeout(connection, 5000);
    if (status == NATS_OK)
        status = natsConnection_FlushTimeout(m_intake->connection(), 5000);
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
    return int(m_held->replies().size());
}

QdxdService::Counters QdxdService::counters() const
{
    const HeldReplies &held = m_held->replies();
    Counters counters;
    counters.repliesDropped = m_outlet ? m_outlet->dropped() : 0;
    counters.heldRefused = held.refused();
    counters.held = held.size();
    counters.heldBytes = held.bytes();
    counters.cancelVisits = held.cancelVisits();
    counters.logonsBusy = m_checks ? m_checks->busy() : 0;
    counters.hostsEvicted = m_desk ? m_desk->hostsEvicted() : 0;
    counters.hosts = m_desk ? m_desk->hosts() : 0;
    if (m_capture) {
        const CaptureRecorder::Counts captured = m_capture->counts();
        counters.captured = captured.recorded;
        counters.captureDropped = captured.dropped + captured.failed;
    }
    return counters;
}

void QdxdService::logCounters()
{
    m_stats->log(counters(), m_capture != nullptr);
}

void QdxdService::drain()
{
    if (m_draining)
        return;
    m_draining = true;
    m_watchdog->stopping();
    // What is due within the drain time is answered at its time; what is due later is answered now,
    // early, since this process will not be there to answer it.
    m_held->startDrain(nowMs() + qint64(m_options.drainSeconds) * 1000);
    qCInfo(lcService) << "draining: no new requests; answering" << m_held->replies().size() << "in hand";
    if (m_intake)
        m_intake->drain(qint64(m_options.drainSeconds) * 1000);
    m_drainDeadline = new QTimer(this);
    m_drainDeadline->setSingleShot(true);
    connect(m_drainDeadline, &QTimer::timeout, this, [this] {
        // Out of time: what is still held is answered now rather than never, and a drain the server
        // cannot confirm (it is gone) is not waited for any longer.
        m_held->answerAllNow();
        finishDrainIfDone();
    });
    m_drainDeadline->start(m_options.drainSeconds * 1000);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &QdxdService::finishDrainIfDone);
    poll->start(20);
    m_held->answerDue();
}

void QdxdService::finishDrainIfDone()
{
    if (!m_draining || m_held->replies().size() > 0)
        return;
    if (m_intake && m_intake->storeWaiting() > 0 && m_drainDeadline->isActive())
        return; // messages in session still waiting for the store, within the drain time
    if (m_router && m_router->counts().inFlight > 0 && m_drainDeadline->isActive())
        return; // backend replies still to come, within the drain time
    if (m_drainDeadline->isActive() && m_intake && m_intake->stillReceiving())
        return; // still receiving what was sent before the drain, or answering what it received
    m_draining = false;
    m_held->endDrain();
    // What went out reaches the server before the exit; without a server nothing can be confirmed.
    if (natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        if (m_bulk)
            m_bulk->confirm(2000);
        if (m_intake && natsConnection_Status(m_intake->connection()) == NATS_CONN_STATUS_CONNECTED)
            natsConnection_FlushTimeout(m_intake->connection(), 2000);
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
