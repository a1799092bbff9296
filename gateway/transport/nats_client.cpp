/*
 * Implements the network gateway's client object. Each call turns a QDX name into a route and
 * obtains the process's shared NatsLink for that server. No-wait sends go through open() and
 * publish(), and their reply reaches the callback's thread through a relay that also watches the
 * deadline. Waited sends and session operations register a pending entry in the link's table and
 * block in waitFor() until the reply or the timeout. A logon seals the password to the gateway's
 * pinned key and keeps the token that comes back, whose secret then proves each later request on
 * that route.
 */
#include "gateway/transport/nats_client.h"

#include "gateway/api/reply_invoker.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/core/secret_wipe.h"
#include "gateway/host/embedded_host.h"
#include "gateway/host/host_request.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/gateway_key_pinning.h"
#include "gateway/transport/nats_gateway.h"
#include "gateway/transport/nats_link.h"
#include "gateway/transport/nats_pending.h"
#include "gateway/transport/reply_relay.h"

#include <sodium.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

namespace {
using HostRequest::Submission;
using Nats::NatsLink;
using Nats::NetPending;

// One counter for the whole process, shared by every client object and by both the "NET" and "SID"
// identifiers, so no two requests get the same number; the seventh request made gets
// "NET00000007".
std::atomic<quint64> lastRequestId{0};
// Unlike the embedded gateway's "RID", so the two never cancel each other's requests.
const QString IdPrefix = QStringLiteral("NET");

bool isLoopback(const QString &host)
{
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The route of a QDX name, remembered per thread for the last name the thread sent to. Deliberate: a
// program sends to one gateway many times, and every request would otherwise parse its name (a URL
// with its servers) again. Per thread, so it needs no lock; a route depends on the name's text alone
// (GatewayArgs::route), so a remembered one is never stale. Sends only: session operations and
// cancels parse their name each time.
GatewayArgs::Route cachedRoute(const QVariant &qdxName)
{
    struct LastRoute
    {
        QString name;
        GatewayArgs::Route route;
        bool parsed = false;
    };
    thread_local LastRoute last;
    const QString name = GatewayArgs::text(qdxName);
    // Parses on the thread's first call, since parsed starts false, and again only when the name's
    // text differs from the one remembered.
    if (!last.parsed || name != last.name) {
        last.route = GatewayArgs::route(qdxName);
        last.name = name;
        last.parsed = true;
    }
    return last.route;
}

// The request subject of a gateway key, remembered per thread like cachedRoute(): a burst's requests
// go to one gateway.
QByteArray cachedRequestSubject(const QString &gatewayKey)
{
    thread_local QString lastKey;
    thread_local QByteArray lastSubject;
    // An empty remembered subject stands for nothing remembered yet, so the first call on a thread
    // always builds one.
    if (lastSubject.isEmpty() || gatewayKey != lastKey) {
        lastSubject = Wire::requestSubject(gatewayKey);
        lastKey = gatewayKey;
    }
    return lastSubject;
}

// Sixteen random bytes from libsodium, hex-encoded into 32 characters, set once per client object;
// cancels and queue depths match on it, so they reach only this object's requests.
QString randomIdentity()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
}

// Waits for the reply of a waited request. True when it came; otherwise the request is settled as
// timed out here. A reply from a nearby server comes well within BlockMs: until then the caller
// reads the connection itself, or, while another thread reads it, waits on a condition, as a plain
// NATS request does; either costs one wake-up where its event loop costs several system calls.
// After that it waits in a local event loop that leaves out user input, so timers and earlier
// replies keep running. A thread whose waited sends follow each other without it returning to its
// loop handles its events at least every EventsEveryMs.
bool waitFor(const std::shared_ptr<NetPending> &pending, qint64 timeoutMs)
{
    // Each phase waits at most the timeout itself: with a 1 ms timeout, min() gives 1 rather than
    // BlockMs.
    constexpr qint64 BlockMs = 2;
    constexpr qint64 EventsEveryMs = 20;
    thread_local QElapsedTimer sinceEvents;
    // The thread's first waited send always handles pending events, since the timer starts out
    // invalid; after that, only once 20 ms have passed since events were last handled.
    if (!sinceEvents.isValid() || sinceEvents.hasExpired(EventsEveryMs)) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        sinceEvents.start();
    }
    // Measures the whole timeout from here, so the event loop below gets only what the blocking
    // phase left: with 5000 ms asked and about 2 ms spent, its timer gets about 4998.
    const QDeadlineTimer whole(timeoutMs, Qt::PreciseTimer);
    QEventLoop loop;
    bool replied = false;
    const auto hasReply = [&pending] {
        const std::lock_guard lock(pending->waitMutex);
        return pending->reply.has_value();
    };
    // Held until this function returns, through the event loop and the settling below.
    const NatsLink::Waiting waiting(*pending->link);
    // Read here, the reply wakes this thread alone: the link's thread does not wake to hand it on.
    const bool readHere = pending->link->readWhile(hasReply, int(std::min(BlockMs, timeoutMs)));
    {
        std::unique_lock lock(pending->waitMutex);
        // readWhile() returned false, so no reply was read here; wait instead on the condition for
        // the same short time. The predicate also catches a reply that came before the wait began.
        if (!readHere) {
            pending->replied.wait_for(lock, std::chrono::milliseconds(std::min(BlockMs, timeoutMs)),
                                      [&] { return pending->reply.has_value(); });
        }
        replied = pending->reply.has_value();
        // The loop is published under the same lock as the check, so a reply arriving after the
        // check finds the loop and can quit it.
        if (!replied)
            pending->loop = &loop;
    }
    if (!replied) {
        // Only the reply and the timeout end the loop; an application quitting ends it at once,
        // which is no reply either.
        QTimer timeout;
        timeout.setSingleShot(true);
        timeout.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timeout, &QTimer::timeout, &loop, [&loop] { loop.quit(); });
        // QTimer takes int milliseconds, hence the clamp; a deadline already past gives 0, and the
        // loop quits on its first pass.
        timeout.start(int(std::min<qint64>(whole.remainingTime(), std::numeric_limits<int>::max())));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        // exec() just handled events, so the next waited send need not handle them again for
        // another EventsEveryMs.
        sinceEvents.start();
    }
    bool settledHere = false;
    {
        // Once the loop is unset, no thread touches it: it may go.
        const std::lock_guard lock(pending->waitMutex);
        pending->loop = nullptr;
        replied = pending->reply.has_value();
        // Whatever comes after this is late.
        settledHere = !replied && !pending->settled.exchange(true);
    }
    // Only the thread that flipped settled from false takes the entry out of the table, so a
    // concurrent cancel, which flips the same flag, and this timeout never both count the request.
    if (settledHere)
        pending->link->table().take(pending->requestId);
    // With answered true, the link frees the caller's reply subscription for the next caller. With
    // false, the subscription is retired to await a late reply, and the oldest retired one past
    // MaxLingering is unsubscribed.
    pending->link->endAwaited(pending->requestId, replied);
    return replied;
}
} // namespace

