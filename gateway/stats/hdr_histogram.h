#pragma once

#include <QtGlobal>

#include <bit>
#include <vector>

// A high-dynamic-range histogram of whole numbers: log-linear buckets that keep a fixed number of
// significant digits over the whole trackable range, in memory fixed at construction. Each power of
// two above the first gets half a bucket's worth of linear sub-buckets, so a recorded value is never
// reported further from its true value than one part in 10^digits. Recording is a few shifts and an
// increment; two histograms of the same shape merge by adding their counts, so each thread keeps one
// of its own and the run adds them up at the end. Not thread-safe by itself.
class HdrHistogram final
{
public:
    // lowest >= 1, highest >= 2 * lowest, digits 1..5.
    HdrHistogram(qint64 lowest, qint64 highest, int digits);

    // A value below 0 counts as 0, above the highest trackable as the highest: a time-out's hours
    // still count, at the top of the range.
    // Inline: a run records every reply twice, so this stays a few instructions in the caller.
    void record(qint64 value)
    {
        value = value < 0 ? 0 : (value > m_highest ? m_highest : value);
        ++m_counts[size_t(countsIndexFor(value))];
        m_min = m_total == 0 || value < m_min ? value : m_min;
        m_max = value > m_max ? value : m_max;
        ++m_total;
        m_sum += value;
    }
    void recordCount(qint64 value, qint64 count);
    // Adds another histogram of the same shape (lowest, highest, digits); false and nothing added
    // when the shapes differ.
    bool add(const HdrHistogram &other);
    void reset();

    qint64 count() const { return m_total; }
    // The exact smallest and largest values recorded (after clamping); 0 for no values.
    qint64 min() const { return m_total ? m_min : 0; }
    qint64 max() const { return m_total ? m_max : 0; }
    double mean() const;
    // The value at `percentile` (0..100): the highest value equivalent to the one at that rank, never
    // above max(). 0 for no values.
    qint64 valueAtPercentile(double percentile) const;

    qint64 lowest() const { return m_lowest; }
    qint64 highest() const { return m_highest; }
    int digits() const { return m_digits; }
    // Counters held, fixed for the histogram's life.
    qsizetype bucketCounters() const { return qsizetype(m_counts.size()); }

    // The range of values counted as one: [lowestEquivalent, highestEquivalent].
    qint64 lowestEquivalent(qint64 value) const;
    qint64 highestEquivalent(qint64 value) const;

private:
    int bucketIndex(qint64 value) const
    {
        // The power of two at or above the value, less the bits the first bucket covers.
        const int pow2Ceiling = 64 - std::countl_zero(quint64(value | m_subBucketMask));
        return pow2Ceiling - m_unitMagnitude - (m_subBucketHalfCountMagnitude + 1);
    }
    int subBucketIndex(qint64 value, int bucket) const { return int(value >> (bucket + m_unitMagnitude)); }
    int countsIndex(int bucket, int subBucket) const
    {
        return ((bucket + 1) << m_subBucketHalfCountMagnitude) + (subBucket - m_subBucketHalfCount);
    }
    int countsIndexFor(qint64 value) const
    {
        const int bucket = bucketIndex(value);
        return countsIndex(bucket, subBucketIndex(value, bucket));
    }
    qint64 valueFromIndex(int bucket, int subBucket) const { return qint64(subBucket) << (bucket + m_unitMagnitude); }
    qint64 valueAtCountsIndex(int index) const;
    qint64 equivalentRange(qint64 value) const;

    qint64 m_lowest;
    qint64 m_highest;
    int m_digits;
    int m_unitMagnitude = 0;
    int m_subBucketHalfCountMagnitude = 0;
    int m_subBucketCount = 0;
    int m_subBucketHalfCount = 0;
    qint64 m_subBucketMask = 0;
    int m_bucketCount = 0;
    std::vector<qint64> m_counts;
    qint64 m_total = 0;
    qint64 m_min = 0;
    qint64 m_max = 0;
    qint64 m_sum = 0; // of the values recorded; 2.5e9 values of an hour before it could overflow
};

// Latency in the suite's shape: microseconds from 1 µs to one hour, three significant digits
// (about 190 KB). Times are handed in as nanoseconds.
class LatencyHdr final
{
public:
    static constexpr qint64 HighestUs = 3'600'000'000;
    static constexpr int Digits = 3;

    LatencyHdr()
        : m_histogram(1, HighestUs, Digits)
    {
    }

    void recordNs(qint64 ns) { m_histogram.record(ns / 1000); }
    void add(const LatencyHdr &other) { m_histogram.add(other.m_histogram); }
    void reset() { m_histogram.reset(); }
    qint64 count() const { return m_histogram.count(); }
    // In nanoseconds (whole microseconds).
    qint64 minNs() const { return m_histogram.min() * 1000; }
    qint64 maxNs() const { return m_histogram.max() * 1000; }
    qint64 percentileNs(double percentile) const { return m_histogram.valueAtPercentile(percentile) * 1000; }
    double meanNs() const { return m_histogram.mean() * 1000; }
    const HdrHistogram &histogram() const { return m_histogram; }

private:
    HdrHistogram m_histogram;
};
