/*
 * Keeps logon sessions in a JetStream key-value bucket, each record sealed with the gateway keys
 * and packed with its expiry and replay key hashes. A session is stopped by writing a stop marker
 * under a second key before its record is deleted, so a record written back later is still
 * refused. Reads try a quick-timeout handle first and then the normal one. A process-local cache
 * of recent records stands in when the store does not answer, and revisions already checked
 * against their stop marker skip that lookup. After a call gets no answer, writes are refused for
 * CallTimeoutMs so that requests do not each wait in turn.
 */
#include "qdxd/session_store.h"

#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"

#include <algorithm>
#include <cstring>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QThread>

Q_LOGGING_CATEGORY(lcSessions, "qdxd.sessions")

namespace {
// How long qdxd waits for a cluster to take the copies it asks for, while its servers join.
constexpr int ClusterPatienceMs = 10000;

// Searches the NATS library's last error text for a substring, and is false when there is no text.
// open() uses it to tell a non-clustered server's refusal of copies from other failures.
bool lastErrorSays(const char *words)
{
    const char *text = nats_GetLastError(nullptr);
    return text && std::strstr(text, words);
}

// A session record inside its sealed value: "QS2", the expiry (Unix ms, 8 bytes big-endian), the
// count of replay key hashes (2 bytes) and the hashes (8 bytes each), then the Session message.
constexpr char RecordMagic[] = "QS2";
// The length of RecordMagic without its terminating NUL.
constexpr qsizetype MagicBytes = 3;
// unpackRecord reads each stored hash back as this many bytes.
constexpr qsizetype ReplayHashBytes = 8;

// Example: two hashes give 3 magic bytes, 8 expiry bytes, the count 0x00 0x02 and 16 hash bytes,
// so the message starts at byte 29. The count has only two bytes, and sessionValue caps it at
// MaxReplayKeys.
QByteArray packRecord(qint64 expiresMs, const QList<QByteArray> &replayKeys, const QByteArray &message)
{
    QByteArray out(RecordMagic, MagicBytes);
    for (int shift = 56; shift >= 0; shift -= 8)
        out += char((quint64(expiresMs) >> shift) & 0xff);
    out += char((replayKeys.size() >> 8) & 0xff);
    out += char(replayKeys.size() & 0xff);
    for (const QByteArray &hash : replayKeys)
        out += hash;
    return out + message;
}

struct Unpacked
{
    qint64 expiresMs = 0;
    QList<QByteArray> replayKeys;
    QByteArray message;
};
// Returns nullopt when the record is shorter than the 13-byte header, lacks the magic, counts more
// than MaxReplayKeys hashes, or is too short for the hashes it counts. Everything after the hashes
// is taken as the message.
std::optional<Unpacked> unpackRecord(const QByteArray &record)
{
    if (record.size() < MagicBytes + 10 || !record.startsWith(QByteArrayView(RecordMagic, MagicBytes)))
        return std::nullopt;
    Unpacked unpacked;
    quint64 expires = 0;
    for (int i = 0; i < 8; ++i)
        expires = (expires << 8) | uchar(record.at(MagicBytes + i));
    unpacked.expiresMs = qint64(expires);
    const int count = (uchar(record.at(MagicBytes + 8)) << 8) | uchar(record.at(MagicBytes + 9));
    qsizetype at = MagicBytes + 10;
    // count comes from two bytes, so it is at most 65535, and count * 8 stays well within range.
    if (count > SessionStore::MaxReplayKeys || record.size() < at + count * ReplayHashBytes)
        return std::nullopt;
    for (int i = 0; i < count; ++i, at += ReplayHashBytes)
        unpacked.replayKeys.append(record.mid(at, ReplayHashBytes));
    unpacked.message = record.mid(at);
    return unpacked;
}
} // namespace

SessionStore::SessionStore(const GatewayKeys &keys, int ttlSeconds)
    : m_keys(keys)
    , m_ttlSeconds(ttlSeconds)
{
}