NatsClient::NatsClient()
    : m_identity(randomIdentity())
{
}

// Only network routes are cancelled; any other name gives 0 with nothing sent.
qint32 NatsClient::CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName)
{
    const GatewayArgs::Route route = GatewayArgs::route(QDXName);
    if (route.kind != GatewayArgs::Route::Nats)
        return 0;
    const QString requestId = GatewayArgs::text(RequestID);
    QString error;
    const auto link = NatsLink::obtain(route, &error);
    // When no link can be had, nothing is taken and the service is not told.
    if (!link)
        return 0;
    qint32 count = 0;
    for (const auto &pending : link->table().takeCancellable(m_identity, route.key, ClientContext, requestId)) {
        // A request already answered, timed out or cancelled elsewhere has settled set, so it is
        // skipped and not counted.
        if (pending->settled.exchange(true))
            continue;
        GatewayStatistics::instance().cancelled(pending->operation);
        ++count;
    }
    // The service is told even when no local request matched, so it drops delayed work it still
    // holds for that context and identifier.
    tellService(*link, route.key, ClientContext, requestId, m_identity);
    return count;
}

void NatsClient::tellService(NatsLink &link, const QString &gatewayKey, const QString &clientContext,
                             const QString &requestId, const QString &client)
{
    Wire::Message cancel;
    cancel.type = Wire::Type::Cancel;
    cancel.client = client;
    cancel.clientContext = clientContext;
    // Normalised to the form open() makes: " net00000007 " becomes "NET00000007".
    cancel.requestId = requestId.trimmed().toUpper();
    QString problem;
    if (!link.publish(Wire::cancelSubject(gatewayKey), {}, Wire::encode(cancel), &problem))
        qCWarning(lcNatsClient) << "the service could not be told of the cancel:" << problem;
}

