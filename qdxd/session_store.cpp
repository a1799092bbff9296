#include "qdxd/session_store.h"

#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"

#include <cstring>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QThread>

Q_LOGGING_CATEGORY(lcSessions, "qdxd.sessions")

namespace {
// How long qdxd waits for a cluster to take the copies it asks for, while its servers join.
constexpr int ClusterPatienceMs = 10000;

bool lastErrorSays(const char *words)
{
    const char *text = nats_GetLastError(nullptr);
    return text && std::strstr(text, words);
}
} // namespace

SessionStore::SessionStore(const GatewayKeys &keys, int ttlSeconds)
    : m_keys(keys)
    , m_ttlSeconds(ttlSeconds)
{
}

QByteArray SessionStore::sessionKey(const QString &gatewayKey, const QByteArray &sessionId) const
{
    return gatewayKey.toUtf8() + ".s." + m_keys.sessionName(sessionId);
}

QString SessionStore::failure(natsStatus status)
{
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS)
        return QStringLiteral("JetStream did not answer within %1 s (a cluster that lost the majority of its "
                              "servers has no quorum): %2")
            .arg(CallTimeoutMs / 1000)
            .arg(Nats::errorText(status));
    return Nats::errorText(status);
}

std::unique_ptr<SessionStore> SessionStore::open(natsConnection *connection, const GatewayKeys &keys, int ttlSeconds,
                                                 qint64 maxBytes, int replicas, QString *error)
{
    std::unique_ptr<SessionStore> store(new SessionStore(keys, ttlSeconds));
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = CallTimeoutMs;
    jsCtx *context = nullptr;
    natsStatus status = natsConnection_JetStream(&context, connection, &options);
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
        config.TTL = qint64(ttlSeconds) * 1000 * 1000 * 1000;
        config.MaxValueSize = MaxValueBytes;
        config.MaxBytes = maxBytes;
        // Three copies survive the loss of any one server. A single server refuses copies at once; a
        // cluster that is still forming may hold them in a moment, one that stays too small gets one.
        config.Replicas = replicas > 0 ? replicas : 3;
        status = js_CreateKeyValue(&kv, context, &config);
        const QDeadlineTimer patience(ClusterPatienceMs);
        while (status != NATS_OK && config.Replicas > 1 && !lastErrorSays("non-clustered") && !patience.hasExpired()) {
            QThread::msleep(500);
            kv = nullptr;
            status = js_CreateKeyValue(&kv, context, &config);
        }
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
    kvStatus *raw = nullptr;
    if (kvStore_Status(&raw, kv) == NATS_OK) {
        store->m_replicas = int(kvStatus_Replicas(raw));
        kvStatus_Destroy(raw);
    }
    if (replicas > 0 && store->m_replicas != replicas)
        qCWarning(lcSessions) << "the session bucket" << Bucket << "exists with" << store->m_replicas
                              << "copies, not the" << replicas << "asked for; it is used as it is";
    return store;
}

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
    value.data = m_keys.openRecord(key, QByteArray(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw)));
    if (value.data.isEmpty())
        qCWarning(lcSessions) << "a value that fails its authentication was ignored";
    return value;
}

bool SessionStore::put(const QByteArray &key, const QByteArray &data, quint64 revision, QString *error)
{
    const QByteArray value = m_keys.sealRecord(key, data);
    QString ignored;
    if (writeRefused(error ? error : &ignored))
        return false;
    uint64_t written = 0;
    const natsStatus status = revision == 0
                                  ? kvStore_Create(&written, m_store.get(), key.constData(), value.constData(), int(value.size()))
                                  : kvStore_Update(&written, m_store.get(), key.constData(), value.constData(),
                                                   int(value.size()), revision);
    // A conflicting revision is an answer, not a sign of a store that does not answer.
    writeDone(status, error ? error : &ignored);
    return status == NATS_OK;
}

void SessionStore::erase(const QByteArray &key)
{
    QString error;
    if (writeRefused(&error))
        return;
    writeDone(kvStore_Delete(m_store.get(), key.constData()), &error);
}

