/*
 * Models the gateway's host for each route. A process-wide registry hands out one shared
 * EmbeddedHost per route key, and each host keeps its session fields, a bounded set of recorded
 * keys and its table of outstanding requests under its own mutex. open admits a PendingRequest
 * within the count and byte limits and gives it an RID identifier that is unique in the process.
 * settle, cancel and cancelIds remove requests again, and the request's settled flag decides which
 * of them acts on a given request. answer copies session state under the lock and passes the query
 * to HostReply outside it.
 */
#include "gateway/host/embedded_host.h"

#include "gateway/core/gateway_status.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace {
// Request identifiers are unique in the process, so a typed identifier never meets another host's.
std::atomic<quint64> lastRequestId{0};

// Caps the recorded keys of one session. When the cap is reached, record clears the whole set
// rather than evicting single keys.
constexpr qsizetype MaxRecordedKeys = 10000;
const QString IdPrefix = QStringLiteral("RID");

// A field passes when it has at most 256 characters and no control or NUL character; an empty
// field passes.
bool acceptableField(const QString &text)
{
    if (text.size() > GatewayStatus::MaxSessionFieldLength)
        return false;
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control || c.isNull())
            return false;
    }
    return true;
}

// "RID00000042" (any letter case, blanks around) -> 42; 0 when it is no identifier of ours.
quint64 parseRequestId(const QString &text)
{
    const QStringView trimmed = QStringView(text).trimmed();
    if (!trimmed.startsWith(IdPrefix, Qt::CaseInsensitive))
        return 0;
    const QStringView digits = trimmed.mid(IdPrefix.size());
    // More than 19 digits is refused, because 19 nines still fit in quint64 and a longer number
    // may not. A result of 0 can mean "none" because open numbers requests from 1.
    if (digits.isEmpty() || digits.size() > 19)
        return 0;
    // Only ASCII digits pass, so signs or inner blanks are refused before toULongLong is called.
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return 0;
    }
    return digits.toULongLong();
}
} // namespace

EmbeddedHost::EmbeddedHost(QString name, Served served)
    : m_name(std::move(name))
    , m_served(served)
{
}

namespace {
// Guards only the registry; each host is locked by its own m_mutex.
QMutex registryMutex;
QHash<QString, std::shared_ptr<EmbeddedHost>> &registry()
{
    static QHash<QString, std::shared_ptr<EmbeddedHost>> hosts;
    return hosts;
}
} // namespace

std::shared_ptr<EmbeddedHost> EmbeddedHost::instance(const GatewayArgs::Route &route)
{
    const QMutexLocker lock(&registryMutex);
    // operator[] inserts an empty pointer for a new key, which the next line fills, all under the
    // lock. A later route with the same key but another name gets the existing host, which keeps
    // its first name.
    std::shared_ptr<EmbeddedHost> &host = registry()[route.key];
    if (!host)
        host = std::make_shared<EmbeddedHost>(route.name);
    return host;
}

QList<std::shared_ptr<EmbeddedHost>> EmbeddedHost::all()
{
    const QMutexLocker lock(&registryMutex);
    return registry().values();
}

qint64 EmbeddedHost::nowNs()
{
    // The clock starts on the first call. startNs and the ages are differences of this clock, so
    // its starting point does not matter.
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.nsecsElapsed();
}

void EmbeddedHost::record(const QString &tag, const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    // The tag is kept, truncated to 256 characters, even outside a session; keys are recorded only
    // while a session is open.
    m_lastTag = tag.left(GatewayStatus::MaxSessionFieldLength);
    if (m_sessionOpen && !key.isEmpty()) {
        // A key already seen in this session marks the last request as a replay; a new key is
        // stored, truncated to 256 characters.
        m_lastWasReplay = m_recordedKeys.contains(key);
        if (!m_lastWasReplay) {
            if (m_recordedKeys.size() >= MaxRecordedKeys)
                m_recordedKeys.clear();
            m_recordedKeys.insert(key.left(GatewayStatus::MaxSessionFieldLength));
        }
    }
}

HostReply::Answer EmbeddedHost::answer(HostReply::Query query) const
{
    {
        // Session fields are copied under the lock, and HostReply::answer runs after the lock is
        // released, so building the reply does not hold the host's mutex.
        const QMutexLocker lock(&m_mutex);
        query.hostName = m_name;
        query.network = m_served == Served::OverNetwork;
        query.inSession = m_sessionOpen;
        query.userId = m_userId;
        query.zebId = m_zebId;
        query.controlNode = m_controlNode;
        query.outstanding = int(m_outstanding.size());
    }
    return HostReply::answer(query);
}

qint16 EmbeddedHost::cacheIndexFor(qint16 wanted)
{
    // A positive wanted index is returned unchanged. Zero or a negative value takes the next host
    // index, counting up and wrapping from 9999 back to 1.
    if (wanted > 0)
        return wanted;
    const QMutexLocker lock(&m_mutex);
    m_cacheIndex = m_cacheIndex >= 9999 ? 1 : qint16(m_cacheIndex + 1);
    return m_cacheIndex;
}