// stopKey builds the same name under ".x." instead of ".s.", so a session's record and its stop
// marker differ only in that segment.
QByteArray SessionStore::sessionKey(const QString &gatewayKey, const QByteArray &sessionId) const
{
    return gatewayKey.toUtf8() + ".s." + m_keys.sessionName(sessionId);
}

QByteArray SessionStore::stopKey(const QString &gatewayKey, const QByteArray &sessionId) const
{
    return gatewayKey.toUtf8() + ".x." + m_keys.sessionName(sessionId);
}

// Takes the first 16 characters of the replay name as hex, which decodes to at most
// ReplayHashBytes bytes.
QByteArray SessionStore::replayHash(const QByteArray &sessionId, const QString &replayKey) const
{
    return QByteArray::fromHex(m_keys.replayName(sessionId, replayKey).left(2 * ReplayHashBytes));
}

qint64 SessionStore::lifetimeMs() const
{
    // The shorter of this process's lifetime and the bucket's: a stop marker lives as long as the
    // bucket keeps it, and no record written before it may outlive it.
    const qint64 ours = qint64(m_ttlSeconds) * 1000;
    // Example: 3600 s here and a bucket TTL of 1800000 ms give 1800000. A bucket TTL of 0 leaves
    // 3600000.
    return m_bucketTtlMs > 0 ? std::min(ours, m_bucketTtlMs) : ours;
}

// Marks a key as stopped here until its lifetime ends, and drops its checked revision and its
// cached record so that neither can vouch for it again. When the map is full, expired entries go
// first, and the whole map is cleared if that is not enough.
void SessionStore::noteStopped(const QByteArray &key)
{
    const QMutexLocker lock(&m_knownMutex);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_stoppedUntilMs.size() >= MaxKnown) {
        for (auto it = m_stoppedUntilMs.begin(); it != m_stoppedUntilMs.end();)
            it = it.value() < now ? m_stoppedUntilMs.erase(it) : std::next(it);
        if (m_stoppedUntilMs.size() >= MaxKnown)
            m_stoppedUntilMs.clear(); // the markers in the store still hold
    }
    m_stoppedUntilMs.insert(key, now + lifetimeMs());
    m_checkedRevisions.remove(key);
    m_recent.remove(key);
}

// Remembers that this revision of the key was already checked against its stop marker, so
// stopped() skips the store until the revision changes.
void SessionStore::noteRevision(const QByteArray &key, quint64 revision)
{
    const QMutexLocker lock(&m_knownMutex);
    if (m_checkedRevisions.size() >= MaxKnown)
        m_checkedRevisions.clear(); // each is looked up once more
    m_checkedRevisions.insert(key, revision);
}

// Returns true when the session has a valid stop marker, false when it has none or the marker
// fails authentication, and nullopt with error set when the store call failed. A local stop entry
// answers first. An expired one is erased and the check goes on.
std::optional<bool> SessionStore::stopped(const QByteArray &key, const QByteArray &stop, quint64 revision,
                                          QString *error)
{
    {
        const QMutexLocker lock(&m_knownMutex);
        if (const auto until = m_stoppedUntilMs.constFind(key); until != m_stoppedUntilMs.cend()) {
            if (*until >= QDateTime::currentMSecsSinceEpoch())
                return true;
            m_stoppedUntilMs.erase(until);
        }
        if (m_checkedRevisions.value(key) == revision)
            return false;
    }
    // A revision not seen here: written by another process, or written back by someone else.
    kvEntry *raw = nullptr;
    // The marker is read through the normal-timeout handle, even when the record came through the
    // quick one.
    const natsStatus status = kvStore_Get(&raw, m_store.get(), stop.constData());
    const Nats::KeyValueEntry entry(raw);
    if (status == NATS_NOT_FOUND) {
        noteRevision(key, revision);
        return false;
    }
    if (status != NATS_OK) {
        writeDone(status, error);
        return std::nullopt;
    }
    // A marker that does not open is treated as absent, and its revision is noted so that it is
    // not fetched again for this record revision.
    if (m_keys.openRecord(stop, QByteArray(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw)))
            .isEmpty()) {
        qCWarning(lcSessions) << "a stop marker that fails its authentication was ignored";
        noteRevision(key, revision);
        return false;
    }
    noteStopped(key);
    return true;
}