qint16 NatsClient::StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode,
                                qint16 &SubStatus, QVariant &QDXName)
{
    const GatewayArgs::Route route = GatewayArgs::route(QDXName);
    // A password over a plain connection to a non-loopback host is refused before anything is
    // sent. An empty password, TLS or a loopback host lets the logon go on.
    if (!route.tls && !isLoopback(route.host) && !Password.isEmpty()) {
        m_memory->remember(GatewayStatus::SendFailed, GatewayStatus::PasswordInClear, route.name);
        SubStatus = GatewayStatus::PasswordInClear;
        return GatewayStatus::SendFailed;
    }
    Wire::Message message;
    message.type = Wire::Type::StartSession;
    message.userId = UserID;
    message.zebId = ZEBID;
    message.controlNode = ControlNode;
    // The password goes sealed to the gateway's key, with a key of this logon alone for the token.
    SessionCrypto::KeyPair logonKeys;
    // Only a non-empty password on a network route is sealed; otherwise logonKeys stays
    // default-made and ask() rejects a non-network route.
    if (!Password.isEmpty() && route.kind == GatewayArgs::Route::Nats) {
        QString error;
        const std::shared_ptr<NatsLink> link = NatsLink::obtain(route, &error);
        if (!link) {
            m_memory->remember(GatewayStatus::SendFailed, GatewayStatus::Unreachable, error);
            SubStatus = GatewayStatus::Unreachable;
            return GatewayStatus::SendFailed;
        }
        const QByteArray gatewayKey = link->gatewayPublicKey(route.key, &error);
        QString detail = error;
        // An empty key means the request for it failed or the answer was no key. It counts as
        // Unreadable without consulting the pins, and detail keeps the link's error; otherwise
        // check() may set detail.
        const auto verdict = gatewayKey.isEmpty()
                                 ? GatewayKeyPinning::Verdict::Unreadable
                                 : GatewayKeyPinning::check(route.serverUrl(), route.key, gatewayKey, &detail);
        if (verdict != GatewayKeyPinning::Verdict::Trusted) {
            // Unreadable is reported as GatewayKeyUnknown.
            const qint16 failure = verdict == GatewayKeyPinning::Verdict::Changed ? GatewayStatus::GatewayKeyChanged
                                                                                  : GatewayStatus::GatewayKeyUnknown;
            m_memory->remember(GatewayStatus::SendFailed, failure, detail);
            SubStatus = failure;
            return GatewayStatus::SendFailed;
        }
        // A fresh key pair for each logon; the token comes back sealed to its public key, so only
        // this logon's pair opens it.
        logonKeys = SessionCrypto::KeyPair::generate();
        QByteArray password = Password.toUtf8();
        message.sealedLogon = SessionCrypto::sealLogon(gatewayKey, logonKeys.publicKey, password);
        // Wipes the UTF-8 copy made here; the caller's QString is left as it was.
        Secret::wipe(password);
    }
    const std::optional<Wire::Message> reply = ask(route, message);
    if (reply && reply->type == Wire::Type::Reply && reply->status == GatewayStatus::Ok) {
        // A successful reply whose token does not open with this logon's keys becomes HostRefused
        // with BadMessage, and no token is kept.
        std::optional<SessionCrypto::Token> token = SessionCrypto::openToken(reply->sealedToken, logonKeys);
        if (!token) {
            m_memory->remember(GatewayStatus::HostRefused, GatewayStatus::BadMessage,
                               QStringLiteral("the logon's reply held no session token for this client"));
            SubStatus = GatewayStatus::BadMessage;
            return GatewayStatus::HostRefused;
        }
        // Kept under this route; requestMessage(), publish() and ask() find it again by the same
        // route.
        m_tokens.keep(route, std::move(*token));
    }
    // Every reply other than a successful one, and no reply at all, is reported through
    // sessionOutcome().
    return sessionOutcome(route, reply, SubStatus);
}

