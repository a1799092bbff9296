#include "embedded_gateway.h"

#include "embedded_host.h"
#include "gateway_args.h"
#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_statistics.h"
#include "gateway_status.h"
#include "host_reply.h"
#include "host_request.h"
#include "reply_invoker.h"
#include "request_directives.h"
#include "statistics_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {
using HostReply::Kind;
using HostRequest::Submission;

// Replies come after this many milliseconds unless the request says otherwise.
constexpr int DefaultLatencyMs = 5;

// What the host will answer, or why the request could not go out.
struct Prepared : HostRequest::Prepared
{
    qint16 failure = 0; // the send's return code; 0 when the host took the request
    QString failureDetail;
    std::shared_ptr<EmbeddedHost> host;
};

// Settles a no-wait request when its reply is due and calls the reply method. Move-only: when Qt
// destroys it without calling it (the callback object went away first), the request is settled as
// undelivered instead of staying outstanding for ever.
class ReplyDelivery final
{
public:
    explicit ReplyDelivery(std::shared_ptr<PendingRequest> request)
        : m_request(std::move(request))
    {
    }
    ReplyDelivery(ReplyDelivery &&other) noexcept
        : m_request(std::exchange(other.m_request, {}))
    {
    }
    ReplyDelivery(const ReplyDelivery &) = delete;
    ReplyDelivery &operator=(const ReplyDelivery &) = delete;
    ReplyDelivery &operator=(ReplyDelivery &&) = delete;
    ~ReplyDelivery()
    {
        if (m_request && m_request->host->settle(*m_request))
            GatewayStatistics::instance().undelivered(
                m_request->operation,
                QStringLiteral("%1 %2: the callback object was gone before the reply")
                    .arg(QString::fromLatin1(m_request->method), m_request->idText));
    }

    void operator()()
    {
        const std::shared_ptr<PendingRequest> request = std::exchange(m_request, {});
        if (!request || !request->host->settle(*request))
            return; // cancelled
        const qint64 latency = EmbeddedHost::nowNs() - request->startNs;
        QString problem;
        const auto outcome = ReplyInvoker::invoke(request->callback, request->method, request->replyArgs, nullptr,
                                                  &problem);
        if (outcome == ReplyInvoker::Outcome::Delivered)
            GatewayStatistics::instance().replied(request->operation, latency);
        else
            GatewayStatistics::instance().undelivered(request->operation, request->idText + QStringLiteral(": ") + problem);
    }

private:
    std::shared_ptr<PendingRequest> m_request;
};

// Waits in a local event loop that leaves out user input, so timers and replies of earlier no-wait
// requests keep running. True when the reply came in before the timeout.
bool waitForReply(const RequestDirectives &directives, int timeoutSeconds)
{
    const qint64 timeoutMs = qint64(timeoutSeconds) * 1000;
    const int delayMs = directives.delayMs.value_or(DefaultLatencyMs);
    QEventLoop loop;
    bool finished = false;
    bool replied = false;
    auto finish = [&](bool gotReply) {
        if (finished)
            return; // the other one came first
        finished = true;
        replied = gotReply;
        loop.quit();
    };
    if (!directives.noReply) {
        if (delayMs == 0)
            QMetaObject::invokeMethod(&loop, [&finish] { finish(true); }, Qt::QueuedConnection);
        else if (delayMs < timeoutMs)
            QTimer::singleShot(delayMs, Qt::PreciseTimer, &loop, [&finish] { finish(true); });
    }
    QTimer timeout;
    timeout.setSingleShot(true);
    timeout.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [&finish] { finish(false); });
    timeout.start(int(timeoutMs));
    // Loop until settled: an application quitting ends exec() at once, which is no reply either.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished && replied;
}

// What ErrorText may tell about the client's last outcome beyond its codes.
struct ClientMemory
{
    QMutex mutex;
    qint16 status = 0;
    qint16 subStatus = 0;
    QString detail;

    void remember(qint16 newStatus, qint16 newSubStatus, const QString &newDetail)
    {
        const QMutexLocker lock(&mutex);
        status = newStatus;
        subStatus = newSubStatus;
        detail = newDetail;
    }
};

