/*
 * Routes gateway requests to backend services over NATS and delivers each backend's answer to the
 * request's done callback. decide picks a subject: ZEB kinds go by a configured route for their
 * type word, SRV by server class. forward checks the fields, builds a message with headers and a
 * random reply token, and records an InFlight entry in three tables, keyed by token, by context
 * and by deadline. It then publishes on the main connection, the bulk publisher or a per-request
 * lone subscription's connection. Replies come through onReply (shared inboxes) or endTurn (lone
 * subscriptions); handleReply looks up the token, and settle turns the reply into an Outcome. The
 * deadline thread and cancel take expired or cancelled entries out and send cancel notices
 * instead. All tables are guarded by m_mutex.
 */
#include "qdxd/backend_router.h"

#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_publisher.h"
#include "gateway/server/backend_protocol.h"
#include "gateway/wire/wire_message.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <sodium.h>

Q_LOGGING_CATEGORY(lcRouter, "qdxd.backend")

namespace {
using HostReply::Kind;

// A backend request's own message, handed to the router's batch of sent messages however it leaves.
struct OutgoingMessage
{
    std::mutex &mutex;
    Nats::MessageBatch &batch;
    natsMsg *message = nullptr;
    // Hands the message, if natsMsg_Create set one, to the shared batch under its mutex, so every
    // return after creation passes it on; the destructor itself frees nothing.
    ~OutgoingMessage()
    {
        if (!message)
            return;
        const std::lock_guard lock(mutex);
        batch.add(message);
    }
};

// The key that groups requests for cancel: gateway "GW1", client "c7" and context "x" give
// "GW1/c7/x".
QString contextKey(const QString &gatewayKey, const QString &client, const QString &context)
{
    return gatewayKey + u'/' + client + u'/' + context;
}

// 128 random bits in hexadecimal: one subject token.
QByteArray randomToken()
{
    // 16 random bytes become 32 hexadecimal characters.
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

// The five ZEB kinds; they are routed by type word and carry the ZEB headers.
bool isZeb(Kind kind)
{
    return kind == Kind::Zeb || kind == Kind::ZebPrivate || kind == Kind::ZebShare || kind == Kind::ZebStatus
           || kind == Kind::ZebListdev;
}
} // namespace

// The lone thread is kept only when a lone connection is given, so without one no request uses a
// lone subscription. A failed sodium_init is logged, but the router still runs. Each inbox points
// back to the router because onReply receives only the inbox as its closure.
BackendRouter::BackendRouter(natsConnection *connection, Nats::CoalescingPublisher *bulk, Settings settings,
                             Nats::EventThread *lone, natsConnection *loneConnection)
    : m_connection(connection)
    , m_bulk(bulk)
    , m_loneThread(loneConnection ? lone : nullptr)
    , m_loneConnection(loneConnection)
    , m_settings(std::move(settings))
{
    if (sodium_init() < 0)
        qCCritical(lcRouter) << "the cryptography library cannot start: reply tokens are not random";
    m_inbox.router = this;
    m_bulkInbox.router = this;
}

BackendRouter::~BackendRouter()
{
    stop();
}

bool BackendRouter::start(QString *error)
{
    // The main inbox is subscribed first, then the bulk inbox if there is a bulk publisher, and
    // only then does the deadline thread start. On a failure nothing more starts, and error holds
    // the reason.
    if (!subscribe(m_inbox, m_connection, error))
        return false;
    if (m_bulk && !subscribe(m_bulkInbox, m_bulk->connection(), error))
        return false;
    m_deadlineThread = std::thread([this] { watchDeadlines(); });
    return true;
}

bool BackendRouter::subscribe(Inbox &inbox, natsConnection *connection, QString *error)
{
    // The prefix is the configured one, or "_INBOX." plus 32 random hex characters, followed by a
    // dot and 16 more. The subscription takes prefix.*, so the single last token of a reply
    // subject is the request's token.
    inbox.prefix = (m_settings.inboxPrefix.isEmpty() ? QByteArray("_INBOX.") + randomToken() : m_settings.inboxPrefix)
                   + '.' + randomToken().left(16);
    inbox.connection = connection;
    natsStatus status = NATS_OK;
    natsSubscription *raw = nullptr;
    status =
        natsConnection_Subscribe(&raw, connection, (inbox.prefix + ".*").constData(), &BackendRouter::onReply, &inbox);
    inbox.subscription.reset(raw);
    // Bounded like every table fed from outside: what a backend floods beyond this is dropped by the client.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(raw, 100000, int(GatewayStatus::MaxReplySize) * 16);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot receive backend replies: ") + Nats::errorText(status);
        return false;
    }
    return true;
}

