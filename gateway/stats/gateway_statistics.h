#pragma once

#include "gateway/core/gateway_operation.h"
#include "gateway/stats/latency_stats.h"

#include <QMutex>
#include <QString>

#include <QList>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

// Counts of one operation. Every send is counted once in `sent` and, once settled, once in exactly one
// of replies, timeouts, cancels or failures; until then it is outstanding. `undelivered` are the
// replies that could not be handed to the callback object (no such method, the method threw, a value
// it could not take, the object or its thread was gone); they are part of `failures`. `late` are
// replies that came after their request had been cancelled or had timed out: dropped, never
// delivered, and outside the balance, as their request was settled already.
struct OperationCounts
{
    qint64 sent = 0;
    qint64 replies = 0;
    qint64 timeouts = 0;
    qint64 cancels = 0;
    qint64 failures = 0;
    qint64 outstanding = 0;
    qint64 undelivered = 0;
    qint64 late = 0;

    qint64 settledAndOpen() const { return replies + timeouts + cancels + failures + outstanding; }
    bool balances() const { return sent == settledAndOpen(); }
    OperationCounts &operator+=(const OperationCounts &other);
};

// "Balanced: sent 12 = replied 9 + timed out 1 + cancelled 1 + failed 0 + outstanding 1", or
// "Out of balance by N: ...".
QString balanceText(const OperationCounts &counts);

// The library's process-wide statistics. Thread-safe; snapshots are consistent. Every transport
// reports here through the public methods, so the window shows all of them alike.
class GatewayStatistics final
{
public:
    static GatewayStatistics &instance();

    struct Snapshot
    {
        std::array<OperationCounts, GatewayOperationCount> operations{};
        OperationCounts total;
        LatencyStats::Summary latency;
        std::array<qint64, LatencyStats::BucketCount> histogram{};
        QList<RunSecond> series; // per second, the most recent hour
        QString lastUndelivered;
    };

    using OutstandingRequest = ::OutstandingRequest;

    // Where outstanding requests are kept: a transport lists its own and cancels them by identifier.
    // `cancel` returns how many it cancelled and counts them itself (cancelled()).
    struct RequestSource
    {
        std::function<QList<OutstandingRequest>()> list;
        std::function<int(const QStringList &ids)> cancel;
    };

    void accepted(GatewayOperation operation); // sent, now outstanding
    void refused(GatewayOperation operation);  // sent and failed at once
    void replied(GatewayOperation operation, qint64 latencyNs);
    void timedOut(GatewayOperation operation);
    void cancelled(GatewayOperation operation);
    void undelivered(GatewayOperation operation, const QString &why);
    // A reply that came for a request already cancelled or timed out; it is dropped, not delivered.
    void lateReply(GatewayOperation operation);

    Snapshot snapshot() const;
    // The whole-run latency histogram, for a report's percentile curve.
    LatencyHdr latencyHistogram() const;

    // Sources live as long as the process; each is asked in the order it was added.
    void addRequestSource(RequestSource source);
    QList<OutstandingRequest> outstandingRequests() const;
    int cancelOutstanding(const QStringList &ids);

private:
    GatewayStatistics() = default;

    mutable QMutex m_mutex;
    std::array<OperationCounts, GatewayOperationCount> m_operations{};
    mutable LatencyStats m_latency; // its series closes seconds as they pass, also when read
    QString m_lastUndelivered;
    mutable QMutex m_sourceMutex;
    QList<std::shared_ptr<const RequestSource>> m_sources;
};
