/*
 * Builds per-second figures from batches of outcomes under one mutex. An open second keeps its
 * counts plus response and service histograms. Closing turns it into a RunSecond of percentiles
 * and drops its histograms. A closed second still takes counts but no longer percentiles, and
 * seconds older than the kept window are dropped. closed() fills the gaps with zero seconds.
 */
#include "gateway/stats/run_series.h"

#include <QMutexLocker>

#include <algorithm>

namespace {
// Two digits keep each open second's pair of histograms far smaller than the three-digit whole-run
// one.
constexpr int SeriesDigits = 2; // enough for a plot; keeps an open second small
}

RunSeriesBuilder::Open::Open()
    : response(1, LatencyHdr::HighestUs, SeriesDigits)
    , service(1, LatencyHdr::HighestUs, SeriesDigits)
{
}

void RunSeriesBuilder::add(const std::vector<SecondEntry> &entries)
{
    const QMutexLocker lock(&m_mutex);
    for (const SecondEntry &entry : entries) {
        // Seconds past the limit are counted in the last one.
        const qint64 second = std::clamp<qint64>(entry.second, 0, MaxSeconds - 1);
        RunSecond *counts = nullptr;
        Open *open = nullptr;
        if (const auto closed = m_closed.find(second); closed != m_closed.end()) {
            counts = &closed->second;
        } else if (m_keepLast > 0 && !m_closed.empty() && second < m_closed.begin()->first) {
            continue; // older than what is kept
        } else {
            // try_emplace builds an open second's histograms only on its first entry.
            open = &m_open.try_emplace(second).first->second;
            open->counts.second = second;
            counts = &open->counts;
        }
        // Entries without a reply (-1) add no replied count and no latency.
        if (entry.responseNs >= 0) {
            ++counts->replied;
            if (open) {
                open->response.record(entry.responseNs / 1000);
                open->service.record(std::max<qint64>(entry.serviceNs, 0) / 1000);
            }
        }
        counts->errors += entry.error ? 1 : 0;
        counts->failedExpectations += entry.failedExpectation ? 1 : 0;
    }
}

void RunSeriesBuilder::closeLocked(qint64 before)
{
    // The map is ordered by second, so the loop stops at the first second not before `before`.
    for (auto it = m_open.begin(); it != m_open.end() && it->first < before;) {
        RunSecond point = it->second.counts;
        const HdrHistogram &response = it->second.response;
        const HdrHistogram &service = it->second.service;
        // The histograms hold whole microseconds, so the figures are whole microseconds expressed
        // in nanoseconds.
        point.responseP50Ns = response.valueAtPercentile(50) * 1000;
        point.responseP90Ns = response.valueAtPercentile(90) * 1000;
        point.responseP99Ns = response.valueAtPercentile(99) * 1000;
        point.responseMaxNs = response.max() * 1000;
        point.serviceP50Ns = service.valueAtPercentile(50) * 1000;
        point.serviceP90Ns = service.valueAtPercentile(90) * 1000;
        point.serviceP99Ns = service.valueAtPercentile(99) * 1000;
        point.serviceMaxNs = service.max() * 1000;
        m_closed[it->first] = point;
        it = m_open.erase(it);
    }
    // Trims the oldest closed seconds until at most keepLast remain.
    while (m_keepLast > 0 && qint64(m_closed.size()) > m_keepLast)
        m_closed.erase(m_closed.begin());
}

void RunSeriesBuilder::closeBefore(qint64 second)
{
    const QMutexLocker lock(&m_mutex);
    closeLocked(second);
}

QList<RunSecond> RunSeriesBuilder::closed() const
{
    const QMutexLocker lock(&m_mutex);
    QList<RunSecond> series;
    // Without a window the series starts at second 0: closed seconds {3, 5} give 0, 1 and 2 empty,
    // then 3, 4 empty, then 5.
    qint64 next = m_keepLast > 0 && !m_closed.empty() ? m_closed.begin()->first : 0;
    for (const auto &[second, point] : m_closed) {
        for (; next < second; ++next) {
            RunSecond empty;
            empty.second = next;
            series.append(empty);
        }
        series.append(point);
        next = second + 1;
    }
    return series;
}

QList<RunSecond> RunSeriesBuilder::finish()
{
    {
        const QMutexLocker lock(&m_mutex);
        // Every second is clamped below MaxSeconds, so this closes all of them.
        closeLocked(MaxSeconds);
    }
    // closed() takes the mutex itself, so it is called only after the lock above is released,
    // because a QMutex locked twice by one thread would block.
    return closed();
}