// Adds the timeout and its likely causes only for the statuses that noAnswer() counts. Other
// statuses give the library's text alone.
QString SessionStore::failure(natsStatus status)
{
    if (noAnswer(status))
        return QStringLiteral("JetStream did not answer within %1 s (its servers are unreachable, stalled or "
                              "restarting, or the cluster has lost its quorum): %2")
            .arg(CallTimeoutMs / 1000)
            .arg(Nats::errorText(status));
    return Nats::errorText(status);
}

// These statuses mean the store gave no answer at all. Not-found and a revision conflict are
// answers, and only the statuses listed here open writeDone's refusal window.
bool SessionStore::noAnswer(natsStatus status)
{
    return status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS || status == NATS_CONNECTION_DISCONNECTED
           || status == NATS_CONNECTION_CLOSED || status == NATS_STALE_CONNECTION;
}

// Returns the cached record if it was read or written within RecentRecordMs. An older entry is
// erased on the way.
std::optional<SessionStore::Loaded> SessionStore::recent(const QByteArray &key)
{
    const QMutexLocker lock(&m_knownMutex);
    const auto found = m_recent.constFind(key);
    if (found == m_recent.cend())
        return std::nullopt;
    if (QDateTime::currentMSecsSinceEpoch() - found->atMs > RecentRecordMs) {
        m_recent.erase(found);
        return std::nullopt;
    }
    return found->loaded;
}

// When the cache is full and the key is new, expired entries are pruned, and nothing is cached if
// it is still full. A key already present is overwritten.
void SessionStore::remember(const QByteArray &key, const Loaded &loaded)
{
    const QMutexLocker lock(&m_knownMutex);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_recent.size() >= MaxRecentRecords && !m_recent.contains(key)) {
        for (auto it = m_recent.begin(); it != m_recent.end();)
            it = now - it->atMs > RecentRecordMs ? m_recent.erase(it) : std::next(it);
        if (m_recent.size() >= MaxRecentRecords)
            return; // the store alone answers for the sessions past the bound
    }
    Recent kept{loaded, now};
    kept.loaded.session.recordedKeys.clear(); // as read from the store: its keys are the hashes
    m_recent.insert(key, kept);
}

void SessionStore::forget(const QByteArray &key)
{
    const QMutexLocker lock(&m_knownMutex);
    m_recent.remove(key);
}