qint16 NatsClient::StopSession(qint16 &SubStatus, QVariant &QDXName)
{
    const GatewayArgs::Route route = GatewayArgs::route(QDXName);
    Wire::Message message;
    message.type = Wire::Type::StopSession;
    // ask() fills in the client, request identifier and any session identifier.
    const std::optional<Wire::Message> reply = ask(route, message);
    // Stopped, or none there to stop: the token names no session any more.
    if (reply
        && (reply->status == GatewayStatus::Ok
            || (reply->status == GatewayStatus::SessionFailed && reply->subStatus == GatewayStatus::NoSessionOpen)))
        m_tokens.drop(route);
    return sessionOutcome(route, reply, SubStatus);
}

qint16 NatsClient::QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID,
                               QVariant &QueueDepth, QVariant &RecordReplayState)
{
    const GatewayArgs::Route route = GatewayArgs::route(QDXName);
    Wire::Message message;
    message.type = Wire::Type::QueryStatus;
    const std::optional<Wire::Message> reply = ask(route, message);
    // When not answered, the three text fields come back empty and RecordReplayState is "Off".
    const bool answered = reply && reply->status == GatewayStatus::Ok;
    RequestTag = answered ? reply->requestTag : QString();
    UserID = answered ? reply->userId : QString();
    ZEBID = answered ? reply->zebId : QString();
    QString error;
    const auto link = NatsLink::obtain(route, &error);
    // Counted from this client's outstanding entries in the link's table, not from the reply, so
    // it is filled even when the service did not answer; it is "0" when no link can be had.
    QueueDepth = QString::number(link ? link->table().outstanding(m_identity, route.key) : 0);
    RecordReplayState = answered ? reply->recordReplay : QStringLiteral("Off");
    // -1 when the service answered that a session is open, and 0 for everything else, failures
    // included.
    return answered && reply->inSession ? qint16(-1) : qint16(0);
}

Wire::Message NatsClient::requestMessage(const Submission &sent, const QString &requestId,
                                         const GatewayArgs::Route &route, bool isWaited)
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = m_identity;
    message.requestId = requestId;
    message.operation = int(sent.operation);
    message.kind = int(sent.kind);
    message.waited = isWaited ? 1 : 0;
    // Without a kept token for this route, sessionId stays empty.
    if (const SessionCrypto::Token *token = m_tokens.find(route))
        message.sessionId = QString::fromLatin1(token->idText());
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
    // Any text that is not an integer from 0 to 32767 becomes 0: "  12 " gives 12, while "40000"
    // and "-1" give 0.
    message.cacheIndex = ok && index >= 0 && index <= 32767 ? index : 0;
    return message;
}

std::shared_ptr<NetPending> NatsClient::open(const Submission &sent, const GatewayArgs::Route &route, bool isWaited,
                                             QThread *replyThread, qint16 &failure, QString &detail)
{
    // Checked before any connection is made; a non-zero refusal ends the request here.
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
    // "NET" and the shared counter padded to eight digits, e.g. "NET00000042".
    pending->requestId = IdPrefix + QString::number(++lastRequestId).rightJustified(8, u'0');
    pending->client = m_identity;
    pending->gatewayKey = route.key;
    pending->qdxName = route.name;
    pending->clientContext = sent.clientContext;
    pending->operation = sent.operation;
    pending->waited = isWaited;
    pending->link = link;
    pending->table = &link->table();
    // Replies are delivered on this thread: the callback object's thread for no-wait sends, the
    // caller's own thread for waited ones.
    pending->relay = ReplyRelay::forThread(replyThread);
    pending->sent = sent;
    return pending;
}

