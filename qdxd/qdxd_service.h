#pragma once

#include "gateway/host/host_request.h"
#include "gateway/nats/nats_handles.h"
#include "qdxd/backend_router.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/service_watchdog.h"
#include "qdxd/session_store.h"

#include <QByteArrayList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CaptureRecorder;
class ClientHosts;
class EmbeddedHost;
class HeldReplies;
class LogonPool;
class ServiceWatchdog;
namespace Backend {
class ServiceDiscovery;
}
namespace Nats {
class CoalescingPublisher;
class EventThread;
} // namespace Nats
class GatewayKeys;
class LogonThrottle;
class UserStore;
class QTimer;
struct RequestDirectives;
namespace Wire {
struct Message;
}

// The gateway as a network service: answers the requests that reach it on NATS with the embedded
// gateway's own request handling. Replies without a delay are sent from the NATS client's delivery
// thread at once; delayed ones are held (bounded per client and in all) and sent by one timer of the
// service's thread, which never blocks; password checks run on a small pool of their own, and the
// messages that need the session store wait for it on a thread of their own. Backend requests travel
// on connections of their own. Replies go only to inbox subjects.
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

    struct GatewayCounters;

    // What the service refused or dropped so far, and what it holds; logged now and then.
    struct Counters
    {
        quint64 repliesDropped = 0; // reply subject outside the reply prefixes
        quint64 heldRefused = 0;    // delayed replies refused with 4/8
        qsizetype held = 0;
        qint64 heldBytes = 0;
        quint64 cancelVisits = 0; // held replies looked at by cancels
        quint64 logonsBusy = 0;   // logons refused with 5/11
        quint64 hostsEvicted = 0; // clients whose state was let go to make room
        qsizetype hosts = 0;
        quint64 captured = 0;       // capture records JetStream stored (--record)
        quint64 captureDropped = 0; // capture records dropped: JetStream unavailable or behind
    };
    Counters counters() const;

Q_SIGNALS:
    void drained();

