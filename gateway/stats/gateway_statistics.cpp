/*
 * Counts every gateway request from send to settlement, records its round-trip latency, and
 * reaches the transports that hold open requests. A request is counted as sent by accepted() or
 * refused(). An accepted one stays outstanding until exactly one of replied(), timedOut(),
 * cancelled() or undelivered() moves it to its outcome, which keeps sent equal to settled plus
 * open. The counters and latency share m_mutex, so snapshot() copies them all at one moment.
 * Request sources have their own mutex and are called outside it.
 */
#include "gateway/stats/gateway_statistics.h"

#include <QMutexLocker>

OperationCounts &OperationCounts::operator+=(const OperationCounts &other)
{
    sent += other.sent;
    replies += other.replies;
    timeouts += other.timeouts;
    cancels += other.cancels;
    failures += other.failures;
    outstanding += other.outstanding;
    undelivered += other.undelivered;
    late += other.late;
    return *this;
}

QString balanceText(const OperationCounts &counts)
{
    const QString sum =
        QStringLiteral("sent %1 = replied %2 + timed out %3 + cancelled %4 + failed %5 + outstanding %6")
            .arg(counts.sent)
            .arg(counts.replies)
            .arg(counts.timeouts)
            .arg(counts.cancels)
            .arg(counts.failures)
            .arg(counts.outstanding);
    if (counts.balances())
        return QStringLiteral("Balanced: ") + sum;
    // The difference is signed: sent 12 against 11 settled or open gives "Out of balance by 1:
    // ...", and a negative number means more were settled than sent.
    return QStringLiteral("Out of balance by %1: ").arg(counts.sent - counts.settledAndOpen()) + sum;
}

GatewayStatistics &GatewayStatistics::instance()
{
    // Never destroyed: replies abandoned while the process shuts down still report here.
    static GatewayStatistics *const statistics = new GatewayStatistics;
    return *statistics;
}

void GatewayStatistics::accepted(GatewayOperation operation)
{
    const QMutexLocker lock(&m_mutex);
    // The operation converts to an index into the array, so it must be below
    // GatewayOperationCount.
    OperationCounts &counts = m_operations[size_t(operation)];
    ++counts.sent;
    ++counts.outstanding;
}

void GatewayStatistics::refused(GatewayOperation operation)
{
    const QMutexLocker lock(&m_mutex);
    OperationCounts &counts = m_operations[size_t(operation)];
    ++counts.sent;
    // A refused send is settled at once, so it never enters outstanding and needs no later
    // settlement call.
    ++counts.failures;
    m_latency.addError();
}

void GatewayStatistics::replied(GatewayOperation operation, qint64 latencyNs)
{
    const QMutexLocker lock(&m_mutex);
    OperationCounts &counts = m_operations[size_t(operation)];
    // This must follow an accepted() for the same operation, or outstanding goes negative while
    // the balance still holds.
    --counts.outstanding;
    ++counts.replies;
    m_latency.add(latencyNs);
}

void GatewayStatistics::timedOut(GatewayOperation operation)
{
    const QMutexLocker lock(&m_mutex);
    OperationCounts &counts = m_operations[size_t(operation)];
    --counts.outstanding;
    ++counts.timeouts;
    m_latency.addError();
}

void GatewayStatistics::cancelled(GatewayOperation operation)
{
    const QMutexLocker lock(&m_mutex);
    OperationCounts &counts = m_operations[size_t(operation)];
    --counts.outstanding;
    // A cancellation records no latency error, unlike a time-out or a failed delivery.
    ++counts.cancels;
}

void GatewayStatistics::undelivered(GatewayOperation operation, const QString &why)
{
    const QMutexLocker lock(&m_mutex);
    OperationCounts &counts = m_operations[size_t(operation)];
    --counts.outstanding;
    ++counts.failures;
    // An undelivered reply is counted in failures too, and only the reason for the most recent one
    // is kept.
    ++counts.undelivered;
    m_lastUndelivered = why;
    m_latency.addError();
}

void GatewayStatistics::lateReply(GatewayOperation operation)
{
    const QMutexLocker lock(&m_mutex);
    // The request was settled already, so outstanding and the balance stay untouched.
    ++m_operations[size_t(operation)].late;
}

void GatewayStatistics::addRequestSource(RequestSource source)
{
    const QMutexLocker lock(&m_sourceMutex);
    m_sources.append(std::make_shared<const RequestSource>(std::move(source)));
}

QList<GatewayStatistics::OutstandingRequest> GatewayStatistics::outstandingRequests() const
{
    QList<std::shared_ptr<const RequestSource>> sources;
    {
        const QMutexLocker lock(&m_sourceMutex);
        // Copying the list and releasing the lock lets the callbacks run without m_sourceMutex
        // held. A cancel can then report through cancelled(), and other threads can add sources
        // meanwhile.
        sources = m_sources;
    }
    QList<OutstandingRequest> all;
    for (const auto &source : sources) {
        // A source may leave either function empty; it is skipped.
        if (source->list)
            all += source->list();
    }
    return all;
}

int GatewayStatistics::cancelOutstanding(const QStringList &ids)
{
    QList<std::shared_ptr<const RequestSource>> sources;
    {
        const QMutexLocker lock(&m_sourceMutex);
        sources = m_sources;
    }
    int cancelled = 0;
    for (const auto &source : sources) {
        if (source->cancel)
            cancelled += source->cancel(ids);
    }
    return cancelled;
}

GatewayStatistics::Snapshot GatewayStatistics::snapshot() const
{
    Snapshot result;
    const QMutexLocker lock(&m_mutex);
    result.operations = m_operations;
    // The total is summed from the per-operation counts under the same lock, so it always matches
    // them.
    for (const OperationCounts &counts : m_operations)
        result.total += counts;
    result.latency = m_latency.summary();
    result.histogram = m_latency.histogram();
    // Reading the series closes the seconds that have passed, so it changes m_latency and must
    // happen under m_mutex.
    result.series = m_latency.series();
    result.lastUndelivered = m_lastUndelivered;
    return result;
}

LatencyHdr GatewayStatistics::latencyHistogram() const
{
    const QMutexLocker lock(&m_mutex);
    return m_latency.hdr();
}