// Only a subscription on a connected connection is drained, and the wait is at most 2000 ms. In
// every case the subscription is released afterwards.
void BackendRouter::drain(Inbox &inbox)
{
    // Without the server no drain completes: it is not waited for.
    if (natsSubscription *subscription = inbox.subscription.get();
        subscription && natsConnection_Status(inbox.connection) == NATS_CONN_STATUS_CONNECTED) {
        if (natsSubscription_IsValid(subscription) && natsSubscription_Drain(subscription) == NATS_OK)
            natsSubscription_WaitForDrainCompletion(subscription, 2000);
    }
    inbox.subscription.reset();
}

// m_stopping makes a second call return at once and makes forward refuse new requests. The
// deadline thread is woken and joined before the inboxes are drained. The tables are then emptied
// without calling any entry's done.
void BackendRouter::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_deadlineThread.joinable())
        m_deadlineThread.join();
    drain(m_inbox);
    drain(m_bulkInbox);
    const std::lock_guard lock(m_mutex);
    m_inFlight.clear();
    m_byContext.clear();
    m_deadlines.clear();
    m_lone.clear();
}

// For plain Zeb the type is the request's first word in capitals: "  share  disk" gives "SHARE".
// An empty request gives an empty word, which decide does not forward.
QString BackendRouter::zebTypeWord(Kind kind, const QString &request)
{
    switch (kind) {
    case Kind::ZebPrivate:
        return QStringLiteral("PRIVATE");
    case Kind::ZebShare:
        return QStringLiteral("SHARE");
    case Kind::ZebStatus:
        return QStringLiteral("STATUS");
    case Kind::ZebListdev:
        return QStringLiteral("LISTDEV");
    default:
        return request.trimmed().section(u' ', 0, 0, QString::SectionSkipEmpty).toUpper();
    }
}

// ZEB kinds are forwarded only when a route named "zeb." plus the lower-case word exists, such as
// "zeb.share". SRV takes an empty or "*" server as the default server. If there is no default
// server, it returns the default-constructed Decision, as it does for every other kind.
BackendRouter::Decision BackendRouter::decide(const QString &gatewayKey, const Wire::Message &message) const
{
    Decision decision;
    const Kind kind = Kind(message.kind);
    if (isZeb(kind)) {
        if (m_settings.routes.isEmpty())
            return decision;
        const QString word = zebTypeWord(kind, message.request);
        const auto route = m_settings.routes.constFind(QStringLiteral("zeb.") + word.toLower());
        if (word.isEmpty() || route == m_settings.routes.cend())
            return decision;
        decision.kind = Decision::Forward;
        decision.subject = *route;
        decision.server = message.server;
        decision.typeWord = word;
        return decision;
    }
    if (kind != Kind::Srv)
        return decision;
    QString server = message.server.trimmed();
    if (server.isEmpty() || server == u"*") {
        if (m_settings.defaultServer.isEmpty())
            return decision; // the simulation's own server answers, as it always did
        server = m_settings.defaultServer;
    }
    // Both names become tokens of a subject: one that could reach another subject is refused.
    QString problem = Backend::tokenProblem(server, QStringLiteral("The server class"));
    if (problem.isEmpty())
        problem = Backend::tokenProblem(gatewayKey, QStringLiteral("The gateway name"));
    if (!problem.isEmpty()) {
        decision.kind = Decision::Refuse;
        decision.subStatus = GatewayStatus::NotASubjectToken;
        decision.detail = problem;
        return decision;
    }
    decision.kind = Decision::Forward;
    decision.server = server;
    // A route keyed by the lower-case class name overrides the class subject.
    decision.subject = m_settings.routes.value(server.toLower(), Backend::classSubject(gatewayKey, server));
    return decision;
}