private:
    struct Subscriber;
    struct Delayed;

    static QString connectedUrl(natsConnection *connection);
    static void onReconnected(natsConnection *connection, void *);
    static void onDisconnected(natsConnection *connection, void *);
    // On the request thread after each read: handles the requests the read brought.
    void takeRequests();
    static void onCancel(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void onKey(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    // The session a message names, when its proof holds: the session identifier, else empty.
    QByteArray provenSession(natsMsg *raw, const Wire::Message &message) const;
    void handle(const QString &gatewayKey, natsMsg *message);
    // A decoded message to its handler, on whichever thread handles it.
    void dispatch(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId, const char *replyTo);
    // Whether handling the message reads or writes the session store.
    bool needsStore(const Wire::Message &message, const QByteArray &sessionId) const;
    void handleCancel(const QString &gatewayKey, natsMsg *message);
    void answer(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId, const char *replyTo);
    void session(const QString &gatewayKey, Wire::Message &message, const QByteArray &sessionId, const char *replyTo);
    // How a logon from the pools is timed: whether its user is in the users file (else no password
    // is checked), when it came (nowMs), and, set by startSession, when a refusal after the
    // password's turn may go out (0: at once), so that its time tells no name apart.
    struct LogonTiming
    {
        bool known = true;
        qint64 arrivalMs = 0;
        qint64 releaseAtMs = 0;
    };
    void startSession(const QString &gatewayKey, Wire::Message &message, const QByteArray &oldSessionId,
                      Wire::Message &reply, LogonTiming *timing = nullptr);
    // A request a backend server answers; its reply goes out from the router's threads.
    void forward(const QString &gatewayKey, const Wire::Message &message, const BackendRouter::Decision &route,
                 const std::shared_ptr<EmbeddedHost> &host, const HostRequest::Taken &taken, const Wire::Message &reply,
                 const QByteArray &replySubject);
    // The simulation's answer, at once or after the request's delay.
    void simulate(const QString &gatewayKey, const EmbeddedHost &host, const HostRequest::Taken &taken,
                  Wire::Message reply, const QByteArray &replySubject, const QString &client, const QString &context,
                  const QString &requestId);
    // Why the simulation does not take these directives on this gateway (its settings); empty when it does.
    QString directiveRefusal(const RequestDirectives &directives) const;
    void publish(const char *replyTo, const Wire::Message &reply);
    bool replyAllowed(const char *subject) const;
    void noteDropped(const char *subject);
    // Sends the held replies that are due (during a drain also those due after it), then sets the timer.
    void answerDue();
    void logCounters();
    void finishDrainIfDone();
    struct Logon;
    void finishLogon(Logon &logon);
    // A refusal after a password's turn goes out no sooner than a known user's check would end.
    qint64 refusalPadMs() const;
    void noteCheck(qint64 ms);
    // Answers the service protocol ($SRV.*) as service qdxd, one endpoint per gateway served.
    bool startDiscovery(QString *error);

    std::shared_ptr<EmbeddedHost> hostFor(const QString &gatewayKey, const QString &client);
    // The host a message is answered with: its proven session's, brought up to the stored session
    // (`stored` set to its record when there is one), or a session-less one of its client. Null
    // when the message lacks what it needs (`complete` false, or no valid client identity for a
    // message outside a session) or the store could not be asked, after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const QString &gatewayKey, const Wire::Message &message,
                                             const QByteArray &sessionId, bool complete, const QString &incomplete,
                                             Wire::Message &reply, const char *replySubject,
                                             std::optional<SessionStore::Loaded> *stored);
    // False, with `error` set, when the store could not keep it.
    bool saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId,
                     QString *error = nullptr);

    const QdxdOptions m_options;
    std::unique_ptr<CaptureRecorder> m_capture; // --record; goes after every thread that hands it records
    Nats::Connection m_connection;
    std::unique_ptr<Nats::CoalescingPublisher> m_bulk; // replies sent in bursts from other threads
    // The clients' requests are read, handled and answered on one thread of ours, on a connection
    // of their own (cancels, keys, discovery and the session store stay on m_connection).
    std::unique_ptr<Nats::EventThread> m_requestThread;
    Nats::Connection m_requestConnection;
    std::mutex m_requestSubscribersMutex;
    std::vector<Subscriber *> m_requestSubscribers; // as subscribed; read by the request thread
    std::atomic<int> m_requestTurns{0};             // 1 while the request thread takes requests
    std::unique_ptr<GatewayKeys> m_keys;
    std::unique_ptr<SessionStore> m_sessions; // before the connection goes
    std::unique_ptr<UserStore> m_users;
    std::unique_ptr<LogonThrottle> m_throttle;
    // The backend requests and their replies travel on a connection of their own, so that they are
    // read and written beside the clients' requests rather than behind them on one socket and lock.
    Nats::Connection m_backendConnection;
    std::unique_ptr<Nats::CoalescingPublisher> m_backendBulk; // a burst's backend requests
    std::unique_ptr<BackendRouter> m_router;                  // stopped before its connection goes
    QList<std::shared_ptr<Subscriber>> m_subscribers;
    QHash<QString, std::shared_ptr<GatewayCounters>> m_counters; // by gateway key; fixed once started
    std::unique_ptr<Backend::ServiceDiscovery> m_discovery;

    QByteArrayList m_replyPrefixes;
    // The inboxes of this process's own connections (`_INBOX.<random>.`): never a client's reply
    // subject, so no client can have qdxd answer into its backend replies or its store calls.
    QByteArray m_ownInbox;
    std::unique_ptr<ClientHosts> m_hosts; // gateway/client -> its host state
    std::unique_ptr<HeldReplies> m_held;  // delayed replies, by due time and by gateway/client/context
    std::unique_ptr<LogonPool> m_logons;  // before the stores its jobs use
    // Logons of names that are no user: no password to check, only their failures to count, on a
    // lane of their own, so a flood of them never stands before a real user's check.
    std::unique_ptr<LogonPool> m_unknownLogons;
    mutable QMutex m_checkTimesMutex;
    std::vector<qint64> m_checkTimes; // the last known users' checks, arrival to answer, in ms
    size_t m_nextCheckTime = 0;
    std::atomic<int> m_padded{0}; // refusals waiting for their time
    std::atomic<quint64> m_logonsBusy{0};
    // Messages that wait for the session store (up to its time limit without a quorum) wait on this
    // one thread, in order, rather than on the delivery thread before every other client's request.
    std::unique_ptr<LogonPool> m_sessionWork;
    ServiceWatchdog::Lane *m_sessionLane = nullptr;
    ServiceWatchdog *m_watchdog = nullptr;
    QTimer *m_heldTimer = nullptr;
    std::atomic<quint64> m_repliesDropped{0};
    Counters m_logged;
    std::atomic_bool m_draining{false};
    qint64 m_drainEndMs = 0; // during a drain, held replies due after this are answered at once
    QTimer *m_drainDeadline = nullptr;
};