// A client object is used by one thread at a time, like the programs' own objects; the hosts behind
// it are shared and thread-safe, and replies may be delivered on any callback object's thread.
class EmbeddedClient final : public GatewayClient
{
public:
    EmbeddedClient()
        : m_memory(std::make_shared<ClientMemory>())
    {
    }

    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        if (route.kind != GatewayArgs::Route::Embedded)
            return 0;
        const auto cancelled = EmbeddedHost::instance(route)->cancel(ClientContext, GatewayArgs::text(RequestID));
        for (const auto &request : cancelled)
            GatewayStatistics::instance().cancelled(request->operation);
        return qint32(cancelled.size());
    }

    qint16 ZEBSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override
    {
        Submission sent = routed(GatewayOperation::ZEBSend, Kind::Zeb, ClientContext, Request, Key, Vondrel, Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 ZEBSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                       QVariant &Timeout) override
    {
        Submission sent = routed(GatewayOperation::ZEBSendWait, Kind::Zeb, ClientContext, Request, Key, Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
    }

    qint16 ZEBSendPrivate(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                          QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                          QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override
    {
        Submission sent = cached(GatewayOperation::ZEBSendPrivate, Kind::ZebPrivate, ClientContext, CI, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 ZEBSendPrivateWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                              QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag,
                              QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                              QVariant &Timeout) override
    {
        Submission sent = cached(GatewayOperation::ZEBSendPrivateWait, Kind::ZebPrivate, ClientContext, CI, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                      {&Request, &CacheIndex, nullptr, &Vondrel, &Server});
    }

    qint16 ZEBSendShare(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                        QVariant &QDXName, QVariant &, QVariant &CacheIndex, QVariant &Tag, QVariant &Term,
                        QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                        QVariant &RequestID) override
    {
        Submission sent = cached(GatewayOperation::ZEBSendShare, Kind::ZebShare, ClientContext, CI, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 ZEBSendShareWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                            QString &Request, QVariant &QDXName, QVariant &AgeGen, QVariant &CacheIndex,
                            QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                            QVariant &, QVariant &Timeout) override
    {
        Submission sent = cached(GatewayOperation::ZEBSendShareWait, Kind::ZebShare, ClientContext, CI, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                      {&Request, &CacheIndex, &AgeGen, &Vondrel, &Server});
    }

    qint16 ZEBSendStatus(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                         QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override
    {
        Submission sent = routed(GatewayOperation::ZEBSendStatus, Kind::ZebStatus, ClientContext, Request, Key, Vondrel,
                                 Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 ZEBSendStatusWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                             QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                             QVariant &Timeout) override
    {
        Submission sent = routed(GatewayOperation::ZEBSendStatusWait, Kind::ZebStatus, ClientContext, Request, Key,
                                 Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
    }

    qint16 ZEBSendListdev(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                          QVariant &Server, QVariant &, QVariant &RequestID) override
    {
        QString noCi;
        Submission sent = cached(GatewayOperation::ZEBSendListdev, Kind::ZebListdev, ClientContext, noCi, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 ZEBSendListdevWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                              QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                              QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &Timeout) override
    {
        QString noCi;
        Submission sent = cached(GatewayOperation::ZEBSendListdevWait, Kind::ZebListdev, ClientContext, noCi, Request,
                                 CacheIndex, Tag, Term, Key, Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                      {&Request, &CacheIndex, nullptr, &Vondrel, &Server});
    }

    qint16 SRVSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override
    {
        Submission sent = routed(GatewayOperation::SRVSend, Kind::Srv, ClientContext, Request, Key, Vondrel, Server);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 SRVSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                       QVariant &Timeout) override
    {
        Submission sent = routed(GatewayOperation::SRVSendWait, Kind::Srv, ClientContext, Request, Key, Vondrel, Server);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
    }

    qint16 QDXSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &,
                   QVariant &RequestID) override
    {
        Submission sent = plain(GatewayOperation::QDXSend, ClientContext, Request);
        return noWait(sent, Callback, QDXName, RequestID);
    }
    qint16 QDXSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &, QVariant &Timeout) override
    {
        Submission sent = plain(GatewayOperation::QDXSendWait, ClientContext, Request);
        return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, nullptr, nullptr});
    }

    qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode, qint16 &SubStatus,
                        QVariant &QDXName) override
    {
        const auto host = hostFor(QDXName, SubStatus);
        if (!host)
            return GatewayStatus::SendFailed;
        const EmbeddedHost::Outcome outcome = host->startSession(UserID, Password, ZEBID, ControlNode);
        m_memory->remember(outcome.status, outcome.subStatus, host->name());
        SubStatus = outcome.subStatus;
        return outcome.status;
    }

    qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) override
    {
        const auto host = hostFor(QDXName, SubStatus);
        if (!host)
            return GatewayStatus::SendFailed;
        const EmbeddedHost::Outcome outcome = host->stopSession();
        m_memory->remember(outcome.status, outcome.subStatus, host->name());
        SubStatus = outcome.subStatus;
        return outcome.status;
    }

    qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID,
                       QVariant &QueueDepth, QVariant &RecordReplayState) override
    {
        const GatewayArgs::Route route = GatewayArgs::route(QDXName);
        EmbeddedHost::Status status;
        if (route.kind == GatewayArgs::Route::Embedded)
            status = EmbeddedHost::instance(route)->status();
        RequestTag = status.requestTag;
        UserID = status.userId;
        ZEBID = status.zebId;
        QueueDepth = status.queueDepth;
        RecordReplayState = status.recordReplay;
        return status.inSession ? qint16(-1) : qint16(0);
    }

    QString ErrorText(qint16 Status, qint16 &SubStatus) override
    {
        const QMutexLocker lock(&m_memory->mutex);
        if (Status == m_memory->status && SubStatus == m_memory->subStatus)
            return GatewayStatus::errorText(Status, SubStatus, m_memory->detail);
        return GatewayStatus::errorText(Status, SubStatus);
    }

private:
    // Where a waited send leaves the reply's values; null for what the operation does not carry.
    struct WaitedFields
    {
        QString *request;
        QVariant *cacheIndex;
        QVariant *ageGen;
        QVariant *vondrel;
        QVariant *server;
    };

    static Submission plain(GatewayOperation operation, const QString &clientContext, const QString &request)
    {
        Submission sent;
        sent.operation = operation;
        sent.kind = Kind::Qdx;
        sent.clientContext = clientContext;
        sent.request = request;
        return sent;
    }

    static Submission routed(GatewayOperation operation, Kind kind, const QString &clientContext,
                             const QString &request, const QVariant &key, const QVariant &vondrel,
                             const QVariant &server)
    {
        Submission sent = plain(operation, clientContext, request);
        sent.kind = kind;
        sent.key = GatewayArgs::text(key);
        sent.vondrel = GatewayArgs::text(vondrel);
        sent.server = GatewayArgs::text(server);
        return sent;
    }

    static Submission cached(GatewayOperation operation, Kind kind, const QString &clientContext, const QString &ci,
                             const QString &request, const QVariant &cacheIndex, const QVariant &tag,
                             const QVariant &term, const QVariant &key, const QVariant &vondrel,
                             const QVariant &server)
    {
        Submission sent = routed(operation, kind, clientContext, request, key, vondrel, server);
        sent.ci = ci;
        sent.cacheIndex = cacheIndex;
        sent.tag = GatewayArgs::text(tag);
        sent.term = GatewayArgs::text(term);
        return sent;
    }

    // The host of a session operation's QDX name; null, with the substatus set, when there is none.
    std::shared_ptr<EmbeddedHost> hostFor(const QVariant &qdxName, qint16 &subStatus)
    {
        const GatewayArgs::Route route = GatewayArgs::route(qdxName);
        if (route.kind == GatewayArgs::Route::Embedded)
            return EmbeddedHost::instance(route);
        subStatus = route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway : GatewayStatus::InvalidName;
        m_memory->remember(GatewayStatus::SendFailed, subStatus, GatewayStatus::shown(route.name));
        return nullptr;
    }

    std::shared_ptr<EmbeddedHost> hostFor(const GatewayArgs::Route &route)
    {
        // Most clients talk to one gateway: skip the registry while the name stays the same.
        if (!m_lastHost || route.key != m_lastHostKey) {
            m_lastHost = EmbeddedHost::instance(route);
            m_lastHostKey = route.key;
        }
        return m_lastHost;
    }

    Prepared prepare(const Submission &sent, const QVariant &qdxName)
    {
        Prepared prepared;
        const GatewayArgs::Route route = GatewayArgs::route(qdxName);
        if (route.kind != GatewayArgs::Route::Embedded) {
            prepared.failure = route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway
                                                                         : GatewayStatus::InvalidName;
            prepared.failureDetail = GatewayStatus::shown(route.name);
            return prepared;
        }
        prepared.failure = HostRequest::refusal(sent);
        if (prepared.failure != 0)
            return prepared;
        prepared.host = hostFor(route);
        static_cast<HostRequest::Prepared &>(prepared) = HostRequest::prepare(*prepared.host, sent);
        return prepared;
    }

    qint16 noWait(const Submission &sent, QObject *callback, const QVariant &qdxName, QVariant &requestId)
    {
        GatewayStatistics &statistics = GatewayStatistics::instance();
        requestId = QString();
        if (!callback) {
            statistics.refused(sent.operation);
            throw GatewayError(GatewayErrors::InvalidCallback,
                               QStringLiteral("%1 needs a callback object to send its reply to")
                                   .arg(operationName(sent.operation)));
        }
        const Prepared prepared = prepare(sent, qdxName);
        if (prepared.failure != 0) {
            statistics.refused(sent.operation);
            m_memory->remember(GatewayStatus::SendFailed, prepared.failure, prepared.failureDetail);
            return prepared.failure;
        }
        std::shared_ptr<PendingRequest> request = prepared.host->open(sent.operation, sent.clientContext, false);
        request->callback = callback;
        request->method = HostRequest::replyMethod(sent.kind);
        request->replyArgs = HostRequest::replyArguments(sent, prepared, request->idText);
        requestId = request->idText;
        statistics.accepted(sent.operation);
        m_memory->remember(prepared.answer.status, prepared.answer.subStatus, prepared.answer.detail);
        if (prepared.directives.noReply)
            return GatewayStatus::Ok; // stays outstanding until cancelled

        // Always through the callback object's event queue: the reply comes on its thread and never
        // inside this call. With the callback object as context, Qt drops the call if it goes away.
        const int delayMs = prepared.directives.delayMs.value_or(DefaultLatencyMs);
        if (delayMs == 0)
            QMetaObject::invokeMethod(callback, ReplyDelivery(std::move(request)), Qt::QueuedConnection);
        else
            QTimer::singleShot(delayMs, Qt::PreciseTimer, callback, ReplyDelivery(std::move(request)));
        return GatewayStatus::Ok;
    }

    qint16 waited(const Submission &sent, const QVariant &qdxName, const QVariant &timeout, qint16 &replyStatus,
                  qint16 &replySubStatus, const WaitedFields &fields)
    {
        GatewayStatistics &statistics = GatewayStatistics::instance();
        int timeoutSeconds = 0;
        try {
            timeoutSeconds = GatewayArgs::timeoutSeconds(timeout);
        } catch (...) {
            statistics.refused(sent.operation);
            throw;
        }
        if (!QCoreApplication::instance()) {
            statistics.refused(sent.operation);
            throw GatewayError(GatewayErrors::NoApplication,
                               QStringLiteral("%1 needs a running application to wait in")
                                   .arg(operationName(sent.operation)));
        }
        const Prepared prepared = prepare(sent, qdxName);
        if (prepared.failure != 0) {
            statistics.refused(sent.operation);
            m_memory->remember(GatewayStatus::SendFailed, prepared.failure, prepared.failureDetail);
            replyStatus = GatewayStatus::SendFailed;
            replySubStatus = prepared.failure;
            return prepared.failure;
        }
        const std::shared_ptr<PendingRequest> request = prepared.host->open(sent.operation, sent.clientContext, true);
        statistics.accepted(sent.operation);

        // Whatever runs during the wait may send again, or even delete this client: from here on only
        // locals, the arguments and shared state are touched.
        const std::shared_ptr<ClientMemory> memory = m_memory;
        const bool replied = waitForReply(prepared.directives, timeoutSeconds);
        prepared.host->settle(*request);
        if (!replied) {
            statistics.timedOut(sent.operation);
            memory->remember(GatewayStatus::TimedOut, GatewayStatus::TimedOutWaiting, {});
            replyStatus = GatewayStatus::TimedOut;
            replySubStatus = GatewayStatus::TimedOutWaiting;
            return GatewayStatus::Ok;
        }
        statistics.replied(sent.operation, EmbeddedHost::nowNs() - request->startNs);
        memory->remember(prepared.answer.status, prepared.answer.subStatus, prepared.answer.detail);
        replyStatus = prepared.answer.status;
        replySubStatus = prepared.answer.subStatus;
        *fields.request = prepared.answer.text;
        if (fields.cacheIndex)
            *fields.cacheIndex = QVariant::fromValue(prepared.cacheIndex);
        if (fields.ageGen)
            *fields.ageGen = QVariant::fromValue(prepared.ageGen);
        if (fields.vondrel)
            *fields.vondrel = prepared.vondrel;
        if (fields.server)
            *fields.server = prepared.server;
        return GatewayStatus::Ok;
    }

    std::shared_ptr<ClientMemory> m_memory;
    std::shared_ptr<EmbeddedHost> m_lastHost;
    QString m_lastHostKey;
};

class EmbeddedStats final : public GatewayStats
{
public:
    void Statistics() override
    {
        auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
        if (!application)
            throw GatewayError(GatewayErrors::NoApplication,
                               QStringLiteral("The statistics window needs a running QApplication"));
        if (QThread::currentThread() != application->thread())
            throw GatewayError(GatewayErrors::WrongThread,
                               QStringLiteral("The statistics window can only be shown from the GUI thread"));
        StatisticsWindow::showWindow();
    }
};
} // namespace

namespace EmbeddedGateway {
std::unique_ptr<GatewayClient> createClient()
{
    return std::make_unique<EmbeddedClient>();
}

std::unique_ptr<GatewayStats> createStats()
{
    return std::make_unique<EmbeddedStats>();
}
} // namespace EmbeddedGateway
