#include "gateway/stats/latency_stats.h"

#include <algorithm>
#include <cmath>

void LatencyStats::add(qint64 nanoseconds)
{
    nanoseconds = std::max<qint64>(nanoseconds, 0);
    if (m_count == 0) {
        m_min = m_max = nanoseconds;
    } else {
        m_min = std::min(m_min, nanoseconds);
        m_max = std::max(m_max, nanoseconds);
    }
    ++m_count;
    if (m_window.size() < size_t(WindowSize)) {
        m_window.push_back(nanoseconds);
    } else {
        m_window[m_next] = nanoseconds;
        m_next = (m_next + 1) % m_window.size();
    }
    ++m_buckets[size_t(bucketOf(nanoseconds))];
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
    result.count = m_count;
    if (m_count == 0)
        return result;
    result.minNs = m_min;
    result.maxNs = m_max;
    result.medianNs = percentile(m_window, 0.5);
    result.p95Ns = percentile(m_window, 0.95);
    return result;
}

int LatencyStats::bucketOf(qint64 nanoseconds)
{
    const qint64 us = nanoseconds / 1000;
    const auto found = std::upper_bound(BucketBoundsUs.begin(), BucketBoundsUs.end(), us);
    return int(found - BucketBoundsUs.begin());
}

QString LatencyStats::bucketLabel(int bucket)
{
    auto text = [](qint64 us) {
        if (us >= 1'000'000)
            return QString::number(us / 1'000'000) + QStringLiteral(" s");
        if (us >= 1000)
            return QString::number(us / 1000) + QStringLiteral(" ms");
        return QString::number(us) + QStringLiteral(" us");
    };
    if (bucket < 0 || bucket >= BucketCount)
        return {};
    if (bucket == BucketCount - 1)
        return QStringLiteral(">=") + text(BucketBoundsUs.back());
    return u'<' + text(BucketBoundsUs[size_t(bucket)]);
}

QString LatencyStats::duration(qint64 nanoseconds)
{
    const double ms = double(nanoseconds) / 1e6;
    if (ms >= 1000)
        return QString::number(ms / 1000, 'f', 2) + QStringLiteral(" s");
    if (ms >= 10)
        return QString::number(ms, 'f', 1) + QStringLiteral(" ms");
    return QString::number(ms, 'f', 3) + QStringLiteral(" ms");
}
