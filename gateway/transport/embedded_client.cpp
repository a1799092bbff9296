/*
 * Carries out the embedded gateway's client calls. Session calls and status queries go straight to
 * the EmbeddedHost found for the QDX name. A send is built by make() and queued on its host by
 * openOnHost(), and is then answered in one of two ways. noWait() returns at once and leaves the
 * reply to be posted to the callback object's thread, either right away or through ReplyScheduler
 * once its delay has passed. waited() runs a local event loop in waitForReply() until the
 * simulated latency or the timeout ends, then settles the request with its host and copies the
 * answer into the caller's fields. Refusals go through refuse(), which counts them and records
 * them in the client's memory.
 */
#include "gateway/transport/embedded_client.h"

#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/host_request.h"
#include "gateway/host/request_directives.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_request.h"
#include "gateway/transport/embedded_scheduler.h"
#include "gateway/transport/reply_relay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {
using Embedded::answerOf;
using Embedded::EmbeddedRequest;
using Embedded::postReply;
using Embedded::ReplyScheduler;
using HostRequest::Submission;

// Replies come after this many milliseconds unless the request says otherwise.
constexpr int DefaultLatencyMs = 5;
// What one request's bookkeeping takes besides its texts, counted against the host's cap.
constexpr qint64 RequestOverheadBytes = 512;

// Waits in a local event loop that leaves out user input, so timers and replies of earlier no-wait
// requests keep running. True when the reply came in before the timeout.
bool waitForReply(const RequestDirectives &directives, int timeoutSeconds)
{
    // Kept in 64 bits so that a large seconds value cannot overflow before it is compared with the
    // delay; 3 seconds gives 3000.
    const qint64 timeoutMs = qint64(timeoutSeconds) * 1000;
    const int delayMs = directives.delayMs.value_or(DefaultLatencyMs);
    QEventLoop loop;
    bool finished = false;
    bool replied = false;
    // Both the reply event and the timeout can fire, and only the first one sets the result. With
    // a 5 ms delay and a 3000 ms timeout, finish(true) runs at 5 ms and the later timeout does
    // nothing.
    auto finish = [&](bool gotReply) {
        if (finished)
            return; // the other one came first
        finished = true;
        replied = gotReply;
        loop.quit();
    };
    // A noReply request arms no reply event, so only the timeout ends the wait, and the result is
    // false.
    if (!directives.noReply) {
        // A zero delay is queued so that it runs inside exec(). A delay at or beyond the timeout
        // arms nothing, so the timeout wins: a 4000 ms delay against a 3 s timeout gives false.
        if (delayMs == 0)
            QMetaObject::invokeMethod(
                &loop, [&finish] { finish(true); }, Qt::QueuedConnection);
        else if (delayMs < timeoutMs)
            QTimer::singleShot(delayMs, Qt::PreciseTimer, &loop, [&finish] { finish(true); });
    }
    // A local timer object, so it is stopped and destroyed when the function returns and cannot
    // fire into a dead loop.
    QTimer timeout;
    timeout.setSingleShot(true);
    timeout.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [&finish] { finish(false); });
    timeout.start(int(timeoutMs));
    // Loop until settled: an application quitting ends exec() at once, which is no reply either.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // replied can become true only through finish, so a loop ended by some other quit returns
    // false.
    return finished && replied;
}

// Waited sends open in this thread, inside each other.
thread_local int openWaits = 0;

// Counts one open wait for as long as it lives, so openWaits drops again even when the scope is
// left by an exception. Copying is deleted because a copy would decrement twice.
class WaitDepth final
{
public:
    WaitDepth() { ++openWaits; }
    ~WaitDepth() { --openWaits; }
    WaitDepth(const WaitDepth &) = delete;
    WaitDepth &operator=(const WaitDepth &) = delete;
};

// Queues the request with its host; a send return code when the host holds too much already.
qint16 openOnHost(EmbeddedRequest &request, const Submission &sent, const std::shared_ptr<EmbeddedRequest> &shared)
{
    // A local reference to the host keeps it alive across open() and admit().
    const std::shared_ptr<EmbeddedHost> host = request.host;
    // A non-Ok code goes back unchanged as the send's failure, and in that case admit() is never
    // reached.
    const qint16 opened = host->open(shared);
    if (opened != GatewayStatus::Ok)
        return opened;
    HostRequest::admit(*host, sent, request);
    return GatewayStatus::Ok;
}
} // namespace

// Returns how many requests were cancelled, with each one counted in the statistics; a name that
// does not route to an embedded host cancels nothing and returns 0.
qint32 EmbeddedClient::CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName)
{
    const GatewayArgs::Route route = GatewayArgs::route(QDXName);
    if (route.kind != GatewayArgs::Route::Embedded)
        return 0;
    const auto cancelled = EmbeddedHost::instance(route)->cancel(ClientContext, GatewayArgs::text(RequestID));
    for (const auto &request : cancelled)
        GatewayStatistics::instance().cancelled(request->operation);
    return qint32(cancelled.size());
}