// Opens the bucket through a context with CallTimeoutMs, or creates it with the given limits and
// copies. Then it opens a second context and bucket handle with QuickReadTimeoutMs, and last reads
// the bucket's real copy count and TTL. Any failure sets error and returns null.
std::unique_ptr<SessionStore> SessionStore::open(natsConnection *connection, const GatewayKeys &keys, int ttlSeconds,
                                                 qint64 maxBytes, int replicas, QString *error)
{
    std::unique_ptr<SessionStore> store(new SessionStore(keys, ttlSeconds));
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = CallTimeoutMs;
    jsCtx *context = nullptr;
    natsStatus status = natsConnection_JetStream(&context, connection, &options);
    // The context is held by the store before its status is checked, so an early return leaves it
    // with the store.
    store->m_jetStream.reset(context);
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return nullptr;
    }
    // Made already by another process (perhaps with other limits or copies): used as it is.
    kvStore *kv = nullptr;
    status = js_KeyValue(&kv, context, Bucket);
    if (status != NATS_OK) {
        kv = nullptr;
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = Bucket;
        config.Description = "Sessions of the qdxd gateway service";
        config.History = 1;
        // The C client takes the TTL in nanoseconds: 3600 s becomes 3600000000000.
        config.TTL = qint64(ttlSeconds) * 1000 * 1000 * 1000;
        config.MaxValueSize = MaxValueBytes;
        config.MaxBytes = maxBytes;
        // Three copies survive the loss of any one server. A single server refuses copies at once; a
        // cluster that is still forming may hold them in a moment, one that stays too small gets one.
        config.Replicas = replicas > 0 ? replicas : 3;
        status = js_CreateKeyValue(&kv, context, &config);
        const QDeadlineTimer patience(ClusterPatienceMs);
        // Retries every 500 ms, for up to ClusterPatienceMs, while more than one copy is asked for
        // and the server has not said it is non-clustered.
        while (status != NATS_OK && config.Replicas > 1 && !lastErrorSays("non-clustered") && !patience.hasExpired()) {
            QThread::msleep(500);
            kv = nullptr;
            status = js_CreateKeyValue(&kv, context, &config);
        }
        // Only when no copy count was given, and the default of 3 failed, does the bucket fall
        // back to one copy. An explicit count that fails is final.
        if (status != NATS_OK && replicas == 0) {
            const bool single = lastErrorSays("non-clustered");
            if (!single)
                qCWarning(lcSessions).noquote() << "the cluster cannot hold 3 copies of the session bucket ("
                                                << Nats::errorText(status) << "); it gets one";
            kv = nullptr;
            config.Replicas = 1;
            status = js_CreateKeyValue(&kv, context, &config);
        }
    }
    store->m_store.reset(kv);
    if (status != NATS_OK) {
        *error = QStringLiteral("JetStream key-value bucket %1: %2").arg(QString::fromLatin1(Bucket), failure(status));
        return nullptr;
    }
    // A second context backs m_quickStore, which load() reads first.
    jsOptions quickOptions;
    jsOptions_Init(&quickOptions);
    quickOptions.Wait = QuickReadTimeoutMs;
    jsCtx *quickContext = nullptr;
    kvStore *quickKv = nullptr;
    status = natsConnection_JetStream(&quickContext, connection, &quickOptions);
    store->m_quickJetStream.reset(quickContext);
    if (status == NATS_OK)
        status = js_KeyValue(&quickKv, quickContext, Bucket);
    store->m_quickStore.reset(quickKv);
    if (status != NATS_OK) {
        *error = QStringLiteral("JetStream key-value bucket %1: %2").arg(QString::fromLatin1(Bucket), failure(status));
        return nullptr;
    }
    kvStatus *raw = nullptr;
    // When the status cannot be read, m_replicas and m_bucketTtlMs are left unchanged.
    if (kvStore_Status(&raw, kv) == NATS_OK) {
        store->m_replicas = int(kvStatus_Replicas(raw));
        // Converts nanoseconds to milliseconds.
        store->m_bucketTtlMs = kvStatus_TTL(raw) / 1000000;
        kvStatus_Destroy(raw);
    }
    if (replicas > 0 && store->m_replicas != replicas)
        qCWarning(lcSessions) << "the session bucket" << Bucket << "exists with" << store->m_replicas
                              << "copies, not the" << replicas << "asked for; it is used as it is";
    return store;
}

// A generic sealed read. Not-found gives a default Value, a failed call gives nullopt with error
// set, and a value that fails to open keeps its revision with empty data.
std::optional<SessionStore::Value> SessionStore::get(const QByteArray &key, QString *error)
{
    kvEntry *raw = nullptr;
    const natsStatus status = kvStore_Get(&raw, m_store.get(), key.constData());
    const Nats::KeyValueEntry entry(raw);
    if (status == NATS_NOT_FOUND)
        return Value{};
    if (status != NATS_OK) {
        writeDone(status, error); // a store that does not answer a read will not take a write either
        return std::nullopt;
    }
    Value value;
    value.revision = kvEntry_Revision(raw);
    value.data =
        m_keys.openRecord(key, QByteArray(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw)));
    if (value.data.isEmpty())
        qCWarning(lcSessions) << "a value that fails its authentication was ignored";
    return value;
}

