#pragma once

#include "gateway/host/host_request.h"
#include "gateway/nats/nats_handles.h"
#include "qdxd/backend_router.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/service_stats.h"
#include "qdxd/service_watchdog.h"
#include "qdxd/session_store.h"

#include <QObject>
#include <QString>

#include <memory>

class CaptureRecorder;
class GatewayKeys;
class HeldReplyTimer;
class PasswordChecks;
class ReplyOutlet;
class RequestAnswers;
class RequestIntake;
class SessionDesk;
class QTimer;
namespace Nats {
class CoalescingPublisher;
}

// The gateway as a network service: answers the requests that reach it on NATS with the embedded
// gateway's own request handling. It owns the connections and the parts that do the work, builds
// them and wires them together, and drains them on the way out:
// - RequestIntake reads the requests on a thread of its own and proves their sessions; messages
//   that need the session store wait for it on a thread of their own;
// - SessionDesk finds the host state a message is answered with and runs logons, whose password
//   checks wait on a small pool of their own (PasswordChecks);
// - RequestAnswers admits a request and answers it: with the simulation, at once or held until its
//   delay by HeldReplyTimer (bounded per client and in all, sent by one timer of the service's
//   thread, which never blocks), or through the BackendRouter on connections of its own;
// - ReplyOutlet sends every reply, only to inbox subjects;
// - ServiceStats keeps each gateway's counters for the service protocol and logs what was refused.
class QdxdService final : public QObject
{
    Q_OBJECT

public:
    explicit QdxdService(QdxdOptions options, QObject *parent = nullptr);
    ~QdxdService() override;

    // Connects and subscribes; false with `error` set when it cannot.
    bool start(QString *error);
    // Stops taking requests, answers the delayed ones in hand (early, once drainSeconds have run out),
    // then emits drained().
    void drain();

    int delayedInHand() const;
    // Requests forwarded to backend servers and how they ended.
    BackendRouter::Counts backendCounts() const;

    // What the service refused or dropped so far, and what it holds; logged now and then.
    using Counters = ServiceStats::Totals;
    Counters counters() const;

Q_SIGNALS:
    void drained();

private:
    static QString connectedUrl(natsConnection *connection);
    static void onReconnected(natsConnection *connection, void *);
    static void onDisconnected(natsConnection *connection, void *);
    void logCounters();
    void finishDrainIfDone();

    const QdxdOptions m_options;
    std::unique_ptr<CaptureRecorder> m_capture; // --record; goes after every thread that hands it records
    Nats::Connection m_connection;
    std::unique_ptr<Nats::CoalescingPublisher> m_bulk; // replies sent in bursts from other threads
    std::unique_ptr<RequestIntake> m_intake;
    std::unique_ptr<GatewayKeys> m_keys;
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<PasswordChecks> m_checks; // with a users file
    // The backend requests and their replies travel on a connection of their own, so that they are
    // read and written beside the clients' requests rather than behind them on one socket and lock.
    Nats::Connection m_backendConnection;
    std::unique_ptr<Nats::CoalescingPublisher> m_backendBulk; // a burst's backend requests
    std::unique_ptr<BackendRouter> m_router;                  // stopped before its connection goes
    std::unique_ptr<ReplyOutlet> m_outlet;
    std::unique_ptr<SessionDesk> m_desk;
    std::unique_ptr<RequestAnswers> m_answers;
    std::unique_ptr<ServiceStats> m_stats;
    ServiceWatchdog *m_watchdog = nullptr;
    HeldReplyTimer *m_held = nullptr; // delayed replies, sent by its timer on this thread
    bool m_draining = false;
    QTimer *m_drainDeadline = nullptr;
};
