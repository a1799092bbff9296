#pragma once

#include "gateway/host/embedded_host.h"
#include "gateway/nats/nats_handles.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

class GatewayKeys;

// Sessions in the NATS server's key-value store (a JetStream bucket), so every qdxd process serving
// a gateway sees the session whichever process made it. Key names are keyed hashes (a reader of the
// bucket's subjects learns no token, user or client), and every value carries an authentication tag
// made with the key file's secret: a value that fails it is no session.
//   <gateway>.s.<hash of session id>    the session: when its record expires, the hashes of its
//                                       last replay keys (at most MaxReplayKeys), user, ZEB ID,
//                                       control node, last tag, replay flag
//   <gateway>.x.<hash of session id>    the session was stopped (kept for the age limit)
//   <gateway>.u.<hash of user name>      failed logons of a user (LogonThrottle)
// A session is written when it starts, when what QueryStatus shows changes or a new replay key comes,
// and once a quarter of the age limit has passed since its last write (the bucket's age limit ends
// unused sessions). A record carries its own expiry, so one written back after it is no session,
// and a stopped session's marker outlives every record written before the stop; each write is made
// on the revision read. The bucket has a size limit and a value size limit; a write past them fails.
class SessionStore final
{
public:
    static inline const char *Bucket = "qdxd_sessions";
    static constexpr int MaxValueBytes = 4096;

    // How long a call to the store may take: with a cluster that has lost its quorum JetStream does
    // not answer, and a session operation must get a clear refusal, not hang.
    static constexpr int CallTimeoutMs = 2000;
    // A session's record is first asked for with this shorter wait: a read that went to a copy on a
    // stalled server is given up soon, and asked again (another copy or a new leader answers) or
    // answered from the record this process read or wrote a moment ago.
    static constexpr int QuickReadTimeoutMs = 750;
    // How old that record may be to stand in for the store while the store does not answer (a server
    // stalled or restarting, a leader being elected), and how many such records are kept. A stop made
    // by another process in that span is seen once the store answers again.
    static constexpr qint64 RecentRecordMs = 60000;
    static constexpr int MaxRecentRecords = 10000;

    // Opens the bucket, or makes it with `replicas` copies (0: three where the servers can hold them,
    // otherwise one); null with `error` set when the server has no JetStream or cannot hold them.
    static std::unique_ptr<SessionStore> open(natsConnection *connection, const GatewayKeys &keys, int ttlSeconds,
                                              qint64 maxBytes, int replicas, QString *error);
    int replicas() const { return m_replicas; }
    // True, with `error` set, while the store is known not to answer (a call just timed out).
    bool unreachable(QString *error) const { return writeRefused(error); }
    // A failed call's status in words, naming the likely cause.
    static QString failure(natsStatus status);

    // The replay keys one session's record holds, the newest; an older one is forgotten (a request
    // that repeats it counts as new, not as a replay). Fewer when the session's fields are long: the
    // record stays within MaxValueBytes.
    static constexpr int MaxReplayKeys = 256;

    struct Loaded
    {
        EmbeddedHost::Session session;
        bool stale = false; // written long enough ago to be written again, so it does not expire in use
        quint64 revision = 0;
        QList<QByteArray> replayKeys; // hashes (replayHash), oldest first
    };
    // nullopt when there is no such session (never was, stopped, expired or forged); `error` set when
    // the store could not be asked.
    std::optional<Loaded> load(const QString &gatewayKey, const QByteArray &sessionId, QString *error);
    // A new session's first record.
    bool save(const QString &gatewayKey, const QByteArray &sessionId, const EmbeddedHost::Session &session,
              QString *error);
    // Writes a loaded session again with `session`'s fields and `newReplayKey` (a hash, when not empty)
    // added, on the revision it was read at; when another process wrote in between, reads it again and
    // merges. False with `error` set when not kept (also when the session ended meanwhile).
    bool update(const QString &gatewayKey, const QByteArray &sessionId, Loaded &loaded,
                const EmbeddedHost::Session &session, const QByteArray &newReplayKey, QString *error);
    // Marks the session stopped, then deletes its record. False with `error` set when the store
    // could not be asked.
    bool remove(const QString &gatewayKey, const QByteArray &sessionId, QString *error);

    // What a replay key of a session is kept as.
    QByteArray replayHash(const QByteArray &sessionId, const QString &replayKey) const;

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
    QByteArray stopKey(const QString &gatewayKey, const QByteArray &sessionId) const;
    // The sealed value of a session record expiring `lifetimeMs` from now.
    QByteArray sessionValue(const QByteArray &key, const EmbeddedHost::Session &session,
                            const QList<QByteArray> &replayKeys, QString *error) const;
    // Whether a stop marker is known for the session (its record then is no session); asks the store
    // only for a record revision not yet seen here. nullopt when the store could not be asked.
    std::optional<bool> stopped(const QByteArray &key, const QByteArray &stop, quint64 revision, QString *error);
    void noteStopped(const QByteArray &key);
    void noteRevision(const QByteArray &key, quint64 revision);
    qint64 lifetimeMs() const;
    // Writes wait for the cluster's quorum. Once one has gone unanswered, the next within the same
    // span fail at once with the same reason, so a store without quorum does not hold up every
    // request for the time-out in turn.
    bool writeRefused(QString *error) const;
    void writeDone(natsStatus status, QString *error);
    // A status that says the store did not answer (rather than answering no).
    static bool noAnswer(natsStatus status);

    // The session records this process read or wrote last, to stand in for the store while it does
    // not answer (see RecentRecordMs).
    struct Recent
    {
        Loaded loaded;
        qint64 atMs = 0;
    };
    std::optional<Loaded> recent(const QByteArray &key);
    void remember(const QByteArray &key, const Loaded &loaded);
    void forget(const QByteArray &key);
    // The record read (or read again) from the store, checked; `error` set when it could not be asked.
    std::optional<Loaded> read(const QString &gatewayKey, const QByteArray &sessionId, const QByteArray &key,
                               kvStore *store, QString *error);

    mutable QMutex m_writeMutex;
    qint64 m_writesDownUntilMs = 0;
    QString m_writeFailure;

    // What this process knows of sessions, so that a record needs no second read in steady use and
    // a stop it saw holds even if its marker were deleted: record revisions checked against the
    // stop markers, and the sessions stopped (until their records could have expired). Bounded.
    static constexpr int MaxKnown = 100000;
    QMutex m_knownMutex;
    QHash<QByteArray, quint64> m_checkedRevisions;
    QHash<QByteArray, qint64> m_stoppedUntilMs;
    QHash<QByteArray, Recent> m_recent;

    const GatewayKeys &m_keys;
    const int m_ttlSeconds;
    qint64 m_bucketTtlMs = 0; // the bucket's own age limit, which another process may have set
    Nats::JetStream m_jetStream;
    Nats::KeyValue m_store;
    Nats::JetStream m_quickJetStream; // the same bucket, asked with QuickReadTimeoutMs
    Nats::KeyValue m_quickStore;
    int m_replicas = 1;
};