// Returns 0 once the message is published and its entry waits in the tables. Otherwise it returns
// a gateway status, setting detail for a bad field or a NATS failure.
qint16 BackendRouter::forward(const Request &request, Done done, QString *detail)
{
    // Each carried field must pass headerValueOk; the first that fails is named in detail, such as
    // "Context".
    const std::pair<const char *, const QString *> carried[] = {{"Server", &request.server},
                                                                {"Vondrel", &request.vondrel},
                                                                {"Key", &request.key},
                                                                {"Context", &request.context},
                                                                {"RequestID", &request.requestId},
                                                                {"UserID", &request.user},
                                                                {"ZEBID", &request.zebId},
                                                                {"CI", &request.ci}};
    for (const auto &[name, value] : carried) {
        if (!Backend::headerValueOk(*value)) {
            *detail = QString::fromLatin1(name);
            return GatewayStatus::FieldNotCarried;
        }
    }
    const QByteArray text = request.text.toUtf8();
    // waitMs is clamped to 1..MaxDeadlineMs, so 0 waits 1 ms. The deadline is measured on
    // EmbeddedHost::nowNs, while the Deadline header uses wall-clock milliseconds.
    const qint64 waitMs = std::clamp<qint64>(request.waitMs, 1, Wire::MaxDeadlineMs);
    const qint64 startNs = EmbeddedHost::nowNs();
    const qint64 deadlineNs = startNs + waitMs * 1000000;
    QByteArray token;
    {
        const std::lock_guard lock(m_mutex);
        // The cap is maxInFlight when positive, else MaxBackendRequests; the lock is released
        // right after this check.
        const int cap = m_settings.maxInFlight > 0 ? m_settings.maxInFlight : GatewayStatus::MaxBackendRequests;
        if (m_stopping || m_inFlight.size() >= cap)
            return GatewayStatus::BackendsBusy;
    }
    // Unguessable: a client that learnt the inbox cannot aim a message at another's request.
    token = randomToken();
    // A burst's requests go out together on the bulk connection, with their replies to its inbox (a
    // "no responders" comes back only on the connection that sent the request).
    const bool together = request.more && m_bulk;
    const bool onRequestThread = m_loneThread && m_loneThread->isCurrent();
    // A lone subscription is used only for a request that is not part of a burst and is forwarded
    // on the lone thread. When none is free and the bound is reached, lone is null and the shared
    // inbox takes the reply.
    Lone *const lone = !together && onRequestThread ? loneSubscription(token) : nullptr;
    const QByteArray replySubject = (lone       ? lone->prefix
                                     : together ? m_bulkInbox.prefix
                                                : m_inbox.prefix)
                                    + '.' + token;
    OutgoingMessage out{m_sentMutex, m_sent};
    natsStatus status = natsMsg_Create(&out.message, request.subject.constData(), replySubject.constData(),
                                       text.constData(), int(text.size()));
    // Each set runs only while every earlier step has succeeded, and blank values are left out.
    // The first failure makes the request BackendUnreachable.
    auto set = [&](const char *name, const QString &value) {
        if (status == NATS_OK && !Backend::headerValueBlank(value))
            status = natsMsgHeader_Set(out.message, name, value.toUtf8().constData());
    };
    const bool zeb = isZeb(request.kind);
    set(Backend::Header::Version, QString::number(Backend::ProtocolVersion));
    set(Backend::Header::Gateway, request.gatewayKey.toUpper());
    set(Backend::Header::Kind, zeb ? QStringLiteral("ZEB") : QStringLiteral("SRV"));
    set(Backend::Header::Server, request.server);
    set(Backend::Header::Vondrel, request.vondrel);
    set(Backend::Header::Key, request.key);
    set(Backend::Header::Context, request.context);
    set(Backend::Header::RequestId, request.requestId);
    set(Backend::Header::Deadline, QString::number(QDateTime::currentMSecsSinceEpoch() + waitMs));
    if (!request.user.isEmpty())
        set(Backend::Header::User, request.user);
    if (!request.zebId.isEmpty())
        set(Backend::Header::ZebId, request.zebId);
    if (zeb)
        set(Backend::Header::Type, request.typeWord);
    if (zeb && !request.ci.isEmpty())
        set(Backend::Header::Ci, request.ci);
    if (status != NATS_OK) {
        *detail = Nats::errorText(status);
        return GatewayStatus::BackendUnreachable;
    }
    bool earliest = false;
    {
        // In the tables before it goes: the reply may come on another thread at once.
        const std::lock_guard lock(m_mutex);
        InFlight entry;
        entry.done = std::move(done);
        entry.subject = request.subject;
        entry.gatewayKey = request.gatewayKey;
        entry.server = request.server;
        entry.vondrel = request.vondrel;
        entry.requestId = request.requestId;
        entry.context = request.context;
        entry.cancelKey = contextKey(request.gatewayKey, request.client, request.context);
        entry.startNs = startNs;
        entry.lone = lone;
        // The iterator is kept so that takeLocked erases exactly this deadline, even when others
        // share its time.
        entry.deadline = m_deadlines.emplace(deadlineNs, token);
        // The deadline thread sleeps until m_nextLookNs. A new deadline before that wakes it so it
        // can wait for the shorter time.
        earliest = deadlineNs < m_nextLookNs;
        m_byContext[entry.cancelKey].insert(token);
        m_inFlight.emplace(token, std::move(entry)); // moved: the callback and its captures are not copied
        ++m_counts.forwarded;
    }
    if (earliest)
        m_wake.notify_all();
    // From the request thread, a lone request leaves with what that thread writes at the end of its
    // turn, and a burst's requests are written together then (endTurn), without waking the bulk
    // connection's thread for each.
    status = lone       ? natsConnection_PublishMsg(m_loneConnection, out.message)
             : together ? m_bulk->publishMessage(out.message, onRequestThread ? Nats::CoalescingPublisher::Write::Held
                                                                              : Nats::CoalescingPublisher::Write::Woken)
                        : natsConnection_PublishMsg(m_connection, out.message);
    if (status != NATS_OK) {
        const std::lock_guard lock(m_mutex);
        const auto it = m_inFlight.find(token);
        if (it != m_inFlight.end()) {
            // Passing true frees a lone subscription for reuse instead of retiring it. done is not
            // called; the caller learns of the failure from the returned status.
            takeLocked(it, true); // nothing went out, so nothing comes to its subscription
            --m_counts.forwarded;
        }
        *detail = Nats::errorText(status);
        return GatewayStatus::BackendUnreachable;
    }
    return 0;
}

