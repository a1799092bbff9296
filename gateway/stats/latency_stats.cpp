/*
 * Keeps latencies in three forms: an all-time HDR histogram for percentiles, fixed bars counted by
 * microsecond bounds, and a per-second series of the most recent hour. Entries are buffered in
 * m_pending and handed to the series in batches, each holding one second and at most 64 entries.
 * Each hand-over also closes the earlier seconds. Seconds are counted on the steady clock from
 * construction.
 */
#include "gateway/stats/latency_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

LatencyStats::LatencyStats()
    : m_startNs(steadyNs())
{
    m_pending.reserve(64);
}

qint64 LatencyStats::nowSecond() const
{
    // Integer division: 2.7 s after construction is second 2.
    return (steadyNs() - m_startNs) / 1'000'000'000;
}

void LatencyStats::entry(const SecondEntry &entry)
{
    // A new second or a full batch flushes the buffer. Closing only before the incoming entry's
    // second keeps that second open, so a batch cut at 64 entries still joins its percentiles.
    if (!m_pending.empty() && (m_pending.front().second != entry.second || m_pending.size() >= 64)) {
        m_series.add(m_pending);
        m_pending.clear();
        m_series.closeBefore(entry.second);
    }
    m_pending.push_back(entry);
}

void LatencyStats::add(qint64 nanoseconds)
{
    // Negative times count as 0 in all three forms.
    nanoseconds = std::max<qint64>(nanoseconds, 0);
    m_hdr.recordNs(nanoseconds);
    ++m_buckets[size_t(bucketOf(nanoseconds))];
    // An interactive send is not scheduled: its response time is its service time.
    entry({nowSecond(), nanoseconds, nanoseconds, false, false});
}

void LatencyStats::addError()
{
    // A response of -1 marks the entry as having no reply. It counts as an error in its second but
    // adds nothing to the histogram or the bars.
    entry({nowSecond(), -1, -1, true, false});
}

QList<RunSecond> LatencyStats::series()
{
    m_series.add(m_pending);
    m_pending.clear();
    // Closing up to the current second makes the series end at the second before now, without the
    // one still filling.
    m_series.closeBefore(nowSecond());
    return m_series.closed();
}

qint64 LatencyStats::percentile(std::vector<qint64> samples, double fraction)
{
    if (samples.empty())
        return 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Nearest rank: the smallest sample with at least `fraction` of all samples at or below it.
    const auto rank = std::max<size_t>(1, size_t(std::ceil(fraction * double(samples.size()))));
    const auto nth = samples.begin() + std::ptrdiff_t(rank - 1);
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

LatencyStats::Summary LatencyStats::summary() const
{
    Summary result;
    result.count = m_hdr.count();
    // With no replies the summary stays all zeros rather than asking an empty histogram.
    if (result.count == 0)
        return result;
    result.minNs = m_hdr.minNs();
    result.maxNs = m_hdr.maxNs();
    result.medianNs = m_hdr.percentileNs(50);
    result.p90Ns = m_hdr.percentileNs(90);
    result.p95Ns = m_hdr.percentileNs(95);
    result.p99Ns = m_hdr.percentileNs(99);
    result.p999Ns = m_hdr.percentileNs(99.9);
    return result;
}

int LatencyStats::bucketOf(qint64 nanoseconds)
{
    const qint64 us = nanoseconds / 1000;
    // The bounds are exclusive upper limits. 150 µs and exactly 100 µs both land in bucket 1,
    // "<200 us", and anything from 1,000,000 µs up lands in bucket 12.
    const auto found = std::upper_bound(BucketBoundsUs.begin(), BucketBoundsUs.end(), us);
    return int(found - BucketBoundsUs.begin());
}

QString LatencyStats::bucketLabel(int bucket)
{
    auto text = [](qint64 us) {
        // Integer division truncates, so 500,000 µs reads "500 ms".
        if (us >= 1'000'000)
            return QString::number(us / 1'000'000) + QStringLiteral(" s");
        if (us >= 1000)
            return QString::number(us / 1000) + QStringLiteral(" ms");
        return QString::number(us) + QStringLiteral(" us");
    };
    if (bucket < 0 || bucket >= BucketCount)
        return {};
    // Only the last bucket has no upper bound, so it is labelled by its lower one: ">=1 s".
    if (bucket == BucketCount - 1)
        return QStringLiteral(">=") + text(BucketBoundsUs.back());
    return u'<' + text(BucketBoundsUs[size_t(bucket)]);
}

QString LatencyStats::duration(qint64 nanoseconds)
{
    // 420,000 ns gives "0.420 ms", 12.3 ms gives "12.3 ms" and 1.2 s gives "1.20 s".
    const double ms = double(nanoseconds) / 1e6;
    if (ms >= 1000)
        return QString::number(ms / 1000, 'f', 2) + QStringLiteral(" s");
    if (ms >= 10)
        return QString::number(ms, 'f', 1) + QStringLiteral(" ms");
    return QString::number(ms, 'f', 3) + QStringLiteral(" ms");
}
