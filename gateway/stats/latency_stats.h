#pragma once

#include <QList>
#include <QString>

#include <array>
#include <vector>

// Round-trip latencies: all-time minimum, maximum and count, median and 95th percentile over the
// most recent samples, and an all-time histogram over fixed buckets. Not thread-safe by itself.
class LatencyStats final
{
public:
    static constexpr int WindowSize = 10000;
    // Upper bounds (exclusive) of the buckets in microseconds; a last bucket takes everything above.
    static constexpr std::array<qint64, 12> BucketBoundsUs = {100,    200,    500,     1000,    2000,    5000,
                                                              10'000, 20'000, 50'000, 100'000, 500'000, 1'000'000};
    static constexpr int BucketCount = int(BucketBoundsUs.size()) + 1;

    struct Summary
    {
        qint64 count = 0;
        qint64 minNs = 0;
        qint64 medianNs = 0; // nearest rank over the recent window
        qint64 p95Ns = 0;    // nearest rank over the recent window
        qint64 maxNs = 0;
    };

    void add(qint64 nanoseconds);
    Summary summary() const;
    std::array<qint64, BucketCount> histogram() const { return m_buckets; }

    static int bucketOf(qint64 nanoseconds);
    // "<100 us", "<1 ms", ">=1 s"
    static QString bucketLabel(int bucket);
    // 0.42 ms, 12.3 ms, 1.20 s
    static QString duration(qint64 nanoseconds);
    // The value at `fraction` (0..1) of the sorted samples by nearest rank; 0 for no samples.
    static qint64 percentile(std::vector<qint64> samples, double fraction);

private:
    std::vector<qint64> m_window; // ring of the recent samples
    size_t m_next = 0;
    qint64 m_count = 0;
    qint64 m_min = 0;
    qint64 m_max = 0;
    std::array<qint64, BucketCount> m_buckets{};
};