// Called only on the lone thread. Reuses the first subscription that is neither retired nor
// holding a token. Otherwise it makes a new one, unless the live ones already number
// MaxLoneSubscriptions. The new prefix adds ".l" and a count, such as ".l3", so prefix.l3.* has
// one token more than the shared prefix.* matches. Returns null if subscribing fails.
BackendRouter::Lone *BackendRouter::loneSubscription(const QByteArray &token)
{
    {
        const std::lock_guard lock(m_mutex);
        int retired = 0;
        Lone *free = nullptr;
        for (const auto &lone : m_lone) {
            if (lone->retired)
                ++retired;
            else if (lone->token.isEmpty() && !free)
                free = lone.get();
        }
        if (free) {
            free->token = token;
            return free;
        }
        if (int(m_lone.size()) - retired >= MaxLoneSubscriptions)
            return nullptr; // all busy: this one takes the shared inbox
    }
    auto lone = std::make_unique<Lone>();
    lone->prefix = m_inbox.prefix + ".l" + QByteArray::number(++m_loneMade);
    natsSubscription *raw = nullptr;
    natsStatus status = natsConnection_SubscribeSync(&raw, m_loneConnection, (lone->prefix + ".*").constData());
    lone->subscription.reset(raw);
    // One reply is due, taken in the turn that brings it; a backend that sends more in one turn fills
    // this and the rest is dropped.
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(raw, 4, int(GatewayStatus::MaxReplySize) + 64 * 1024);
    if (status != NATS_OK)
        return nullptr;
    lone->token = token;
    Lone *const made = lone.get();
    const std::lock_guard lock(m_mutex);
    m_lone.push_back(std::move(lone));
    return made;
}

