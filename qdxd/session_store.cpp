#include "qdxd/session_store.h"

#include "gateway/wire/wire_message.h"

#include <cstring>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSessions, "qdxd.sessions")

namespace {
constexpr int MaxStoredKeys = 1000;
// How long qdxd waits for a cluster to take the copies it asks for, while its servers join.
constexpr int ClusterPatienceMs = 10000;

bool lastErrorSays(const char *words)
{
    const char *text = nats_GetLastError(nullptr);
    return text && std::strstr(text, words);
}
} // namespace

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

QString SessionStore::failure(natsStatus status)
{
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS)
        return QStringLiteral("JetStream did not answer within %1 s (a cluster that lost the majority of its "
                              "servers has no quorum): %2")
            .arg(CallTimeoutMs / 1000)
            .arg(Nats::errorText(status));
    return Nats::errorText(status);
}

std::unique_ptr<SessionStore> SessionStore::open(natsConnection *connection, int ttlSeconds, int replicas,
                                                 QString *error)
{
    std::unique_ptr<SessionStore> store(new SessionStore);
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
    // Made already by another process (perhaps with another age limit or copies): used as it is.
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
        config.MaxValueSize = int32_t(Wire::MaxRecordedBytes + 64 * 1024);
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
        *error = failure(status);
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
    if (writeRefused(error))
        return 0;
    uint64_t revision = 0;
    const natsStatus status = kvStore_Put(&revision, m_store.get(), keyFor(gatewayKey, client).constData(),
                                          value.constData(), int(value.size()));
    writeDone(status, error);
    return status == NATS_OK ? revision : 0;
}

bool SessionStore::remove(const QString &gatewayKey, const QString &client, QString *error)
{
    if (!validClient(client))
        return true;
    if (writeRefused(error))
        return false;
    const natsStatus status = kvStore_Delete(m_store.get(), keyFor(gatewayKey, client).constData());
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
