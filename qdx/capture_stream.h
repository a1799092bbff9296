#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Reads a gateway's capture stream (docs/capture.md) with an ordered, ephemeral JetStream consumer,
// from the first record (or --since) to the last one the stream held when reading began (or
// --until). Each record comes as its JSON line with "seq", "part" and "stored" added.
namespace CaptureStream {

// How long a read waits for JetStream to answer while the cluster elects new leaders after a server's loss.
inline constexpr int ElectionPatienceMs = 30000;

struct Query
{
    QString qdxName;               // nats://host:port/GATEWAY or tls://...
    QString filter;                // KIND or KIND:CLASS (as --record takes it); empty: every record
    std::optional<qint64> sinceMs; // epoch milliseconds
    std::optional<qint64> untilMs;
    int idleTimeoutMs = 10000; // a stream that stops delivering for this long ends the read with an error
};

// "2026-12-14T20:00:00Z" (ISO 8601, UTC unless it says otherwise) or a duration before now ("15m",
// "2h", "90s"); nullopt when it is neither.
std::optional<qint64> timeMs(const QString &text);

// The subject filter of a query's gateway and filter; empty with `error` set when the filter is bad.
QByteArray filterSubject(const QString &gatewayKey, const QString &filter, QString *error);

// Calls `each` with every record's line in stream order; `each` returns false to stop. The number of
// records read, or nullopt with `error` set (no stream, no server, a stalled stream).
std::optional<qint64> read(const Query &query, const std::function<bool(const QByteArray &line)> &each, QString *error);

} // namespace CaptureStream