// Runs on the lone thread at the end of a turn. It first writes the held bulk messages. It then
// removes retired lone subscriptions beyond MaxRetiredLone, oldest first. Finally it takes the
// queued messages of each lone subscription.
void BackendRouter::endTurn()
{
    if (m_bulk)
        m_bulk->writeHeld();
    std::vector<Lone *> watched;
    {
        const std::lock_guard lock(m_mutex);
        // The oldest retired ones beyond the bound go (only this thread removes any).
        int retired = 0;
        for (const auto &lone : m_lone)
            retired += lone->retired ? 1 : 0;
        for (auto it = m_lone.begin(); it != m_lone.end() && retired > MaxRetiredLone;) {
            if ((*it)->retired) {
                it = m_lone.erase(it);
                --retired;
            } else {
                ++it;
            }
        }
        // Free ones too: what is sent to one (nothing should be) is counted late at once, not kept.
        for (const auto &lone : m_lone)
            watched.push_back(lone.get());
    }
    for (Lone *lone : watched) {
        for (;;) {
            natsMsg *raw = nullptr;
            // OK is a reply, handled like one from an inbox. A slow-consumer status skips the
            // overflow, and no-responders is settled below. Any other status ends this
            // subscription's messages for the turn.
            const natsStatus status = Nats::nextHeld(lone->subscription.get(), &raw);
            if (status == NATS_OK) {
                const Nats::Message owned(raw);
                handleReply(raw, false);
                continue;
            }
            if (status == NATS_SLOW_CONSUMER)
                continue; // more came than one reply: dropped past the bound
            if (status != NATS_NO_RESPONDERS)
                break;
            // Whose it is, is known only from the subscription: its one request, unless that has ended.
            InFlight entry;
            {
                const std::lock_guard lock(m_mutex);
                const auto it = lone->retired ? m_inFlight.end() : m_inFlight.find(lone->token);
                // A retired subscription, or a token whose entry belongs to another subscription,
                // means the request has ended; the notice counts as late.
                if (it == m_inFlight.end() || it->lone != lone) {
                    ++m_counts.late;
                    continue;
                }
                entry = takeLocked(it, true);
            }
            settle(std::move(entry), nullptr, true, false);
        }
    }
}

// The caller holds m_mutex. Removes the entry from all three tables and returns it to be settled
// or cancelled outside the lock. replied decides whether its lone subscription is freed or
// retired.
BackendRouter::InFlight BackendRouter::takeLocked(QHash<QByteArray, InFlight>::iterator it, bool replied)
{
    InFlight entry = std::move(it.value());
    if (entry.lone) {
        // After a reply none is due, so the subscription serves the next request; otherwise the reply
        // may still come and is counted late there.
        if (replied)
            entry.lone->token.clear();
        else
            entry.lone->retired = true;
    }
    m_deadlines.erase(entry.deadline);
    if (const auto tokens = m_byContext.find(entry.cancelKey); tokens != m_byContext.end()) {
        tokens->remove(it.key());
        if (tokens->isEmpty())
            m_byContext.erase(tokens);
    }
    m_inFlight.erase(it);
    return entry;
}

// The message is released through the inbox's batch when this returns. m_afterReplies runs only
// when no further message is pending, so a run of replies triggers it once at its end.
void BackendRouter::onReply(natsConnection *, natsSubscription *subscription, natsMsg *raw, void *closure)
{
    auto *inbox = static_cast<Inbox *>(closure);
    const Nats::BatchedRelease message(inbox->messages, raw);
    int waiting = 0;
    const bool more = natsSubscription_GetPending(subscription, &waiting, nullptr) == NATS_OK && waiting > 0;
    inbox->router->handleReply(raw, more);
    if (!more && inbox->router->m_afterReplies)
        inbox->router->m_afterReplies();
}

void BackendRouter::handleReply(natsMsg *raw, bool moreWaiting)
{
    const QByteArray subject(natsMsg_GetSubject(raw));
    // The token is the text after the last dot: "_INBOX.ab.cd.f00d" gives "f00d".
    const QByteArray token = subject.mid(subject.lastIndexOf('.') + 1);
    InFlight entry;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_inFlight.find(token);
        if (it == m_inFlight.end()) {
            // After its deadline, its cancel or its first reply: nobody waits for it any more.
            ++m_counts.late;
            return;
        }
        entry = takeLocked(it, true);
    }
    settle(std::move(entry), raw, natsMsg_IsNoResponders(raw), moreWaiting);
}