std::optional<SessionStore::Loaded> SessionStore::load(const QString &gatewayKey, const QByteArray &sessionId,
                                                       QString *error)
{
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    kvEntry *raw = nullptr;
    const natsStatus status = kvStore_Get(&raw, m_store.get(), key.constData());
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
    const Wire::Decoded decoded = Wire::decode(record);
    if (!decoded.message || decoded.message->type != Wire::Type::Session) {
        qCWarning(lcSessions) << "an unreadable session record is no session:" << decoded.error;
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
    const qint64 writtenMs = kvEntry_Created(raw) / 1000000;
    loaded.stale = QDateTime::currentMSecsSinceEpoch() - writtenMs > qint64(m_ttlSeconds) * 1000 / 4;
    return loaded;
}

bool SessionStore::save(const QString &gatewayKey, const QByteArray &sessionId, const EmbeddedHost::Session &session,
                        QString *error)
{
    Wire::Message record;
    record.type = Wire::Type::Session;
    record.userId = session.userId;
    record.zebId = session.zebId;
    record.controlNode = session.controlNode;
    record.requestTag = session.lastTag;
    record.lastWasReplay = session.lastWasReplay ? 1 : 0;
    const QByteArray key = sessionKey(gatewayKey, sessionId);
    const QByteArray value = m_keys.sealRecord(key, Wire::encode(record));
    if (value.size() > MaxValueBytes) {
        *error = QStringLiteral("the session record is larger than %1 bytes").arg(MaxValueBytes);
        return false;
    }
    if (writeRefused(error))
        return false;
    uint64_t revision = 0;
    const natsStatus status = kvStore_Put(&revision, m_store.get(), key.constData(), value.constData(), int(value.size()));
    writeDone(status, error);
    return status == NATS_OK;
}

bool SessionStore::remove(const QString &gatewayKey, const QByteArray &sessionId, QString *error)
{
    if (writeRefused(error))
        return false;
    const natsStatus status = kvStore_Delete(m_store.get(), sessionKey(gatewayKey, sessionId).constData());
    writeDone(status, error);
    return status == NATS_OK;
}

bool SessionStore::writeRefused(QString *error) const
{
    const QMutexLocker lock(&m_writeMutex);
    if (m_writesDownUntilMs == 0 || QDateTime::currentMSecsSinceEpoch() >= m_writesDownUntilMs)
        return false;
    *error = m_writeFailure;
    return true;
}

void SessionStore::writeDone(natsStatus status, QString *error)
{
    const QMutexLocker lock(&m_writeMutex);
    if (status == NATS_OK) {
        m_writesDownUntilMs = 0;
        return;
    }
    *error = failure(status);
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) {
        m_writesDownUntilMs = QDateTime::currentMSecsSinceEpoch() + CallTimeoutMs;
        m_writeFailure = *error;
    }
}

bool SessionStore::replayed(const QString &gatewayKey, const QByteArray &sessionId, const QString &replayKey)
{
    // Created once: a second creation of the same name fails, which is what a replay is, in whichever
    // process it comes.
    const QByteArray key = gatewayKey.toUtf8() + ".r." + m_keys.replayName(sessionId, replayKey);
    QString refused;
    if (writeRefused(&refused)) {
        qCWarning(lcSessions).noquote() << "a replay key could not be recorded:" << refused;
        return false;
    }
    uint64_t revision = 0;
    const natsStatus status = kvStore_Create(&revision, m_store.get(), key.constData(), "1", 1);
    if (status == NATS_OK)
        return false;
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) {
        writeDone(status, &refused);
        qCWarning(lcSessions).noquote() << "a replay key could not be recorded:" << refused;
        return false;
    }
    kvEntry *raw = nullptr;
    const natsStatus found = kvStore_Get(&raw, m_store.get(), key.constData());
    const Nats::KeyValueEntry entry(raw);
    if (found != NATS_OK)
        qCWarning(lcSessions) << "a replay key could not be recorded:" << Nats::errorText(status);
    return found == NATS_OK;
}
