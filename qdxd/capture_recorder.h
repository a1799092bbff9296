#pragma once

#include "gateway/nats/nats_handles.h"
#include "qdxd/capture_queue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace Wire {
struct Message;
}

// Records what a gateway carries on a JetStream stream of its own (docs/capture.md): one record for
// each request that ends, with its reply, and a marker for each StartSession and StopSession. The
// service writes a record into a bounded queue and goes on (CaptureQueue); the recorder's thread
// makes it JSON, gathers the records of one subject into a batch (one stream message of JSON lines, sent when
// it holds enough records or bytes or has waited long enough) and publishes the batches
// asynchronously with a bounded window of unacknowledged publishes. When the queue or the window is
// full, or JetStream refuses or does not answer, the records are dropped and counted; a reply never
// waits for a capture. Passwords, session tokens and proofs never reach a
// record; the client identity and context only as a keyed hash; user IDs only when asked for.
class CaptureRecorder final
{
public:
    // What one `--record GATEWAY[:KIND[:CLASS]]` names. Empty kind or class: any.
    struct Spec
    {
        QString gatewayKey;  // case-folded
        QString kind;        // a kind token (kindToken), lower case
        QString serverClass; // a class token (classToken)
    };
    // nullopt with `error` set when `text` is no such spec.
    static std::optional<Spec> parseSpec(const QString &text, QString *error);

    struct Settings
    {
        QList<Spec> specs;
        bool recordUsers = false;
        qint64 maxAgeSeconds = 24 * 3600;
        qint64 maxBytes = qint64(1024) * 1024 * 1024;
        int replicas = 1;
        int window = 256;                              // batches awaiting JetStream's answer ...
        qint64 windowBytes = qint64(64) * 1024 * 1024; // ... and their bytes
        int batchRecords = 256;                        // a batch is sent with this many records,
        qint64 batchBytes = 256 * 1024;                // or this many bytes (at most the server's max_payload),
        int batchMs = 50;                              // or when its first record has waited this long
        int openBatches = 32;                          // subjects with a batch being gathered at once
        int queue = 20000;                             // records waiting for the recorder's thread ...
        qint64 queueBytes = qint64(64) * 1024 * 1024;  // ... and their bytes
        int ackWaitMs = 5000;                          // a publish not answered by then counts as failed
    };

    // The largest reply or request text recorded; a longer one is cut there and flagged.
    static constexpr qsizetype MaxRecordedText = 1024 * 1024;

    struct Counts
    {
        quint64 recorded = 0; // stored, as JetStream confirmed
        quint64 dropped = 0;  // never published: queue or window full, or no stream yet
        quint64 failed = 0;   // published, but JetStream refused it or did not answer in time
        bool streamReady = false;
    };

    // The subject words of a kind (HostReply::Kind as on the wire) and of a server class.
    static QString kindToken(qint64 kind);
    static QString classToken(const QString &serverClass);
    static QString streamName(const QString &gatewayKey);
    static QByteArray subject(const QString &gatewayKey, const QString &kind, const QString &serverClass);

    // Takes the connection it publishes on; makes or opens the streams on its own thread (again every
    // few seconds while JetStream is not there), so starting never waits for JetStream.
    CaptureRecorder(Nats::Connection connection, Settings settings);
    ~CaptureRecorder();
    CaptureRecorder(const CaptureRecorder &) = delete;
    CaptureRecorder &operator=(const CaptureRecorder &) = delete;

    // A request as it is admitted; null when it is not recorded (gateway or filter).
    struct Pending;
    std::shared_ptr<Pending> begin(const QString &gatewayKey, const Wire::Message &request, bool inSession,
                                   const QString &userId) const;
    // Who answers it: "simulation", "backend:<class>" or "gateway" (refused before either).
    static void answeredBy(Pending &pending, const QString &who);
    // The request ended with this reply (or with none: a `!noreply` request). Records once.
    void finish(const std::shared_ptr<Pending> &pending, const Wire::Message *reply);
    // A StartSession or StopSession came: a marker without the message's fields.
    void marker(const QString &gatewayKey, bool start, bool inSession);

    Counts counts() const;

private:
    struct RecordView;
    // Records of one subject gathered into one stream message: each a JSON object and a line break.
    struct Batch
    {
        QByteArray subject;
        QByteArray data;
        int records = 0;
        qint64 dueNs = 0; // sent by then at the latest
    };
    static qint64 maxBatchBytes(const Settings &settings, natsConnection *connection);
    static CaptureQueue::Limits queueLimits(const Settings &settings, qint64 maxBatchBytes);
    void encode(const RecordView &record, QByteArray &out) const;
    void run();
    void gather(const RecordView &record, qint64 newDueNs);
    void send(Batch &batch);
    void keepBuffer(Batch &batch);
    bool ensureStreams();
    static void onAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure);
    QString contextHash(QStringView client, QStringView context) const;
    // The context hash of a request, from the latest few (a client sends many requests from one
    // context); the recorder's thread only.
    const QString &hashedContext(QStringView client, QStringView context) const;
    bool wanted(const QString &gatewayKey, const QString &kind, const QString &serverClass) const;

    Settings m_settings;
    Nats::Connection m_connection;
    Nats::JetStream m_jetStream;
    QHash<QString, QString> m_streamProblems; // by gateway, the last said; the recorder's thread only
    QByteArray m_hashKey; // random, per process: the context hashes link requests without naming clients
    struct HashedContext
    {
        QString client, context, hash;
    };
    mutable std::array<HashedContext, 64> m_hashedContexts; // the recorder's thread only

    const qint64 m_maxBatchBytes; // before the queue, whose wake-up it sets
    CaptureQueue m_queue;

    std::vector<Batch> m_batches; // the recorder's thread only
    QByteArray m_lastSubject;     // the latest record's subject, and its gateway, kind and class
    std::array<QString, 3> m_lastSubjectOf;
    QByteArray m_spareBuffer; // the buffer of a batch sent, for the next one

    std::atomic<int> m_inFlight{0};
    std::atomic<qint64> m_inFlightBytes{0};
    std::atomic<quint64> m_recorded{0};
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_failed{0};
    std::atomic<bool> m_streamReady{false};
    std::thread m_thread;
};
