#pragma once

#include "gateway/host/embedded_host.h"
#include "gateway/transport/nats_handles.h"

#include <QMutex>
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

    // How long a call to the store may take: with a cluster that has lost its quorum JetStream does
    // not answer, and a session operation must get a clear refusal, not hang.
    static constexpr int CallTimeoutMs = 2000;

    // Opens the bucket, or makes it with `replicas` copies (0: three where the servers can hold them,
    // otherwise one); null with `error` set when the server has no JetStream or cannot hold them.
    static std::unique_ptr<SessionStore> open(natsConnection *connection, int ttlSeconds, int replicas, QString *error);
    int replicas() const { return m_replicas; }
    // A failed call's status in words, naming the likely cause.
    static QString failure(natsStatus status);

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
    // False with `error` set when the store could not be asked.
    bool remove(const QString &gatewayKey, const QString &client, QString *error);

    static bool validClient(const QString &client);
    // Writes wait for the cluster's quorum. Once one has gone unanswered, the next within the same
    // span fail at once with the same reason, so a store without quorum does not hold up every
    // request for the time-out in turn. True, with `error` set, while writes are refused so.
    bool writeRefused(QString *error) const;

private:
    SessionStore() = default;
    static QByteArray keyFor(const QString &gatewayKey, const QString &client);
    void writeDone(natsStatus status, QString *error);

    mutable QMutex m_writeMutex;
    qint64 m_writesDownUntilMs = 0;
    QString m_writeFailure;

    Nats::JetStream m_jetStream;
    Nats::KeyValue m_store;
    int m_replicas = 1;
};