// Called without the lock, after the entry has left the tables. The Outcome is one of three cases:
// no responders; a fault found by readReply, reported as BackendFailed with the fault as
// substatus; or the backend's own status, whose vondrel and server fall back to the request's.
// Counts are updated under the lock, and done runs outside it.
void BackendRouter::settle(InFlight entry, natsMsg *raw, bool noResponders, bool moreWaiting)
{
    Outcome outcome;
    outcome.moreWaiting = moreWaiting;
    outcome.vondrel = entry.vondrel;
    outcome.server = entry.server;
    if (noResponders) {
        outcome.noResponders = true;
        const std::lock_guard lock(m_mutex);
        ++m_counts.noResponders;
    } else {
        const Backend::Reply reply = Backend::readReply(raw, GatewayStatus::MaxReplySize);
        if (reply.fault) {
            outcome.status = GatewayStatus::BackendFailed;
            outcome.subStatus = reply.fault;
            outcome.detail = reply.detail;
            outcome.text = GatewayStatus::errorText(outcome.status, outcome.subStatus, outcome.detail);
        } else {
            outcome.status = reply.status;
            outcome.subStatus = reply.subStatus;
            outcome.text = reply.text;
            outcome.vondrel = reply.vondrel.value_or(entry.vondrel);
            outcome.server = reply.server.value_or(entry.server);
            if (reply.status == GatewayStatus::BackendFailed && reply.subStatus == GatewayStatus::BackendServiceError) {
                outcome.detail = reply.detail;
            } else if (reply.status != 0) {
                // The backend's own words are the error's text.
                QString words = reply.text.trimmed();
                // Text longer than MaxErrorTextBytes is cut to 8 bytes fewer, and "..." is added:
                // with a limit of 100, that is 92 bytes plus 3.
                if (words.toUtf8().size() > Wire::MaxErrorTextBytes)
                    words = QString::fromUtf8(words.toUtf8().left(Wire::MaxErrorTextBytes - 8)) + QStringLiteral("...");
                outcome.errorText = words.isEmpty()
                                        ? QStringLiteral("The server class %1 answered status %2, substatus %3 "
                                                         "without a description")
                                              .arg(GatewayStatus::shown(entry.server))
                                              .arg(reply.status)
                                              .arg(reply.subStatus)
                                        : words;
                outcome.detail = GatewayStatus::shown(words, 200);
            }
        }
        const std::lock_guard lock(m_mutex);
        // Faults and service errors are counted as faults. Any other reply is counted as answered,
        // and a nonzero status keeps its text as lastError. No-responders adds nothing to
        // processingNs.
        if (reply.fault
            || (reply.subStatus == GatewayStatus::BackendServiceError
                && reply.status == GatewayStatus::BackendFailed)) {
            ++m_counts.faults;
            m_counts.lastError = GatewayStatus::errorText(outcome.status, outcome.subStatus, outcome.detail);
        } else {
            ++m_counts.answered;
            if (reply.status != 0)
                m_counts.lastError = outcome.errorText;
        }
        m_counts.processingNs += EmbeddedHost::nowNs() - entry.startNs;
    }
    if (entry.done)
        entry.done(outcome);
}

// Holds m_mutex except while waiting and while sending notices. m_nextLookNs tells forward when
// this thread will look next.
void BackendRouter::watchDeadlines()
{
    // With nothing in flight the thread still looks once a second, so that the first request of a
    // stream rarely has to wake it.
    constexpr qint64 IdleLookNs = 1000 * 1000 * 1000;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const qint64 now = EmbeddedHost::nowNs();
        if (m_deadlines.empty()) {
            m_nextLookNs = now + IdleLookNs;
            m_wake.wait_for(lock, std::chrono::nanoseconds(IdleLookNs));
            continue;
        }
        const qint64 first = m_deadlines.begin()->first;
        if (first > now) {
            m_nextLookNs = first;
            m_wake.wait_for(lock, std::chrono::nanoseconds(first - now));
            continue;
        }
        m_nextLookNs = now;
        std::vector<InFlight> expired;
        // At most 1000 entries expire per pass, so the lock is released between batches; 2500 due
        // at once take three passes. A deadline whose token has already left m_inFlight is just
        // removed.
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now && expired.size() < 1000) {
            const auto it = m_inFlight.find(m_deadlines.begin()->second);
            if (it == m_inFlight.end()) {
                m_deadlines.erase(m_deadlines.begin());
                continue;
            }
            // replied is false here, so a lone subscription is retired, because its reply may
            // still arrive.
            expired.push_back(takeLocked(it));
            ++m_counts.gaveUp;
        }
        lock.unlock();
        // The client stopped waiting at the same moment and tells its caller itself (3/19 when waited);
        // the backend may stop working on it.
        for (const InFlight &entry : expired)
            sendCancelNotice(entry);
        lock.lock();
    }
}

