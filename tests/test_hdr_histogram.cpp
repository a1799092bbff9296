// The stats layer's high-dynamic-range histogram: values over its whole range read back within
// three significant digits, percentiles by rank, merging per-thread histograms, the fixed memory;
// the per-second series builder; and the library's latency statistics over every reply.
#include "gateway/stats/hdr_histogram.h"
#include "gateway/stats/latency_stats.h"
#include "gateway/stats/run_series.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

class TestHdrHistogram final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valuesReadBackWithinTheErrorBound_data();
    void valuesReadBackWithinTheErrorBound();
    void percentilesOfAKnownSpread();
    void mergeEqualsOneHistogram();
    void mergeRefusesAnotherShape();
    void outOfRangeValuesClampAndMemoryIsFixed();
    void seriesClosesSecondsAndCountsLateEntries();
    void latencyStatsCoverEveryReply();
};

void TestHdrHistogram::valuesReadBackWithinTheErrorBound_data()
{
    QTest::addColumn<qint64>("lowest");
    QTest::addColumn<qint64>("highest");
    QTest::addColumn<int>("digits");
    QTest::newRow("latency: 1 us .. 1 h, 3 digits") << qint64(1) << LatencyHdr::HighestUs << 3;
    QTest::newRow("2 digits") << qint64(1) << LatencyHdr::HighestUs << 2;
    QTest::newRow("lowest 1000, 3 digits") << qint64(1000) << qint64(3'600'000'000'000) << 3;
}

void TestHdrHistogram::valuesReadBackWithinTheErrorBound()
{
    QFETCH(qint64, lowest);
    QFETCH(qint64, highest);
    QFETCH(int, digits);
    const double bound = std::pow(10.0, -digits); // relative: one part in 10^digits
    QRandomGenerator random(29);
    // Every power of two of the range, its neighbours, and random values spread evenly in log scale.
    std::vector<qint64> values;
    for (qint64 v = lowest; v <= highest && v > 0; v *= 2) {
        values.push_back(v);
        values.push_back(std::min(highest, v + 1));
        values.push_back(std::max(lowest, v - 1));
    }
    for (int i = 0; i < 20000; ++i)
        values.push_back(qint64(
            std::exp(std::log(double(lowest)) + random.bounded(std::log(double(highest)) - std::log(double(lowest))))));
    values.push_back(highest);
    for (qint64 value : values) {
        value = std::max(value, lowest);
        HdrHistogram h(lowest, highest, digits);
        h.record(value);
        const qint64 low = h.lowestEquivalent(value);
        const qint64 high = h.highestEquivalent(value);
        QVERIFY2(low <= value && value <= high,
                 qPrintable(QStringLiteral("%1 in [%2, %3]").arg(value).arg(low).arg(high)));
        // The bucket's width against the value: at most one part in 10^digits (one unit below
        // 2 * 10^digits units, where every unit has its own counter).
        const double width = double(high - low + 1);
        QVERIFY2(width <= std::max(double(lowest), double(value) * bound),
                 qPrintable(QStringLiteral("value %1: bucket [%2, %3]").arg(value).arg(low).arg(high)));
        const qint64 p50 = h.valueAtPercentile(50);
        QVERIFY2(std::abs(double(p50 - value)) <= std::max(double(lowest), double(value) * bound),
                 qPrintable(QStringLiteral("value %1 read back as %2").arg(value).arg(p50)));
        QCOMPARE(h.min(), value);
        QCOMPARE(h.max(), value);
    }
}

