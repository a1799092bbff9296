#include "qdxd/session_store.h"

#include "gateway/wire/wire_message.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessions, "qdxd.sessions")

namespace {
constexpr int MaxStoredKeys = 1000;
}

bool SessionStore::validClient(const QString &client)
{
    if (client.isEmpty() || client.size() > 64)
        return false;
    for (QChar c : client) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QByteArray SessionStore::keyFor(const QString &gatewayKey, const QString &client)
{
    return gatewayKey.toUtf8() + '.' + client.toLatin1();
}

std::unique_ptr<SessionStore> SessionStore::open(natsConnection *connection, int ttlSeconds, QString *error)
{
    std::unique_ptr<SessionStore> store(new SessionStore);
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
    config.MaxValueSize = int32_t(Wire::MaxRecordedBytes + 64 * 1024);
    kvStore *kv = nullptr;
    status = js_CreateKeyValue(&kv, context, &config);
    if (status != NATS_OK) {
        // Made already by another process, perhaps with another age limit: use it as it is.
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

std::optional<SessionStore::Loaded> SessionStore::load(const QString &gatewayKey, const QString &client, QString *error)
{
    if (!validClient(client))
        return std::nullopt;
    kvEntry *raw = nullptr;
    const natsStatus status = kvStore_Get(&raw, m_store.get(), keyFor(gatewayKey, client).constData());
    const Nats::KeyValueEntry entry(raw);
    if (status == NATS_NOT_FOUND)
        return std::nullopt;
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return std::nullopt;
    }
    const Wire::Decoded decoded = Wire::decode(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw));
    if (!decoded.message || decoded.message->type != Wire::Type::Session) {
        qCWarning(lcSessions) << "unreadable session of" << client << "dropped:" << decoded.error;
        return std::nullopt;
    }
    const Wire::Message &record = *decoded.message;
    Loaded loaded;
    loaded.revision = kvEntry_Revision(raw);
    loaded.session.open = true;
    loaded.session.userId = record.userId;
    loaded.session.zebId = record.zebId;
    loaded.session.controlNode = record.controlNode;
    loaded.session.lastTag = record.requestTag;
    loaded.session.lastWasReplay = record.lastWasReplay != 0;
    loaded.session.recordedKeys = record.recordedKeys;
    return loaded;
}

quint64 SessionStore::save(const QString &gatewayKey, const QString &client, const EmbeddedHost::Session &session,
                           QString *error)
{
    if (!validClient(client)) {
        *error = QStringLiteral("the client identity is not valid");
        return 0;
    }
    Wire::Message record;
    record.type = Wire::Type::Session;
    record.userId = session.userId;
    record.zebId = session.zebId;
    record.controlNode = session.controlNode;
    record.requestTag = session.lastTag;
    record.lastWasReplay = session.lastWasReplay ? 1 : 0;
    // The replay keys are bounded so a record always fits the bucket.
    qsizetype bytes = 0;
    for (const QString &key : session.recordedKeys) {
        bytes += key.toUtf8().size() + 1;
        if (record.recordedKeys.size() >= MaxStoredKeys || bytes > Wire::MaxRecordedBytes)
            break;
        record.recordedKeys.append(key);
    }
    const QByteArray value = Wire::encode(record);
    uint64_t revision = 0;
    const natsStatus status = kvStore_Put(&revision, m_store.get(), keyFor(gatewayKey, client).constData(),
                                          value.constData(), int(value.size()));
    if (status != NATS_OK) {
        *error = Nats::errorText(status);
        return 0;
    }
    return revision;
}

void SessionStore::remove(const QString &gatewayKey, const QString &client)
{
    if (!validClient(client))
        return;
    kvStore_Delete(m_store.get(), keyFor(gatewayKey, client).constData());
}
