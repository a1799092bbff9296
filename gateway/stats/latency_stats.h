#pragma once

#include "gateway/stats/hdr_histogram.h"
#include "gateway/stats/run_series.h"

#include <QList>
#include <QString>

#include <array>
#include <vector>

// Round-trip latencies: minimum, maximum, count and percentiles over every reply since the start
// (a high-dynamic-range histogram, three significant digits, fixed memory), a per-second series of
// the most recent hour, and an all-time histogram over fixed buckets for the window's bars. Not
// thread-safe by itself.
class LatencyStats final
{
public:
    static constexpr qint64 SeriesSeconds = 3600;
    // Upper bounds (exclusive) of the buckets in microseconds; a last bucket takes everything above.
    static constexpr std::array<qint64, 12> BucketBoundsUs = {100,    200,    500,    1000,    2000,    5000,
                                                              10'000, 20'000, 50'000, 100'000, 500'000, 1'000'000};
    static constexpr int BucketCount = int(BucketBoundsUs.size()) + 1;

    struct Summary
    {
        qint64 count = 0;
        qint64 minNs = 0;
        qint64 medianNs = 0; // over every reply
        qint64 p90Ns = 0;
        qint64 p95Ns = 0;
        qint64 p99Ns = 0;
        qint64 p999Ns = 0;
        qint64 maxNs = 0;
    };

    LatencyStats();

    void add(qint64 nanoseconds);
    // A request that ended without a reply (time-out, failure): an error in its second.
    void addError();
    Summary summary() const;
    std::array<qint64, BucketCount> histogram() const { return m_buckets; }
    const LatencyHdr &hdr() const { return m_hdr; }
    // The per-second series up to the second before now.
    QList<RunSecond> series();

    static int bucketOf(qint64 nanoseconds);
    // "<100 us", "<1 ms", ">=1 s"
    static QString bucketLabel(int bucket);
    // 0.42 ms, 12.3 ms, 1.20 s
    static QString duration(qint64 nanoseconds);
    // The value at `fraction` (0..1) of the sorted samples by nearest rank; 0 for no samples.
    static qint64 percentile(std::vector<qint64> samples, double fraction);

private:
    qint64 nowSecond() const;
    void entry(const SecondEntry &entry);

    LatencyHdr m_hdr;
    RunSeriesBuilder m_series{SeriesSeconds};
    std::vector<SecondEntry> m_pending;
    qint64 m_startNs;
    std::array<qint64, BucketCount> m_buckets{};
};
