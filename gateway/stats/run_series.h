#pragma once

#include "gateway/stats/hdr_histogram.h"

#include <QList>
#include <QMutex>

#include <map>
#include <vector>

// One second of a run (or of the library's life), counted by when its outcomes came: how many were
// answered, how many with an error (error status, time-out, failed send, dropped), how many failed
// their expectations, and the percentiles of the response and service times of the replies that
// came in that second.
struct RunSecond
{
    qint64 second = 0; // since the start
    qint64 replied = 0;
    qint64 errors = 0;
    qint64 failedExpectations = 0;
    qint64 responseP50Ns = 0, responseP90Ns = 0, responseP99Ns = 0, responseMaxNs = 0;
    qint64 serviceP50Ns = 0, serviceP90Ns = 0, serviceP99Ns = 0, serviceMaxNs = 0;
};

// What one outcome adds to its second.
struct SecondEntry
{
    qint64 second = 0;
    qint64 responseNs = -1; // -1: no reply, so no latency
    qint64 serviceNs = -1;
    bool error = false;
    bool failedExpectation = false;
};

// Builds the per-second series from the outcomes of any number of threads. A thread buffers its
// entries (SecondBuffer) and hands them over in batches; a second is turned into its figures once
// it is closed, so only the few open seconds hold histograms (two digits, about 26 KB each).
// Thread-safe. At most MaxSeconds points are kept; later seconds are counted in the last one.
class RunSeriesBuilder final
{
public:
    static constexpr qint64 MaxSeconds = 7 * 24 * 3600;

    // 0: keep every second from the start; else only the most recent `seconds` closed ones.
    explicit RunSeriesBuilder(qint64 keepLast = 0)
        : m_keepLast(keepLast)
    {
    }

    void add(const std::vector<SecondEntry> &entries);
    // Closes every second before `second`. An entry that comes for a closed second still counts in
    // its counts, but no longer in its percentiles.
    void closeBefore(qint64 second);
    // Closes all and returns the series in order, seconds without any outcome included as zeros.
    QList<RunSecond> finish();
    // The closed seconds so far, in order.
    QList<RunSecond> closed() const;

private:
    struct Open
    {
        Open();
        RunSecond counts;
        HdrHistogram response;
        HdrHistogram service;
    };
    void closeLocked(qint64 before);

    const qint64 m_keepLast;
    mutable QMutex m_mutex;
    std::map<qint64, Open> m_open;
    std::map<qint64, RunSecond> m_closed;
};

// A thread's buffer of entries for a RunSeriesBuilder.
class SecondBuffer final
{
public:
    static constexpr size_t Capacity = 1024;

    explicit SecondBuffer(RunSeriesBuilder &builder)
        : m_builder(builder)
    {
        m_entries.reserve(Capacity);
    }
    ~SecondBuffer() { flush(); }

    void add(const SecondEntry &entry)
    {
        if (!m_entries.empty() && (m_entries.size() >= Capacity || m_entries.front().second != entry.second))
            flush();
        m_entries.push_back(entry);
    }
    void flush()
    {
        if (m_entries.empty())
            return;
        m_builder.add(m_entries);
        m_entries.clear();
    }
    bool empty() const { return m_entries.empty(); }

private:
    RunSeriesBuilder &m_builder;
    std::vector<SecondEntry> m_entries;
};
