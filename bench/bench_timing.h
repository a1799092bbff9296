#pragma once

// The benchmarks' one way of timing: how long work takes, rates from a count and a time, the
// median of several runs, and a chain of requests where each reply sends the next one.

#include <QElapsedTimer>
#include <QEventLoop>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace BenchTiming {

// CPU seconds (user and system) of `who`: RUSAGE_SELF, RUSAGE_CHILDREN (those waited for) or
// RUSAGE_THREAD.
inline double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Items per second from a count and the nanoseconds they took; 0 when no time was measured.
inline double perSecond(qint64 count, qint64 ns)
{
    return ns > 0 ? double(count) * 1e9 / double(ns) : 0;
}

// Microseconds one item took on average.
inline double microsecondsEach(qint64 count, qint64 ns)
{
    return count > 0 ? double(ns) / 1000.0 / double(count) : 0;
}

// Nanoseconds `work` takes to run once.
template<typename Work>
qint64 nanoseconds(Work &&work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed();
}

// The fastest of `rounds` runs of `work`, in nanoseconds: the run least disturbed by the machine.
template<typename Work>
qint64 bestNanoseconds(int rounds, Work &&work)
{
    qint64 best = -1;
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        const qint64 ns = nanoseconds(work);
        best = best < 0 ? ns : std::min(best, ns);
    }
    return best;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sends `count` requests one after another, each from the reply to the one before: `send` sends one
// and answers false when it was refused; the reply callback calls `next`, which this sets for the
// time of the run. Requests per second from the first send to the last reply; 0 after a refusal.
inline double chainedPerSecond(qint64 count, std::function<void()> &next, const std::function<bool()> &send)
{
    QEventLoop loop;
    qint64 sent = 0;
    bool refused = false;
    auto sendOne = [&] {
        ++sent;
        if (!send()) {
            refused = true;
            loop.exit(1);
        }
    };
    next = [&] {
        if (refused)
            return;
        if (sent < count)
            sendOne();
        else
            loop.quit();
    };
    const qint64 ns = nanoseconds([&] {
        sendOne();
        // A refusal of the first send comes before the loop runs, and would not end it.
        if (!refused)
            loop.exec();
    });
    next = nullptr;
    return refused ? 0 : perSecond(count, ns);
}

} // namespace BenchTiming
