#pragma once

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_operation.h"
#include "gateway/host/host_reply.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class EmbeddedHost;

// One request the host has taken and not yet settled. A transport derives from it to keep what it
// needs to answer later; the host only queues, counts and settles it.
struct PendingRequest
{
    virtual ~PendingRequest() = default;
    // Called once when a cancel settles the request: what was kept to answer it can go at once,
    // though whoever scheduled the reply may hold the request until its due time.
    virtual void cancelled() { }

    std::shared_ptr<EmbeddedHost> host;
    quint64 id = 0;
    QString idText;
    QString clientContext;
    GatewayOperation operation = GatewayOperation::ZEBSend;
    bool waited = false;
    qint64 startNs = 0; // on the monotonic clock of EmbeddedHost::nowNs()
    qint64 bytes = 0;   // memory it holds, counted against the host's cap
    std::atomic_bool settled{false};
};

// The simulated host behind one QDX name: its session, its queue of outstanding requests and the
// little state its answers depend on. Thread-safe: replies settle on their callback objects' threads.
class EmbeddedHost final : public std::enable_shared_from_this<EmbeddedHost>
{
public:
    // Where the host answers: inside the client's process, or as the network service.
    enum class Served { Embedded, OverNetwork };
    explicit EmbeddedHost(QString name, Served served = Served::Embedded);

    // The instance serving an embedded route, created on first use and kept for the process.
    static std::shared_ptr<EmbeddedHost> instance(const GatewayArgs::Route &route);
    static qint64 nowNs();

    const QString &name() const { return m_name; }

    // Records a request as the host's last one: its tag, and its replay key for the record/replay state.
    void record(const QString &tag, const QString &key);
    // Answers a request; session fields and queue depth are filled in from the host as they are now.
    HostReply::Answer answer(HostReply::Query query) const;
    // The cache slot of a PRIVATE, SHARE or LISTDEV reply: the caller's own slot when it names one
    // (nonzero), otherwise the next free one.
    qint16 cacheIndexFor(qint16 wanted);
    qint16 nextShareGeneration();

    // Queues a request (operation, client context, waited and bytes filled in by the caller) and gives
    // it its identifier and start time. Returns 0, or TooManyOutstanding when the host already holds
    // MaxOutstandingRequests requests or the request's bytes would pass MaxOutstandingBytes.
    qint16 open(const std::shared_ptr<PendingRequest> &request);
    // Takes the request off the queue; false when it was settled already (cancelled, answered).
    bool settle(PendingRequest &request);
    // Cancels outstanding no-wait requests of the client context: the one with that identifier, or
    // all of them for an empty identifier. Returns those cancelled.
    QList<std::shared_ptr<PendingRequest>> cancel(const QString &clientContext, const QString &requestId);
    // Cancels the outstanding no-wait requests with these identifiers, of any client context.
    QList<std::shared_ptr<PendingRequest>> cancelIds(const QStringList &requestIds);
    // The outstanding no-wait requests, oldest first.
    QList<OutstandingRequest> outstandingNoWait() const;
    // Every host created so far.
    static QList<std::shared_ptr<EmbeddedHost>> all();

    struct Outcome
    {
        qint16 status = 0;
        qint16 subStatus = 0;
        QString detail; // what ErrorText may name: the field at fault, or the gateway's name
    };
    // The password is checked for presence only and not kept in any form.
    Outcome startSession(const QString &userId, const QString &password, const QString &zebId,
                         const QString &controlNode);
    // The first of these session fields that is longer than MaxSessionFieldLength or holds a control
    // character, by the name its 5/3 refusal gives ("user ID", "ZEB ID", "control node"); empty when
    // all are fine. The network gateway checks them before it looks at the password.
    static QString invalidSessionField(const QString &userId, const QString &zebId, const QString &controlNode);
    Outcome stopSession();

    struct Status
    {
        bool inSession = false;
        QString requestTag;
        QString userId;
        QString zebId;
        QString queueDepth;
        QString recordReplay; // "Off" without a session, else "Record", or "Replay" after a repeated key
    };
    Status status() const;
    int queueDepth() const;

    // The session and what the host remembers of it, so that a service with several processes can
    // keep it outside the process and hand it to whichever process serves the client next.
    struct Session
    {
        bool open = false;
        QString userId;
        QString zebId;
        QString controlNode;
        QString lastTag;
        bool lastWasReplay = false;
        QStringList recordedKeys;
    };
    Session session() const;
    void restoreSession(const Session &session);

private:
    mutable QMutex m_mutex;
    const QString m_name;
    const Served m_served;
    QHash<quint64, std::shared_ptr<PendingRequest>> m_outstanding;
    qint64 m_outstandingBytes = 0;
    bool m_sessionOpen = false;
    QString m_userId;
    QString m_zebId;
    QString m_controlNode;
    QString m_lastTag;
    bool m_lastWasReplay = false;
    QSet<QString> m_recordedKeys;
    qint16 m_cacheIndex = 0;
    qint16 m_shareGeneration = 0;
};