void TestHdrHistogram::percentilesOfAKnownSpread()
{
    // 1..100000 once each: the value at p is p% of 100000, within the bound.
    HdrHistogram h(1, LatencyHdr::HighestUs, 3);
    for (qint64 v = 1; v <= 100000; ++v)
        h.record(v);
    QCOMPARE(h.count(), qint64(100000));
    for (const double p : {0.001, 1.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
        const double expected = std::max(1.0, std::ceil(p / 100 * 100000));
        const double got = double(h.valueAtPercentile(p));
        QVERIFY2(std::abs(got - expected) <= expected * 1e-3 + 1,
                 qPrintable(QStringLiteral("p%1: %2, not %3").arg(p).arg(got).arg(expected)));
    }
    QCOMPARE(h.valueAtPercentile(100), qint64(100000));
    QCOMPARE(h.valueAtPercentile(0), qint64(1));
    QVERIFY(std::abs(h.mean() - 50000.5) < 1e-6);
    // Percentiles never fall as the percentile rises.
    qint64 previous = 0;
    for (double p = 0; p <= 100; p += 0.37) {
        const qint64 value = h.valueAtPercentile(p);
        QVERIFY(value >= previous);
        previous = value;
    }
    HdrHistogram empty(1, 1000, 3);
    QCOMPARE(empty.valueAtPercentile(99), qint64(0));
    QCOMPARE(empty.max(), qint64(0));
}

void TestHdrHistogram::mergeEqualsOneHistogram()
{
    // Four threads' histograms added up read exactly as one histogram of all their values.
    QRandomGenerator random(7);
    HdrHistogram all(1, LatencyHdr::HighestUs, 3);
    std::vector<HdrHistogram> parts(4, HdrHistogram(1, LatencyHdr::HighestUs, 3));
    for (int i = 0; i < 40000; ++i) {
        const qint64 value = qint64(std::exp(random.bounded(std::log(3.6e9))));
        all.record(value);
        parts[size_t(i % 4)].record(value);
    }
    HdrHistogram merged(1, LatencyHdr::HighestUs, 3);
    for (const HdrHistogram &part : parts)
        QVERIFY(merged.add(part));
    QCOMPARE(merged.count(), all.count());
    QCOMPARE(merged.min(), all.min());
    QCOMPARE(merged.max(), all.max());
    for (const double p : {0.0, 10.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0})
        QCOMPARE(merged.valueAtPercentile(p), all.valueAtPercentile(p));
    merged.reset();
    QCOMPARE(merged.count(), qint64(0));
    QCOMPARE(merged.valueAtPercentile(50), qint64(0));
}

void TestHdrHistogram::mergeRefusesAnotherShape()
{
    HdrHistogram a(1, LatencyHdr::HighestUs, 3);
    HdrHistogram b(1, LatencyHdr::HighestUs, 2);
    b.record(5);
    QVERIFY(!a.add(b));
    QCOMPARE(a.count(), qint64(0));
}

void TestHdrHistogram::outOfRangeValuesClampAndMemoryIsFixed()
{
    HdrHistogram h(1, LatencyHdr::HighestUs, 3);
    const qsizetype counters = h.bucketCounters();
    QVERIFY2(counters * qsizetype(sizeof(qint64)) < 256 * 1024, qPrintable(QString::number(counters)));
    h.record(-5);
    h.record(std::numeric_limits<qint64>::max());
    h.recordCount(100, 0); // nothing
    QCOMPARE(h.count(), qint64(2));
    QCOMPARE(h.min(), qint64(0));
    QCOMPARE(h.max(), LatencyHdr::HighestUs);
    QCOMPARE(h.bucketCounters(), counters);

    LatencyHdr latency;
    latency.recordNs(1'234'567); // 1.234567 ms, kept in microseconds
    QCOMPARE(latency.percentileNs(50), qint64(1'234'000));
}

void TestHdrHistogram::seriesClosesSecondsAndCountsLateEntries()
{
    RunSeriesBuilder builder;
    {
        SecondBuffer buffer(builder);
        for (int i = 1; i <= 100; ++i)
            buffer.add({0, i * 1'000'000, i * 100'000, false, false}); // 1..100 ms in second 0
        buffer.add({2, 5'000'000, 5'000'000, true, true});
        buffer.add({2, -1, -1, true, false}); // a time-out: an error without a latency
    }                                         // the buffer hands the rest over when it goes
    builder.closeBefore(1);
    QList<RunSecond> closed = builder.closed();
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed[0].replied, qint64(100));
    QVERIFY(std::abs(closed[0].responseP50Ns - 50'000'000) <= 500'000); // two digits
    QVERIFY(std::abs(closed[0].responseP99Ns - 99'000'000) <= 1'000'000);
    QVERIFY(std::abs(closed[0].serviceP90Ns - 9'000'000) <= 100'000);
    // An entry for a second already closed still counts, outside its percentiles.
    builder.add({{0, 900'000'000, 900'000'000, true, false}});
    const QList<RunSecond> series = builder.finish();
    QCOMPARE(series.size(), 3); // second 1 had nothing and is there as zeros
    QCOMPARE(series[0].replied, qint64(101));
    QCOMPARE(series[0].errors, qint64(1));
    QCOMPARE(series[0].responseMaxNs, closed[0].responseMaxNs);
    QCOMPARE(series[1].replied, qint64(0));
    QCOMPARE(series[2].replied, qint64(1));
    QCOMPARE(series[2].errors, qint64(2));
    QCOMPARE(series[2].failedExpectations, qint64(1));
}

void TestHdrHistogram::latencyStatsCoverEveryReply()
{
    // 15 000 slow replies, then 10 000 quick ones: the median is the slow one over the whole run,
    // not that of the most recent replies.
    LatencyStats stats;
    for (int i = 0; i < 15000; ++i)
        stats.add(10'000'000);
    for (int i = 0; i < 10000; ++i)
        stats.add(1'000'000);
    const LatencyStats::Summary summary = stats.summary();
    QCOMPARE(summary.count, qint64(25000));
    QCOMPARE(summary.medianNs, qint64(10'000'000));
    QCOMPARE(summary.minNs, qint64(1'000'000));
    QCOMPARE(summary.p999Ns, qint64(10'000'000));
}

QTEST_GUILESS_MAIN(TestHdrHistogram)
#include "test_hdr_histogram.moc"