qint16 EmbeddedHost::nextShareGeneration()
{
    const QMutexLocker lock(&m_mutex);
    // Wraps from 32767, the largest qint16, back to 1, so the increment never overflows.
    m_shareGeneration = m_shareGeneration >= 32767 ? 1 : qint16(m_shareGeneration + 1);
    return m_shareGeneration;
}

qint16 EmbeddedHost::open(const std::shared_ptr<PendingRequest> &request)
{
    const QMutexLocker lock(&m_mutex);
    // Refuses when 10000 requests are held or when this request's bytes would push the total past
    // 64 MiB. Nothing changes on refusal, so a refused request gets no id.
    if (m_outstanding.size() >= GatewayStatus::MaxOutstandingRequests
        || m_outstandingBytes + request->bytes > GatewayStatus::MaxOutstandingBytes)
        return GatewayStatus::TooManyOutstanding;
    // shared_from_this needs the host to be owned by a shared_ptr, as instance creates it; the
    // request then keeps its host alive.
    request->host = shared_from_this();
    request->id = ++lastRequestId;
    // Id 42 reads RID00000042. From 100000000 on, the text grows past eight digits, which
    // parseRequestId still reads.
    request->idText = IdPrefix + QString::number(request->id).rightJustified(8, u'0');
    request->startNs = nowNs();
    m_outstanding.insert(request->id, request);
    m_outstandingBytes += request->bytes;
    return GatewayStatus::Ok;
}

bool EmbeddedHost::settle(PendingRequest &request)
{
    // Whichever of settle, cancel or cancelIds sets settled first removes the request; a later
    // settle returns false and changes nothing.
    if (request.settled.exchange(true))
        return false;
    // Dropped outside the lock: the host's last reference may go with it.
    std::shared_ptr<PendingRequest> removed;
    {
        const QMutexLocker lock(&m_mutex);
        // If a cancel already took the request, take finds nothing and the byte total is left
        // unchanged.
        removed = m_outstanding.take(request.id);
        if (removed)
            m_outstandingBytes -= removed->bytes;
    }
    return true;
}

QList<std::shared_ptr<PendingRequest>> EmbeddedHost::cancel(const QString &clientContext, const QString &requestId)
{
    QList<std::shared_ptr<PendingRequest>> cancelled;
    // A blank id cancels all of this client's no-wait requests; a text that parses to 0 cancels
    // nothing.
    const bool all = requestId.trimmed().isEmpty();
    const quint64 id = all ? 0 : parseRequestId(requestId);
    if (!all && id == 0)
        return cancelled;
    const QMutexLocker lock(&m_mutex);
    auto cancellable = [&clientContext](const std::shared_ptr<PendingRequest> &request) {
        // Because of the short-circuit, the settled exchange runs only for this client's no-wait
        // requests, so a skipped request keeps its flag clear.
        return !request->waited && request->clientContext == clientContext && !request->settled.exchange(true);
    };
    if (!all) {
        const auto found = m_outstanding.find(id);
        if (found != m_outstanding.end() && cancellable(*found)) {
            m_outstandingBytes -= (*found)->bytes;
            cancelled.append(*found);
            m_outstanding.erase(found);
        }
        // cancelled() runs on each removed request while this host's mutex is still held.
        for (const auto &request : cancelled)
            request->cancelled();
        return cancelled;
    }
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();) {
        if (cancellable(*it)) {
            m_outstandingBytes -= (*it)->bytes;
            cancelled.append(*it);
            it = m_outstanding.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &request : cancelled)
        request->cancelled();
    return cancelled;
}

QList<std::shared_ptr<PendingRequest>> EmbeddedHost::cancelIds(const QStringList &requestIds)
{
    QList<std::shared_ptr<PendingRequest>> cancelled;
    const QMutexLocker lock(&m_mutex);
    // Unlike cancel, this checks no client context: any listed no-wait request of this host is
    // cancelled. Ids that are unparsable, unknown or repeated are skipped.
    for (const QString &text : requestIds) {
        const quint64 id = parseRequestId(text);
        const auto found = m_outstanding.find(id);
        if (id == 0 || found == m_outstanding.end() || (*found)->waited || (*found)->settled.exchange(true))
            continue;
        m_outstandingBytes -= (*found)->bytes;
        cancelled.append(*found);
        m_outstanding.erase(found);
    }
    for (const auto &request : cancelled)
        request->cancelled();
    return cancelled;
}