// With no host, hostFor has already set SubStatus and recorded the failure, so only SendFailed
// remains to be returned.
qint16 EmbeddedClient::StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode,
                                    qint16 &SubStatus, QVariant &QDXName)
{
    const auto host = hostFor(QDXName, SubStatus);
    if (!host)
        return GatewayStatus::SendFailed;
    const EmbeddedHost::Outcome outcome = host->startSession(UserID, Password, ZEBID, ControlNode);
    // The outcome is recorded before SubStatus is copied out, so ErrorText reflects this call even
    // when it fails.
    m_memory->remember(outcome.status, outcome.subStatus, outcome.detail);
    SubStatus = outcome.subStatus;
    return outcome.status;
}

qint16 EmbeddedClient::StopSession(qint16 &SubStatus, QVariant &QDXName)
{
    const auto host = hostFor(QDXName, SubStatus);
    if (!host)
        return GatewayStatus::SendFailed;
    const EmbeddedHost::Outcome outcome = host->stopSession();
    m_memory->remember(outcome.status, outcome.subStatus, outcome.detail);
    SubStatus = outcome.subStatus;
    return outcome.status;
}

// For a name that is not embedded, the default-constructed Status fills every output. Returns -1
// while a session is open and 0 otherwise.
qint16 EmbeddedClient::QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID,
                                   QVariant &QueueDepth, QVariant &RecordReplayState)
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

// Network names give NoGateway with the shown name as detail; any other route that is not embedded
// gives InvalidName with the route's refusal detail.
std::shared_ptr<EmbeddedHost> EmbeddedClient::hostFor(const QVariant &qdxName, qint16 &subStatus)
{
    const GatewayArgs::Route route = GatewayArgs::route(qdxName);
    if (route.kind == GatewayArgs::Route::Embedded)
        return EmbeddedHost::instance(route);
    subStatus = route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway : GatewayStatus::InvalidName;
    m_memory->remember(GatewayStatus::SendFailed, subStatus,
                       subStatus == GatewayStatus::InvalidName ? route.refusalDetail()
                                                               : GatewayStatus::shown(route.name));
    return nullptr;
}

// The cache is refreshed when it is empty or when the route key differs, so switching between two
// names asks the registry on each switch.
std::shared_ptr<EmbeddedHost> EmbeddedClient::hostFor(const GatewayArgs::Route &route)
{
    // Most clients talk to one gateway: skip the registry while the name stays the same.
    if (!m_lastHost || route.key != m_lastHostKey) {
        m_lastHost = EmbeddedHost::instance(route);
        m_lastHostKey = route.key;
    }
    return m_lastHost;
}

// Checks run in order, route first and then the submission's own refusal, and the first failure
// ends the call before anything is allocated.
EmbeddedClient::Made EmbeddedClient::make(const Submission &sent, const QVariant &qdxName, bool waited)
{
    Made made;
    const GatewayArgs::Route route = GatewayArgs::route(qdxName);
    if (route.kind != GatewayArgs::Route::Embedded) {
        made.failure =
            route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway : GatewayStatus::InvalidName;
        made.failureDetail =
            made.failure == GatewayStatus::InvalidName ? route.refusalDetail() : GatewayStatus::shown(route.name);
        return made;
    }
    made.failure = HostRequest::refusal(sent);
    if (made.failure != 0)
        return made;
    auto request = std::make_shared<EmbeddedRequest>();
    request->host = hostFor(route);
    request->operation = sent.operation;
    request->clientContext = sent.clientContext;
    request->waited = waited;
    // Assigns only the Taken base of the request, filling the fields that HostRequest::take
    // extracted from the submission.
    static_cast<HostRequest::Taken &>(*request) = HostRequest::take(sent);
    // Two bytes are counted per unit of size on top of the fixed overhead. A 100-long request, a
    // 10-long ci, a 5-long tag and a 5-long context give 512 + 2 × 120 = 752.
    request->bytes =
        RequestOverheadBytes
        + 2
              * qint64(request->request.size() + request->ci.size() + request->tag.size() + request->term.size()
                       + request->vondrel.size() + request->server.size() + request->clientContext.size());
    made.request = std::move(request);
    return made;
}

// Returns the failure code itself, so callers can return refuse(...) as their send result.
qint16 EmbeddedClient::refuse(GatewayOperation operation, qint16 failure, const QString &detail)
{
    GatewayStatistics::instance().refused(operation);
    m_memory->remember(GatewayStatus::SendFailed, failure, detail);
    return failure;
}