// Revision 0 creates the key and fails if the key exists. Any other revision updates only while
// the stored revision still matches.
bool SessionStore::put(const QByteArray &key, const QByteArray &data, quint64 revision, QString *error)
{
    const QByteArray value = m_keys.sealRecord(key, data);
    QString ignored;
    if (writeRefused(error ? error : &ignored))
        return false;
    uint64_t written = 0;
    const natsStatus status =
        revision == 0
            ? kvStore_Create(&written, m_store.get(), key.constData(), value.constData(), int(value.size()))
            : kvStore_Update(&written, m_store.get(), key.constData(), value.constData(), int(value.size()), revision);
    // A conflicting revision is an answer, not a sign of a store that does not answer.
    writeDone(status, error ? error : &ignored);
    return status == NATS_OK;
}

// Deletes the key unless writes are refused. A failure only feeds the refusal window and is not
// reported.
void SessionStore::erase(const QByteArray &key)
{
    QString error;
    if (writeRefused(&error))
        return;
    writeDone(kvStore_Delete(m_store.get(), key.constData()), &error);
}

// While writes are refused, the cached record answers at once. Otherwise the quick handle is read
// first. If that read fails, the cached record stands in, or else the normal handle is tried. A
// read that succeeds refreshes the cache, and one that finds no session drops it.
std::optional<SessionStore::Loaded> SessionStore::load(const QString &gatewayKey, const QByteArray &sessionId,
                                                       QString *error)
{
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    std::optional<Loaded> known = recent(key);
    QString problem;
    // The store is known not to answer just now: each request in session would wait for it in turn.
    if (known && writeRefused(&problem))
        return known;
    std::optional<Loaded> loaded = read(gatewayKey, sessionId, key, m_quickStore.get(), &problem);
    if (!problem.isEmpty()) {
        if (known) {
            qCInfo(lcSessions).noquote() << "a session record was not read (" << problem
                                         << "); the one read or written here a moment ago stands in";
            return known;
        }
        // Another copy, or a new leader, may answer a second time.
        problem.clear();
        loaded = read(gatewayKey, sessionId, key, m_store.get(), &problem);
    }
    if (!problem.isEmpty()) {
        *error = problem;
        return std::nullopt;
    }
    if (loaded)
        remember(key, *loaded);
    else
        forget(key);
    return loaded;
}