int BackendRouter::cancel(const QString &gatewayKey, const QString &client, const QString &context,
                          const QString &requestId)
{
    std::vector<InFlight> cancelled;
    {
        const std::lock_guard lock(m_mutex);
        const QString key = contextKey(gatewayKey, client, context);
        // A copy, because takeLocked changes m_byContext during the loop. An empty requestId
        // cancels every request of the context.
        const QSet<QByteArray> tokens = m_byContext.value(key);
        for (const QByteArray &token : tokens) {
            const auto it = m_inFlight.find(token);
            if (it == m_inFlight.end() || (!requestId.isEmpty() && it->requestId != requestId))
                continue;
            cancelled.push_back(takeLocked(it));
            ++m_counts.cancelled;
        }
    }
    for (const InFlight &entry : cancelled)
        sendCancelNotice(entry);
    return int(cancelled.size());
}

// The notice goes to cancelSubject of the request's subject, with no reply subject and no body,
// always on the main connection. A failure is only logged.
void BackendRouter::sendCancelNotice(const InFlight &entry)
{
    OutgoingMessage out{m_sentMutex, m_sent};
    natsStatus status =
        natsMsg_Create(&out.message, Backend::cancelSubject(entry.subject).constData(), nullptr, nullptr, 0);
    auto set = [&](const char *name, const QString &value) {
        if (status == NATS_OK && !Backend::headerValueBlank(value))
            status = natsMsgHeader_Set(out.message, name, value.toUtf8().constData());
    };
    set(Backend::Header::Version, QString::number(Backend::ProtocolVersion));
    set(Backend::Header::Gateway, entry.gatewayKey.toUpper());
    set(Backend::Header::Server, entry.server);
    set(Backend::Header::Context, entry.context);
    set(Backend::Header::RequestId, entry.requestId);
    if (status == NATS_OK)
        status = natsConnection_PublishMsg(m_connection, out.message);
    if (status != NATS_OK)
        qCDebug(lcRouter) << "cancel notice not sent:" << Nats::errorText(status);
}

// A snapshot taken under the lock, with the current in-flight count filled in.
BackendRouter::Counts BackendRouter::counts() const
{
    const std::lock_guard lock(m_mutex);
    Counts counts = m_counts;
    counts.inFlight = quint64(m_inFlight.size());
    return counts;
}

// One line per fact, joined by CRLF. Routes are sorted by key, and "zeb.share" is shown as "ZEB
// SHARE".
QString BackendRouter::describe(const QString &gatewayKey) const
{
    static const QString CrLf = QStringLiteral("\r\n");
    QString text = QStringLiteral("Server classes: backends on %1 (queue group %2)")
                       .arg(QString::fromUtf8(Backend::classSubject(gatewayKey, QStringLiteral("<class>"))),
                            QString::fromLatin1(Backend::QueueGroup));
    QStringList keys = m_settings.routes.keys();
    keys.sort();
    for (const QString &key : std::as_const(keys)) {
        const QString shown = key.startsWith(u"zeb.") ? QStringLiteral("ZEB ") + key.mid(4).toUpper() : key.toUpper();
        text += CrLf + QStringLiteral("Route: ") + shown + QStringLiteral(" -> ")
                + QString::fromUtf8(m_settings.routes.value(key));
    }
    text += CrLf + QStringLiteral("Server *: ")
            + (m_settings.defaultServer.isEmpty() ? QStringLiteral("answered by the simulation")
                                                  : QStringLiteral("class ") + m_settings.defaultServer);
    text += CrLf + QStringLiteral("Classes without a backend: ")
            + (m_settings.simulate ? QStringLiteral("answered by the simulation") : QStringLiteral("refused"));
    return text;
}