qint16 EmbeddedClient::noWait(const Submission &sent, QObject *callback, const QVariant &qdxName, QVariant &requestId)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    // Cleared first, so every refused or thrown send leaves the caller with an empty id.
    requestId = QString();
    requireCallback(sent, callback);
    if (!QCoreApplication::instance()) {
        // Replies are delivered through the event loops of the application's threads.
        statistics.refused(sent.operation);
        throw GatewayError(GatewayErrors::NoApplication,
                           QStringLiteral("%1 needs a running application to deliver its reply in")
                               .arg(operationName(sent.operation)));
    }
    const Made made = make(sent, qdxName, false);
    if (made.failure != 0)
        return refuse(sent.operation, made.failure, made.failureDetail);
    const std::shared_ptr<EmbeddedRequest> &request = made.request;
    request->callback = callback;
    request->method = HostRequest::replyMethod(sent.kind);
    // The relay is chosen for the callback object's thread at send time; deliver() picks a new one
    // if the object moves later.
    request->relay = ReplyRelay::forThread(callback->thread());
    // Held weakly by the request, so a reply arriving after this client is gone skips recording
    // its answer.
    request->memory = m_memory;
    const qint16 opened = openOnHost(*request, sent, request);
    if (opened != GatewayStatus::Ok)
        return refuse(sent.operation, opened, request->host->name());
    // The id is handed out only once the host has accepted the request.
    requestId = request->idText;
    statistics.accepted(sent.operation);
    if (request->directives.noReply)
        return GatewayStatus::Ok; // stays outstanding until cancelled

    // Never inside this call: the reply goes through the callback object's event queue, even
    // when due at once; later ones are timed by the scheduler.
    const qint64 delayMs = request->directives.delayMs.value_or(DefaultLatencyMs);
    if (delayMs == 0) {
        postReply(request, QStringLiteral("the callback object's thread had ended when the reply was due"));
    } else {
        // The due time is absolute, counted from the request's start. Starting at startNs with the
        // 5 ms default, it is due at startNs + 5,000,000 ns.
        ReplyScheduler::instance().schedule(request->startNs + delayMs * 1000000, request);
    }
    return GatewayStatus::Ok;
}

qint16 EmbeddedClient::waited(const Submission &sent, const QVariant &qdxName, const QVariant &timeout,
                              qint16 &replyStatus, qint16 &replySubStatus, const WaitedFields &fields)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    const int timeoutSeconds = waitedTimeoutSeconds(sent, timeout);
    // The depth is checked before anything is built, so a refused nested send leaves no request on
    // the host.
    if (openWaits >= GatewayArgs::MaxNestedWaits) {
        statistics.refused(sent.operation);
        throw GatewayError(GatewayErrors::WaitsTooDeep,
                           QStringLiteral("%1 would be the %2th waited send open inside another on this thread; "
                                          "at most %3 may nest (a handler that sends waited runs inside the "
                                          "wait of the send before it)")
                               .arg(operationName(sent.operation))
                               .arg(openWaits + 1)
                               .arg(GatewayArgs::MaxNestedWaits));
    }
    const Made made = make(sent, qdxName, true);
    qint16 failure = made.failure;
    QString failureDetail = made.failureDetail;
    if (failure == 0) {
        failure = openOnHost(*made.request, sent, made.request);
        // For a failed open, the detail shown is the host's name.
        failureDetail = made.request->host->name();
    }
    if (failure != 0) {
        replyStatus = GatewayStatus::SendFailed;
        replySubStatus = failure;
        return refuse(sent.operation, failure, failureDetail);
    }
    const std::shared_ptr<EmbeddedRequest> request = made.request;
    statistics.accepted(sent.operation);

    // Whatever runs during the wait may send again, or even delete this client: from here on only
    // locals, the arguments and shared state are touched.
    const std::shared_ptr<ClientMemory> memory = m_memory;
    bool replied = false;
    {
        const WaitDepth depth;
        replied = waitForReply(request->directives, timeoutSeconds);
    }
    // Settled whatever happened, so the host stops counting the request as open before the result
    // is read.
    request->host->settle(*request);
    if (!replied) {
        statistics.timedOut(sent.operation);
        memory->remember(GatewayStatus::TimedOut, GatewayStatus::TimedOutWaiting, {});
        replyStatus = GatewayStatus::TimedOut;
        replySubStatus = GatewayStatus::TimedOutWaiting;
        // The reply is still scheduled so that, once due, the scheduler finds it settled and
        // counts it as late.
        if (!request->directives.noReply) {
            // The host still answers when the reply is due; it is dropped then and counted late.
            const qint64 delayMs = request->directives.delayMs.value_or(DefaultLatencyMs);
            // The request text is freed now, because a settled request is never answered.
            request->request.clear();
            ReplyScheduler::instance().schedule(request->startNs + delayMs * 1000000, request);
        }
        // The send itself succeeded, and the timeout is reported only through replyStatus and
        // replySubStatus.
        return GatewayStatus::Ok;
    }
    // Latency is measured up to the end of the wait, before the answer is built.
    statistics.replied(sent.operation, EmbeddedHost::nowNs() - request->startNs);
    const HostReply::Answer answer = answerOf(*request);
    memory->remember(answer.status, answer.subStatus, answer.detail);
    replyStatus = answer.status;
    replySubStatus = answer.subStatus;
    *fields.request = answer.text;
    if (fields.cacheIndex)
        *fields.cacheIndex = QVariant::fromValue(request->cacheIndex);
    if (fields.ageGen)
        *fields.ageGen = QVariant::fromValue(request->ageGen);
    if (fields.vondrel)
        *fields.vondrel = request->vondrel;
    if (fields.server)
        *fields.server = request->server;
    return GatewayStatus::Ok;
}
