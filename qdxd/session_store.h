#pragma once

#include "gateway/host/embedded_host.h"
#include "gateway/transport/nats_handles.h"

#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

class GatewayKeys;

// Sessions in the NATS server's key-value store (a JetStream bucket), so every qdxd process serving
// a gateway sees the session whichever process made it. Key names are keyed hashes (a reader of the
// bucket's subjects learns no token, user or client), and every value carries an authentication tag
// made with the key file's secret: a value that fails it is no session.
//   <gateway>.s.<hash of session id>    the session: user, ZEB ID, control node, last tag, replay flag
//   <gateway>.r.<hash of id and key>     one replay key seen in that session (created once, never rewritten)
//   <gateway>.u.<hash of user name>      failed logons of a user (LogonThrottle)
// A session is written when it starts, when what QueryStatus shows changes, and once a quarter of the
// age limit has passed since its last write (the bucket's age limit ends unused sessions and old
// replay keys). The bucket has a size limit and a value size limit; a write past them fails.
class SessionStore final
{
public:
    static inline const char *Bucket = "qdxd_sessions";
    static constexpr int MaxValueBytes = 4096;

    // How long a call to the store may take: with a cluster that has lost its quorum JetStream does
    // not answer, and a session operation must get a clear refusal, not hang.
    static constexpr int CallTimeoutMs = 2000;

    // Opens the bucket, or makes it with `replicas` copies (0: three where the servers can hold them,
    // otherwise one); null with `error` set when the server has no JetStream or cannot hold them.
    static std::unique_ptr<SessionStore> open(natsConnection *connection, const GatewayKeys &keys, int ttlSeconds,
                                              qint64 maxBytes, int replicas, QString *error);
    int replicas() const { return m_replicas; }
    // True, with `error` set, while the store is known not to answer (a call just timed out).
    bool unreachable(QString *error) const { return writeRefused(error); }
    // A failed call's status in words, naming the likely cause.
    static QString failure(natsStatus status);

    struct Loaded
    {
        EmbeddedHost::Session session;
        bool stale = false; // written long enough ago to be written again, so it does not expire in use
    };
    // nullopt when there is no such session (never was, stopped, expired or forged); `error` set when
    // the store could not be asked.
    std::optional<Loaded> load(const QString &gatewayKey, const QByteArray &sessionId, QString *error);
    bool save(const QString &gatewayKey, const QByteArray &sessionId, const EmbeddedHost::Session &session,
              QString *error);
    // False with `error` set when the store could not be asked.
    bool remove(const QString &gatewayKey, const QByteArray &sessionId, QString *error);

    // Records a replay key of a session; true when it had been recorded before (a replay).
    bool replayed(const QString &gatewayKey, const QByteArray &sessionId, const QString &replayKey);

    // A small authenticated value under a key of its own (logon failures), with its revision for an
    // update that fails when another process wrote in between.
    struct Value
    {
        QByteArray data;
        quint64 revision = 0; // 0: there is none
    };
    std::optional<Value> get(const QByteArray &key, QString *error);
    // Writes `data` if the key still has `revision` (0: does not exist); false when it changed or failed.
    bool put(const QByteArray &key, const QByteArray &data, quint64 revision, QString *error);
    void erase(const QByteArray &key);

    const GatewayKeys &keys() const { return m_keys; }

private:
    explicit SessionStore(const GatewayKeys &keys, int ttlSeconds);
    QByteArray sessionKey(const QString &gatewayKey, const QByteArray &sessionId) const;
    // Writes wait for the cluster's quorum. Once one has gone unanswered, the next within the same
    // span fail at once with the same reason, so a store without quorum does not hold up every
    // request for the time-out in turn.
    bool writeRefused(QString *error) const;
    void writeDone(natsStatus status, QString *error);

    mutable QMutex m_writeMutex;
    qint64 m_writesDownUntilMs = 0;
    QString m_writeFailure;

    const GatewayKeys &m_keys;
    const int m_ttlSeconds;
    Nats::JetStream m_jetStream;
    Nats::KeyValue m_store;
    int m_replicas = 1;
};
