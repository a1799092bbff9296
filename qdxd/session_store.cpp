#include "qdxd/session_store.h"

#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessions, "qdxd.sessions")

SessionStore::SessionStore(const GatewayKeys &keys, int ttlSeconds)
    : m_keys(keys)
    , m_ttlSeconds(ttlSeconds)
{
}

QByteArray SessionStore::sessionKey(const QString &gatewayKey, const QByteArray &sessionId) const
{
    return gatewayKey.toUtf8() + ".s." + m_keys.sessionName(sessionId);
}

std::unique_ptr<SessionStore> SessionStore::open(natsConnection *connection, const GatewayKeys &keys, int ttlSeconds,
                                                 qint64 maxBytes, QString *error)
{
    std::unique_ptr<SessionStore> store(new SessionStore(keys, ttlSeconds));
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 5000;
    jsCtx *context = nullptr;
    natsStatus status = natsConnection_JetStream(&context, connection, &options);
    store->m_jetStream.reset(context);
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return nullptr;
    }
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = Bucket;
    config.Description = "Sessions of the qdxd gateway service";
    config.History = 1;
    config.TTL = qint64(ttlSeconds) * 1000 * 1000 * 1000;
    config.MaxValueSize = MaxValueBytes;
    config.MaxBytes = maxBytes;
    kvStore *kv = nullptr;
    status = js_CreateKeyValue(&kv, context, &config);
    if (status != NATS_OK) {
        // Made already by another process, perhaps with other limits: use it as it is.
        kv = nullptr;
        status = js_KeyValue(&kv, context, Bucket);
    }
    store->m_store.reset(kv);
    if (status != NATS_OK) {
        *error = QStringLiteral("JetStream key-value bucket %1: %2").arg(QString::fromLatin1(Bucket), Nats::errorText(status));
        return nullptr;
    }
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
        *error = Nats::errorText(status);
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
    uint64_t written = 0;
    const natsStatus status = revision == 0
                                  ? kvStore_Create(&written, m_store.get(), key.constData(), value.constData(), int(value.size()))
                                  : kvStore_Update(&written, m_store.get(), key.constData(), value.constData(),
                                                   int(value.size()), revision);
    if (status != NATS_OK) {
        if (error)
            *error = Nats::errorText(status);
        return false;
    }
    return true;
}

void SessionStore::erase(const QByteArray &key)
{
    kvStore_Delete(m_store.get(), key.constData());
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
        *error = Nats::errorText(status);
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
    uint64_t revision = 0;
    const natsStatus status = kvStore_Put(&revision, m_store.get(), key.constData(), value.constData(), int(value.size()));
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return false;
    }
    return true;
}

void SessionStore::remove(const QString &gatewayKey, const QByteArray &sessionId)
{
    kvStore_Delete(m_store.get(), sessionKey(gatewayKey, sessionId).constData());
}

bool SessionStore::replayed(const QString &gatewayKey, const QByteArray &sessionId, const QString &replayKey)
{
    // Created once: a second creation of the same name fails, which is what a replay is, in whichever
    // process it comes.
    const QByteArray key = gatewayKey.toUtf8() + ".r." + m_keys.replayName(sessionId, replayKey);
    uint64_t revision = 0;
    const natsStatus status = kvStore_Create(&revision, m_store.get(), key.constData(), "1", 1);
    if (status == NATS_OK)
        return false;
    kvEntry *raw = nullptr;
    const natsStatus found = kvStore_Get(&raw, m_store.get(), key.constData());
    const Nats::KeyValueEntry entry(raw);
    if (found != NATS_OK)
        qCWarning(lcSessions) << "a replay key could not be recorded:" << Nats::errorText(status);
    return found == NATS_OK;
}