bool NatsClient::publish(const std::shared_ptr<NetPending> &pending, const GatewayArgs::Route &route, QString &detail)
{
    pending->startNs = EmbeddedHost::nowNs();
    const int noWaitDeadlineMs = NatsGateway::noWaitDeadlineMs();
    // Every request gets the no-wait deadline here, waited ones too; what the service is told
    // comes below.
    pending->deadlineNs = pending->startNs + qint64(noWaitDeadlineMs) * 1000000;
    // The entry is in the table before the request goes out, so a reply arriving right after
    // publishing finds it.
    pending->link->table().expect(pending);
    QString error;
    const SessionCrypto::Token *token = m_tokens.find(route);
    Wire::Message message = requestMessage(pending->sent, pending->requestId, route, pending->waited);
    // The service is told how long the reply is wanted: a 30 s waited timeout gives 30000, a
    // no-wait request the no-wait deadline (120000 by default).
    message.deadlineMs = pending->waitMs > 0 ? pending->waitMs : noWaitDeadlineMs;
    // With no token the secret is empty, and the link sends the request without a proof.
    const QByteArray secret = token ? token->secret : QByteArray();
    // Waited requests get replies on a subscription of the caller's own; no-wait ones go on the
    // burst connection with their reply addressed to the common inbox under their identifier.
    const bool published =
        pending->waited
            ? pending->link->publishAwaited(cachedRequestSubject(route.key), pending->requestId, Wire::encode(message),
                                            &error, secret)
            : pending->link->publish(cachedRequestSubject(route.key), pending->link->inbox(pending->requestId),
                                     Wire::encode(message), &error, secret);
    // The entry comes out of the table and is settled, so neither a cancel nor a late reply counts
    // it.
    if (!published) {
        pending->link->table().take(pending->requestId);
        pending->settled = true;
        detail = route.serverUrl() + QStringLiteral(": ") + error;
        return false;
    }
    pending->sent.request.clear(); // the reply does not need it; a large one need not wait in memory
    return true;
}

qint16 NatsClient::noWait(const Submission &sent, QObject *callback, const QVariant &qdxName, QVariant &requestId)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    requestId = QString();
    requireCallback(sent, callback);
    // The remembered route: repeated sends to one name skip parsing it.
    const GatewayArgs::Route route = cachedRoute(qdxName);
    qint16 failure = 0;
    QString detail;
    const auto pending = open(sent, route, false, callback->thread(), failure, detail);
    if (!pending) {
        statistics.refused(sent.operation);
        m_memory->remember(GatewayStatus::SendFailed, failure, detail);
        return failure;
    }
    // Set after open() and before publish(), so the callback is in place before any reply can
    // come.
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
    // From here the relay watches the no-wait deadline; the text is the detail it gives if the
    // callback object's thread has ended.
    pending->relay->watchDeadline(pending,
                                  QStringLiteral("the callback object's thread had ended when the request went out"));
    return GatewayStatus::Ok;
}

qint16 NatsClient::waited(const Submission &sent, const QVariant &qdxName, const QVariant &timeout, qint16 &replyStatus,
                          qint16 &replySubStatus, const WaitedFields &fields)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    const int timeoutSeconds = waitedTimeoutSeconds(sent, timeout);
    const GatewayArgs::Route route = cachedRoute(qdxName);
    qint16 failure = 0;
    QString detail;
    auto pending = open(sent, route, true, QThread::currentThread(), failure, detail);
    // Set before publish() so the service is told the waited timeout, not the no-wait deadline.
    if (pending)
        pending->waitMs = qint64(timeoutSeconds) * 1000;
    // A send the connection would not take is reported like a refusal, with Unreachable as its
    // sub-status and the detail publish() wrote.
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
    // A copy kept alive across waitFor(), whose event loop runs other code, so the memory reported
    // to below still exists when the wait ends.
    const std::shared_ptr<ClientMemory> memory = m_memory;
    const bool replied = waitFor(pending, qint64(timeoutSeconds) * 1000);
    if (!replied) {
        statistics.timedOut(sent.operation);
        memory->remember(GatewayStatus::TimedOut, GatewayStatus::TimedOutWaiting, {});
        replyStatus = GatewayStatus::TimedOut;
        replySubStatus = GatewayStatus::TimedOutWaiting;
        // The call itself succeeded; the timeout is told only through replyStatus and
        // replySubStatus.
        return GatewayStatus::Ok;
    }
    // waitFor() returned true, so the reply is present.
    const Wire::Message &reply = *pending->reply;
    statistics.replied(sent.operation, EmbeddedHost::nowNs() - pending->startNs);
    memory->remember(qint16(reply.status), qint16(reply.subStatus), reply.detail, reply.errorText);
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