// A nullopt with error empty means there is no session (the record is absent, fails
// authentication, is unreadable, expired or stopped). A nullopt with error set means a store call
// failed, including the stop marker lookup.
std::optional<SessionStore::Loaded> SessionStore::read(const QString &gatewayKey, const QByteArray &sessionId,
                                                       const QByteArray &key, kvStore *store, QString *error)
{
    kvEntry *raw = nullptr;
    const natsStatus status = kvStore_Get(&raw, store, key.constData());
    const Nats::KeyValueEntry entry(raw);
    if (status == NATS_NOT_FOUND)
        return std::nullopt;
    if (status != NATS_OK) {
        writeDone(status, error); // a store that does not answer a read will not take a write either
        return std::nullopt;
    }
    const QByteArray record =
        m_keys.openRecord(key, QByteArray(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw)));
    if (record.isEmpty()) {
        qCWarning(lcSessions) << "a session record that fails its authentication is no session";
        return std::nullopt;
    }
    const std::optional<Unpacked> unpacked = unpackRecord(record);
    const Wire::Decoded decoded = unpacked ? Wire::decode(unpacked->message) : Wire::Decoded{};
    if (!decoded.message || decoded.message->type != Wire::Type::Session) {
        qCWarning(lcSessions) << "an unreadable session record is no session:" << decoded.error;
        return std::nullopt;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (unpacked->expiresMs < now) {
        qCInfo(lcSessions) << "a session record past its expiry (written back?) is no session";
        return std::nullopt;
    }
    // Runs after the expiry check, so an expired record costs no marker lookup.
    const std::optional<bool> stop = stopped(key, stopKey(gatewayKey, sessionId), kvEntry_Revision(raw), error);
    if (!stop)
        return std::nullopt;
    if (*stop) {
        qCInfo(lcSessions) << "a record of a stopped session (written back?) is no session";
        return std::nullopt;
    }
    const Wire::Message &message = *decoded.message;
    Loaded loaded;
    loaded.session.open = true;
    loaded.session.userId = message.userId;
    loaded.session.zebId = message.zebId;
    loaded.session.controlNode = message.controlNode;
    loaded.session.lastTag = message.requestTag;
    loaded.session.lastWasReplay = message.lastWasReplay != 0;
    loaded.revision = kvEntry_Revision(raw);
    loaded.replayKeys = unpacked->replayKeys;
    // The record is stale when less than three quarters of the lifetime remain. Example: a
    // lifetime of 3600000 ms and an expiry 2000000 ms away give 2000000 < 2700000, so the record
    // is stale. update() clears the flag.
    loaded.stale = unpacked->expiresMs - now < lifetimeMs() * 3 / 4;
    return loaded;
}

// Packs the session with a fresh expiry and the newest replay hashes and seals it under the key.
// If the sealed value is too large, the oldest hashes are dropped and the value is sealed once
// more. If it is still too large, the result is empty with error set.
QByteArray SessionStore::sessionValue(const QByteArray &key, const EmbeddedHost::Session &session,
                                      const QList<QByteArray> &replayKeys, QString *error) const
{
    Wire::Message record;
    record.type = Wire::Type::Session;
    record.userId = session.userId;
    record.zebId = session.zebId;
    record.controlNode = session.controlNode;
    record.requestTag = session.lastTag;
    record.lastWasReplay = session.lastWasReplay ? 1 : 0;
    const QByteArray message = Wire::encode(record);
    const qint64 expires = QDateTime::currentMSecsSinceEpoch() + lifetimeMs();
    // The newest keys that fit: the record stays within the bucket's value limit.
    QList<QByteArray> keys = replayKeys.mid(std::max<qsizetype>(0, replayKeys.size() - MaxReplayKeys));
    QByteArray value = m_keys.sealRecord(key, packRecord(expires, keys, message));
    if (value.size() > MaxValueBytes && !keys.isEmpty()) {
        // Example: 20 bytes over gives (20 + 7) / 8 = 3 hashes dropped, which is 24 bytes.
        const qsizetype over = (value.size() - MaxValueBytes + ReplayHashBytes - 1) / ReplayHashBytes;
        keys = keys.mid(std::min(over, keys.size()));
        value = m_keys.sealRecord(key, packRecord(expires, keys, message));
    }
    if (value.size() > MaxValueBytes) {
        *error = QStringLiteral("the session record is larger than %1 bytes").arg(MaxValueBytes);
        return {};
    }
    return value;
}

// Creates the record with no replay keys, so it fails if the key already exists. On success the
// revision is noted as checked and the session is cached, so the next load need not ask the store.
bool SessionStore::save(const QString &gatewayKey, const QByteArray &sessionId, const EmbeddedHost::Session &session,
                        QString *error)
{
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    const QByteArray value = sessionValue(key, session, {}, error);
    if (value.isEmpty() || writeRefused(error))
        return false;
    uint64_t revision = 0;
    const natsStatus status =
        kvStore_Create(&revision, m_store.get(), key.constData(), value.constData(), int(value.size()));
    writeDone(status, error);
    if (status == NATS_OK) {
        noteRevision(key, revision);
        Loaded loaded;
        loaded.session = session;
        loaded.session.open = true;
        loaded.revision = revision;
        remember(key, loaded);
    }
    return status == NATS_OK;
}

