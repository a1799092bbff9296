#pragma once

#include "gateway/host/embedded_host.h"
#include "gateway/transport/nats_handles.h"

#include <QString>

#include <memory>
#include <optional>

// Sessions in the NATS server's key-value store (a JetStream bucket), one key per gateway and
// client, so every qdxd process serving a gateway sees the session of whichever client it serves.
// The bucket's age limit ends the session of a client that went away; each use writes it again.
class SessionStore final
{
public:
    static inline const char *Bucket = "qdxd_sessions";

    // Opens (or makes) the bucket; null with `error` set when the server has no JetStream.
    static std::unique_ptr<SessionStore> open(natsConnection *connection, int ttlSeconds, QString *error);

    struct Loaded
    {
        EmbeddedHost::Session session;
        quint64 revision = 0;
    };
    // nullopt when the client has no session (never had, stopped or expired); `error` set when the
    // store could not be asked.
    std::optional<Loaded> load(const QString &gatewayKey, const QString &client, QString *error);
    // The new revision, 0 when it could not be written.
    quint64 save(const QString &gatewayKey, const QString &client, const EmbeddedHost::Session &session, QString *error);
    void remove(const QString &gatewayKey, const QString &client);

    static bool validClient(const QString &client);

private:
    SessionStore() = default;
    static QByteArray keyFor(const QString &gatewayKey, const QString &client);

    Nats::JetStream m_jetStream;
    Nats::KeyValue m_store;
};
