/*
 * Implements the log-linear histogram: the constructor derives the bucket layout once, recording
 * maps a value to a counter with shifts, and percentiles walk the counters in value order. For the
 * latency shape (lowest 1, digits 3) the layout is 2048 sub-buckets of width 1 in the first bucket
 * and 22 buckets in all, which gives 23 × 1024 = 23,552 counters.
 */
#include "gateway/stats/hdr_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

HdrHistogram::HdrHistogram(qint64 lowest, qint64 highest, int digits)
    : m_lowest(std::max<qint64>(1, lowest))
    , m_highest(std::max(highest, 2 * std::max<qint64>(1, lowest)))
    , m_digits(std::clamp(digits, 1, 5))
{
    // The largest value that still needs single-unit resolution to keep the digits, rounded up to a
    // power of two: that many sub-buckets in a bucket, the upper half of them in each bucket above the
    // first.
    const qint64 largestSingleUnit = 2 * qint64(std::pow(10.0, m_digits));
    // For 3 digits, largestSingleUnit is 2000, and log2 of 2000 is 10.97, which rounds up to 11.
    // That gives 2048 sub-buckets, a half count of 1024 and, with lowest 1, a unit magnitude of 0.
    const int subBucketCountMagnitude = int(std::ceil(std::log2(double(largestSingleUnit))));
    m_subBucketHalfCountMagnitude = std::max(subBucketCountMagnitude, 1) - 1;
    m_unitMagnitude = int(std::floor(std::log2(double(m_lowest))));
    m_subBucketCount = 1 << (m_subBucketHalfCountMagnitude + 1);
    m_subBucketHalfCount = m_subBucketCount / 2;
    m_subBucketMask = qint64(m_subBucketCount - 1) << m_unitMagnitude;

    qint64 smallestUntrackable = qint64(m_subBucketCount) << m_unitMagnitude;
    int buckets = 1;
    while (smallestUntrackable <= m_highest) {
        // Stops doubling before the shift could overflow qint64, and counts one more bucket so
        // that values up to the highest still fit.
        if (smallestUntrackable > std::numeric_limits<qint64>::max() / 2) {
            ++buckets;
            break;
        }
        smallestUntrackable <<= 1;
        ++buckets;
    }
    m_bucketCount = buckets;
    // The first bucket uses both halves of its sub-buckets and every later bucket uses only its
    // upper half, hence one extra half.
    m_counts.assign(size_t(m_bucketCount + 1) * size_t(m_subBucketHalfCount), 0);
}

qint64 HdrHistogram::valueAtCountsIndex(int index) const
{
    // This is the inverse of countsIndex. Index 2100 gives bucket 1 and sub-bucket 52 + 1024 =
    // 1076, so the value is 1076 << 1 = 2152. Index 500 gives bucket -1, which is folded into
    // bucket 0 as value 500.
    int bucket = (index >> m_subBucketHalfCountMagnitude) - 1;
    int subBucket = (index & (m_subBucketHalfCount - 1)) + m_subBucketHalfCount;
    if (bucket < 0) {
        subBucket -= m_subBucketHalfCount;
        bucket = 0;
    }
    return valueFromIndex(bucket, subBucket);
}

qint64 HdrHistogram::equivalentRange(qint64 value) const
{
    const int bucket = bucketIndex(value);
    const int subBucket = subBucketIndex(value, bucket);
    const int adjusted = subBucket >= m_subBucketCount ? bucket + 1 : bucket;
    // Each bucket doubles the width of its sub-buckets: 2152 lies in bucket 1, so its range is 2
    // and it stands for 2152 to 2153.
    return qint64(1) << (m_unitMagnitude + adjusted);
}

qint64 HdrHistogram::lowestEquivalent(qint64 value) const
{
    const int bucket = bucketIndex(value);
    return valueFromIndex(bucket, subBucketIndex(value, bucket));
}

qint64 HdrHistogram::highestEquivalent(qint64 value) const
{
    return lowestEquivalent(value) + equivalentRange(value) - 1;
}

void HdrHistogram::recordCount(qint64 value, qint64 count)
{
    // Zero or negative counts are ignored, so they cannot lower the total.
    if (count <= 0)
        return;
    value = std::clamp<qint64>(value, 0, m_highest);
    m_counts[size_t(countsIndexFor(value))] += count;
    // The first value sets both min and max, because their stored 0 is no real value.
    if (m_total == 0) {
        m_min = m_max = value;
    } else {
        m_min = std::min(m_min, value);
        m_max = std::max(m_max, value);
    }
    m_total += count;
    m_sum += value * count;
}

bool HdrHistogram::add(const HdrHistogram &other)
{
    if (other.m_lowest != m_lowest || other.m_highest != m_highest || other.m_digits != m_digits)
        return false;
    // An empty histogram of the same shape adds nothing and leaves min and max as they were.
    if (other.m_total == 0)
        return true;
    for (size_t i = 0; i < m_counts.size(); ++i)
        m_counts[i] += other.m_counts[i];
    if (m_total == 0) {
        m_min = other.m_min;
        m_max = other.m_max;
    } else {
        m_min = std::min(m_min, other.m_min);
        m_max = std::max(m_max, other.m_max);
    }
    m_total += other.m_total;
    m_sum += other.m_sum;
    return true;
}

void HdrHistogram::reset()
{
    if (m_total == 0)
        return;
    std::fill(m_counts.begin(), m_counts.end(), 0);
    m_total = 0;
    m_min = m_max = 0;
    m_sum = 0;
}

double HdrHistogram::mean() const
{
    return m_total ? double(m_sum) / double(m_total) : 0;
}

qint64 HdrHistogram::valueAtPercentile(double percentile) const
{
    if (m_total == 0)
        return 0;
    percentile = std::clamp(percentile, 0.0, 100.0);
    // The rank of the value, nearest rank, at least the first.
    const qint64 rank = std::clamp<qint64>(qint64(std::ceil(percentile / 100.0 * double(m_total) - 1e-9)), 1, m_total);
    qint64 seen = 0;
    for (size_t i = 0; i < m_counts.size(); ++i) {
        seen += m_counts[i];
        if (seen >= rank) {
            const qint64 value = valueAtCountsIndex(int(i));
            // The bucket stands for all its values; never report above what was really recorded
            // nor below the smallest.
            return std::clamp(highestEquivalent(value), m_min, m_max);
        }
    }
    return m_max;
}