// Writes the session back only if it still has loaded.revision. On a conflict it reloads, takes
// the stored revision and replay keys, and tries again, up to 3 attempts. No answer from the store
// or an ended session stops at once. loaded ends at the written revision.
bool SessionStore::update(const QString &gatewayKey, const QByteArray &sessionId, Loaded &loaded,
                          const EmbeddedHost::Session &session, const QByteArray &newReplayKey, QString *error)
{
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The key is added again on each attempt, because a reload replaces replayKeys with the
        // stored ones.
        if (!newReplayKey.isEmpty() && !loaded.replayKeys.contains(newReplayKey))
            loaded.replayKeys.append(newReplayKey);
        const QByteArray value = sessionValue(key, session, loaded.replayKeys, error);
        if (value.isEmpty() || writeRefused(error))
            return false;
        uint64_t revision = 0;
        const natsStatus status = kvStore_Update(&revision, m_store.get(), key.constData(), value.constData(),
                                                 int(value.size()), loaded.revision);
        if (status == NATS_OK) {
            writeDone(status, error);
            loaded.revision = revision;
            loaded.stale = false;
            noteRevision(key, revision);
            Loaded written = loaded;
            written.session = session;
            written.session.open = true;
            remember(key, written);
            return true;
        }
        if (noAnswer(status)) {
            writeDone(status, error);
            return false;
        }
        // Written by another process since it was read (or stopped, or gone): read it again.
        QString problem;
        // The reload goes through load(), so a stopped or expired record ends the retries and the
        // cache is refreshed.
        std::optional<Loaded> again = load(gatewayKey, sessionId, &problem);
        if (!again) {
            *error = problem.isEmpty() ? QStringLiteral("the session ended meanwhile") : problem;
            return false;
        }
        loaded.revision = again->revision;
        loaded.replayKeys = again->replayKeys;
    }
    *error = QStringLiteral("the session record changed under every write");
    return false;
}

bool SessionStore::remove(const QString &gatewayKey, const QByteArray &sessionId, QString *error)
{
    if (writeRefused(error))
        return false;
    // The marker first: should the deletion fail, the record is already no session.
    const QByteArray stop = stopKey(gatewayKey, sessionId);
    const QByteArray marker = m_keys.sealRecord(stop, "stopped");
    uint64_t revision = 0;
    // A put, not a create: a marker already there is overwritten.
    natsStatus status = kvStore_Put(&revision, m_store.get(), stop.constData(), marker.constData(), int(marker.size()));
    writeDone(status, error);
    if (status != NATS_OK)
        return false;
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    // Noted before the delete, so this process refuses the session whatever the delete gives. The
    // result is true once the marker is written, though error may then hold the delete's failure.
    noteStopped(key);
    status = kvStore_Delete(m_store.get(), key.constData());
    writeDone(status, error);
    return true;
}

// While the window set by writeDone is open, returns true with the last no-answer failure in
// error. A value of 0 means no window.
bool SessionStore::writeRefused(QString *error) const
{
    const QMutexLocker lock(&m_writeMutex);
    if (m_writesDownUntilMs == 0 || QDateTime::currentMSecsSinceEpoch() >= m_writesDownUntilMs)
        return false;
    *error = m_writeFailure;
    return true;
}

// Any OK status, a read's included, closes the window. Any failure sets error. Only a no-answer
// failure opens a window, lasting from now until CallTimeoutMs later.
void SessionStore::writeDone(natsStatus status, QString *error)
{
    const QMutexLocker lock(&m_writeMutex);
    if (status == NATS_OK) {
        m_writesDownUntilMs = 0;
        return;
    }
    *error = failure(status);
    if (noAnswer(status)) {
        m_writesDownUntilMs = QDateTime::currentMSecsSinceEpoch() + CallTimeoutMs;
        m_writeFailure = *error;
    }
}