QList<OutstandingRequest> EmbeddedHost::outstandingNoWait() const
{
    QList<OutstandingRequest> list;
    // now is read once so that every age in the list uses the same instant; an age of 1500000000
    // ns becomes 1500 ms.
    const qint64 now = nowNs();
    {
        const QMutexLocker lock(&m_mutex);
        list.reserve(m_outstanding.size());
        for (const auto &request : m_outstanding) {
            if (!request->waited)
                list.append(
                    {request->idText, request->operation, m_name, (now - request->startNs) / 1000000, request->id});
        }
    }
    // QHash order is arbitrary, so the list is sorted by sequence, which is the request id, to
    // give send order.
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.sequence < b.sequence; });
    return list;
}

EmbeddedHost::Outcome EmbeddedHost::startSession(const QString &userId, const QString &password, const QString &zebId,
                                                 const QString &controlNode)
{
    // The user ID must contain non-blank characters, but the password is not trimmed, so a
    // password made only of blanks passes.
    if (userId.trimmed().isEmpty())
        return {GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing, QStringLiteral("user ID")};
    if (password.isEmpty())
        return {GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing, QStringLiteral("password")};
    const struct
    {
        const QString &value;
        const char *name;
    } fields[] = {{userId, "user ID"}, {password, "password"}, {zebId, "ZEB ID"}, {controlNode, "control node"}};
    // Fields are checked in order and the first bad one is reported by its name, never by its
    // value.
    for (const auto &field : fields) {
        if (!acceptableField(field.value))
            return {GatewayStatus::SessionFailed, GatewayStatus::SessionFieldInvalid, QString::fromLatin1(field.name)};
    }
    const QMutexLocker lock(&m_mutex);
    // A new logon replaces the session of this name.
    m_sessionOpen = true;
    m_userId = userId.trimmed();
    m_zebId = zebId.trimmed();
    m_controlNode = controlNode.trimmed();
    m_recordedKeys.clear();
    m_lastWasReplay = false;
    return {};
}

// Applies the same rules as startSession to every field except the password, returning the first
// bad field's name, or an empty string when all pass.
QString EmbeddedHost::invalidSessionField(const QString &userId, const QString &zebId, const QString &controlNode)
{
    const std::pair<const QString &, const char *> fields[] = {
        {userId, "user ID"}, {zebId, "ZEB ID"}, {controlNode, "control node"}};
    for (const auto &[value, name] : fields) {
        if (!acceptableField(value))
            return QString::fromLatin1(name);
    }
    return {};
}

EmbeddedHost::Outcome EmbeddedHost::stopSession()
{
    const QMutexLocker lock(&m_mutex);
    // With no session open, the outcome carries the host name, which errorText shows as "gateway
    // NAME".
    if (!m_sessionOpen)
        return {GatewayStatus::SessionFailed, GatewayStatus::NoSessionOpen, m_name};
    m_sessionOpen = false;
    m_userId.clear();
    m_zebId.clear();
    m_controlNode.clear();
    m_recordedKeys.clear();
    m_lastWasReplay = false;
    return {};
}

EmbeddedHost::Status EmbeddedHost::status() const
{
    const QMutexLocker lock(&m_mutex);
    Status result;
    result.inSession = m_sessionOpen;
    result.requestTag = m_lastTag;
    result.userId = m_userId;
    result.zebId = m_zebId;
    result.queueDepth = QString::number(m_outstanding.size());
    // "Off" outside a session; otherwise "Replay" or "Record", according to whether the last
    // recorded key had been seen before.
    result.recordReplay = !m_sessionOpen    ? QStringLiteral("Off")
                          : m_lastWasReplay ? QStringLiteral("Replay")
                                            : QStringLiteral("Record");
    return result;
}

int EmbeddedHost::queueDepth() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_outstanding.size());
}

EmbeddedHost::Session EmbeddedHost::session() const
{
    const QMutexLocker lock(&m_mutex);
    Session result;
    result.open = m_sessionOpen;
    result.userId = m_userId;
    result.zebId = m_zebId;
    result.controlNode = m_controlNode;
    result.lastTag = m_lastTag;
    result.lastWasReplay = m_lastWasReplay;
    // Recorded keys come from the set in its own order, not in the order they were recorded.
    result.recordedKeys = QStringList(m_recordedKeys.cbegin(), m_recordedKeys.cend());
    return result;
}

void EmbeddedHost::restoreSession(const Session &session)
{
    const QMutexLocker lock(&m_mutex);
    m_sessionOpen = session.open;
    m_userId = session.userId;
    m_zebId = session.zebId;
    m_controlNode = session.controlNode;
    m_lastTag = session.lastTag;
    m_lastWasReplay = session.lastWasReplay;
    m_recordedKeys.clear();
    // Restored keys are truncated and capped at 10000, so a saved session cannot overfill the set;
    // keys beyond the cap are dropped.
    for (const QString &key : session.recordedKeys) {
        if (m_recordedKeys.size() >= MaxRecordedKeys)
            break;
        m_recordedKeys.insert(key.left(GatewayStatus::MaxSessionFieldLength));
    }
}