// Sets m_lastFailure and m_lastDetail on every failure, for sessionOutcome() to report.
std::optional<Wire::Message> NatsClient::ask(const GatewayArgs::Route &route, Wire::Message &message)
{
    m_lastFailure = 0;
    m_lastDetail.clear();
    if (route.kind != GatewayArgs::Route::Nats) {
        m_lastFailure =
            route.kind == GatewayArgs::Route::Network ? GatewayStatus::NoGateway : GatewayStatus::InvalidName;
        m_lastDetail = GatewayStatus::shown(route.name);
        return std::nullopt;
    }
    // waitFor() may run a local event loop, which needs an application object.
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
    // "SID" keeps session identifiers apart from sends' "NET" ones while drawing on the same
    // counter.
    pending->requestId = QStringLiteral("SID") + QString::number(++lastRequestId).rightJustified(8, u'0');
    pending->client = m_identity;
    pending->gatewayKey = route.key;
    pending->counted = false;
    pending->waited = true;
    pending->link = link;
    pending->table = &link->table();
    pending->relay = ReplyRelay::forThread(QThread::currentThread());
    pending->startNs = EmbeddedHost::nowNs();
    message.client = m_identity;
    message.requestId = pending->requestId;
    const SessionCrypto::Token *token = m_tokens.find(route);
    if (token)
        message.sessionId = QString::fromLatin1(token->idText());
    // Registered before the request goes out, so an immediate reply finds its entry.
    link->table().expect(pending);
    // After the no-wait requests before it, as a single connection would have it.
    link->confirmBursts();
    QByteArray encoded = Wire::encode(message);
    const bool published = link->publishAwaited(Wire::requestSubject(route.key), pending->requestId, encoded, &error,
                                                token ? token->secret : QByteArray());
    // Wiped whether or not it went out, as a logon's message carries the sealed password.
    Secret::wipe(encoded);
    if (!published) {
        link->table().take(pending->requestId);
        m_lastFailure = GatewayStatus::Unreachable;
        m_lastDetail = route.serverUrl() + QStringLiteral(": ") + error;
        return std::nullopt;
    }
    // On a timeout, waitFor() has already taken the entry out of the table.
    if (!waitFor(pending, NatsGateway::ServiceTimeoutMs)) {
        m_lastFailure = GatewayStatus::Unreachable;
        m_lastDetail = route.name + QStringLiteral(": the gateway service did not answer in time");
        return std::nullopt;
    }
    return pending->reply;
}

qint16 NatsClient::sessionOutcome(const GatewayArgs::Route &route, const std::optional<Wire::Message> &reply,
                                  qint16 &subStatus)
{
    // Reports the failure that ask() recorded on this object, so it must come right after the
    // ask() whose reply it is given.
    if (!reply) {
        m_memory->remember(GatewayStatus::SendFailed, m_lastFailure, m_lastDetail);
        subStatus = m_lastFailure;
        return GatewayStatus::SendFailed;
    }
    // The service's own detail when it gave one, else the gateway's name.
    m_memory->remember(qint16(reply->status), qint16(reply->subStatus),
                       reply->detail.isEmpty() ? route.name : reply->detail);
    subStatus = qint16(reply->subStatus);
    return qint16(reply->status);
}
