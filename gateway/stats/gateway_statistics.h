#pragma once

#include "latency_stats.h"

#include <QMutex>
#include <QString>

#include <array>

// The fourteen send operations, in interface order.
enum class GatewayOperation {
    ZEBSend, ZEBSendWait, ZEBSendPrivate, ZEBSendPrivateWait, ZEBSendShare, ZEBSendShareWait,
    ZEBSendStatus, ZEBSendStatusWait, ZEBSendListdev, ZEBSendListdevWait, SRVSend, SRVSendWait,
    QDXSend, QDXSendWait,
};
inline constexpr int GatewayOperationCount = 14;

QString operationName(GatewayOperation operation);

// Counts of one operation. Every send is counted once in `sent` and, once settled, once in exactly one
// of replies, timeouts, cancels or failures; until then it is outstanding. `undelivered` are the
// replies that could not be handed to the callback object (no such method, the method threw, the
// object was gone); they are part of `failures`.
struct OperationCounts
{
    qint64 sent = 0;
    qint64 replies = 0;
    qint64 timeouts = 0;
    qint64 cancels = 0;
    qint64 failures = 0;
    qint64 outstanding = 0;
    qint64 undelivered = 0;
    qint64 late = 0; // replies that came after their request was cancelled or timed out; dropped

    qint64 settledAndOpen() const { return replies + timeouts + cancels + failures + outstanding; }
    bool balances() const { return sent == settledAndOpen(); }
    OperationCounts &operator+=(const OperationCounts &other);
};

// "Balanced: sent 12 = replied 9 + timed out 1 + cancelled 1 + failed 0 + outstanding 1", or
// "Out of balance by N: ...".
QString balanceText(const OperationCounts &counts);

// The library's process-wide statistics. Thread-safe; snapshots are consistent.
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
        QString lastUndelivered;
    };

    void accepted(GatewayOperation operation);                     // sent, now outstanding
    void refused(GatewayOperation operation);                      // sent and failed at once
    void replied(GatewayOperation operation, qint64 latencyNs);
    void timedOut(GatewayOperation operation);
    void cancelled(GatewayOperation operation);
    void undelivered(GatewayOperation operation, const QString &why);
    void late(GatewayOperation operation); // a reply dropped because its request was settled already

    Snapshot snapshot() const;

private:
    GatewayStatistics() = default;

    mutable QMutex m_mutex;
    std::array<OperationCounts, GatewayOperationCount> m_operations{};
    LatencyStats m_latency;
    QString m_lastUndelivered;
};
