/*
 * Runs a load test in which each worker thread sends one request, waits for its reply, and only
 * then takes the next. exec creates one client and one Part of counters per worker, then starts
 * the threads. A local event loop runs on the calling thread. Its timer polls the stop request,
 * closes finished seconds of the series and reports progress until every thread has finished.
 * Workers take request indexes from the shared counter m_next, paced either by rate (closed model)
 * or by the arrival schedule (open model). Each outcome goes into the worker's own Part without a
 * lock and into a shared Stripe under that Stripe's mutex. After all threads are joined, the Parts
 * and Stripes are summed into the RunSummary.
 */
#include "qdx/waited_run.h"
#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/reply_block.h"
#include "gateway/core/gateway_error.h"
#include "qdx/reply_collector.h"
#include "qdx/run_recorder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace {
// Waited: `concurrency` worker threads (open model: maxInFlight), each with its own client object,
// each waiting for its reply. The threads share a few recorders, each behind a lock of its own, so
// a thousand workers do not hold a thousand sets of histograms.
class WaitedRun final
{
public:
    // The worker count is maxInFlight when a schedule is given and concurrency otherwise. When
    // onRecord is set, every stripe's recorder gets a copy of the options whose onRecord goes
    // through m_record. m_record takes m_recordMutex before calling the caller's callback, so
    // calls into it from different stripes are serialized.
    WaitedRun(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
              const std::function<bool()> &stopRequested)
        : m_options(options)
        , m_progress(progress)
        , m_stopRequested(stopRequested)
        , m_total(plannedTotal(options))
        , m_workers(options.schedule ? options.maxInFlight : options.concurrency)
    {
        if (options.schedule)
            m_schedule = *options.schedule;
        if (options.onRecord) {
            m_record = [this](const RequestRecord &record) {
                const QMutexLocker lock(&m_recordMutex);
                m_options.onRecord(record);
            };
            m_recordOptions = options;
            m_recordOptions.onRecord = m_record;
        }
        // There are at most eight stripes. With 20 workers there are 8, and worker i records into
        // stripe i % 8, so workers 0, 8 and 16 share stripe 0 and its mutex.
        const int stripes = std::clamp(m_workers, 1, 8);
        for (int i = 0; i < stripes; ++i)
            m_stripes.push_back(std::make_unique<Stripe>(m_record ? m_recordOptions : m_options, m_series));
    }

    RunSummary exec()
    {
        const int workers = m_workers;
        // m_parts is sized before any thread starts and is not resized afterwards, so each
        // worker's reference into it stays valid.
        m_parts.resize(size_t(workers));
        std::vector<std::unique_ptr<GatewayClient>> clients;
        for (int i = 0; i < workers; ++i)
            clients.push_back(GatewayFactory::createClient());

        QEventLoop loop;
        int running = workers;
        std::vector<std::unique_ptr<QThread>> threads;
        m_clock.start();
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back(QThread::create([this, i, client = clients[size_t(i)].get()] {
                work(*client, m_parts[size_t(i)], *m_stripes[size_t(i) % m_stripes.size()]);
            }));
            // The context object is the loop, so the lambda runs on this thread. running counts
            // the threads still going, and the loop quits when the last one finishes.
            QObject::connect(threads.back().get(), &QThread::finished, &loop, [&running, &loop] {
                if (--running == 0)
                    loop.quit();
            });
        }
        // Fires on this thread every RunProgressTickMs while the loop runs. It is the only writer
        // of m_interrupted, which is read after the threads are joined.
        QTimer tick;
        tick.setObjectName(QStringLiteral("progressTick"));
        tick.setInterval(RunProgressTickMs);
        // The caller's stop callback is polled only until some cause has set m_stop. The argument
        // to closeBefore is the whole elapsed seconds minus one: at 5.3 s it is 4.
        QObject::connect(&tick, &QTimer::timeout, &loop, [this] {
            if (m_stopRequested && !m_stop.load() && m_stopRequested()) {
                m_interrupted = true;
                m_stop = true;
            }
            // Workers hand their entries over as they record them; a second closes once the next
            // has begun.
            m_series.closeBefore(m_clock.nsecsElapsed() / 1'000'000'000 - 1);
            if (m_progress)
                m_progress({m_done.load(), m_errors.load(), m_clock.nsecsElapsed()});
        });
        tick.start();
        for (auto &thread : threads)
            thread->start();
        loop.exec();
        for (auto &thread : threads)
            thread->wait();
        clients.clear(); // each was used by its worker only; the workers are done

        RunSummary summary;
        // Each Part was written only by its own worker, and all workers are joined, so the sums
        // need no lock. elapsedNs is the latest outcome time of any worker, not the time the loop
        // ran.
        for (const Part &part : m_parts) {
            summary.sent += part.sent;
            summary.replied += part.replied;
            summary.errorReplies += part.errorReplies;
            summary.mismatched += part.mismatched;
            summary.timedOut += part.timedOut;
            summary.failed += part.failed;
            summary.dropped += part.dropped;
            summary.lateStarts += part.lateStarts;
            summary.elapsedNs = std::max(summary.elapsedNs, part.lastOutcomeNs);
            summary.expectations.merge(part.expectations);
        }
        for (auto &stripe : m_stripes)
            stripe->recorder.addTo(summary);
        summary.series = m_series.finish();
        summary.openModel = m_schedule.has_value();
        // Counts what was sent plus what was dropped for lack of a free worker; dropped stays zero
        // in the closed model.
        summary.scheduled = summary.sent + summary.dropped;
        summary.interrupted = m_interrupted;
        summary.stoppedOnError = m_stoppedOnError;
        summary.stoppedOnFailure = m_stoppedOnFailure;
        summary.firstError = m_firstError;
        return summary;
    }

private:
    // One worker's tallies, written by that worker alone. lastOutcomeNs is the clock time of its
    // most recent drop, failure or reply.
    struct Part
    {
        qint64 sent = 0;
        qint64 replied = 0;
        qint64 errorReplies = 0;
        qint64 mismatched = 0;
        qint64 timedOut = 0;
        qint64 failed = 0;
        qint64 dropped = 0;
        qint64 lateStarts = 0;
        qint64 lastOutcomeNs = 0;
        ExpectationCounts expectations;
    };

    // A recorder shared by every worker whose index maps to it; mutex must be held for every call
    // on recorder.
    struct Stripe
    {
        Stripe(const RunOptions &options, RunSeriesBuilder &series)
            : recorder(options, series)
        {
        }
        QMutex mutex;
        RunRecorder recorder;
    };

    // The next request to send and when it is due; nothing when the run has no more.
    struct Slot
    {
        qint64 index = 0;
        qint64 dueNs = 0;
    };

    // Counts the error for progress, records it in the stripe, and keeps the first error text of
    // any worker. With stopOnError, the exchange lets only the call that turns m_stop on set
    // m_stoppedOnError, so a run already stopped by another cause is not marked as stopped on
    // error.
    void error(Stripe &stripe, int line, const QString &what)
    {
        ++m_errors;
        {
            const QMutexLocker lock(&stripe.mutex);
            stripe.recorder.noteFailure(line, what);
        }
        {
            const QMutexLocker lock(&m_errorMutex);
            if (m_firstError.isEmpty())
                m_firstError = what;
        }
        if (m_options.stopOnError && !m_stop.exchange(true))
            m_stoppedOnError = true;
    }

    std::optional<Slot> takeSlot()
    {
        // Closed model: fetch_add hands each index to exactly one worker without a lock, and
        // indexes at or past m_total are refused. Due times space requests evenly at rate per
        // second: at rate 200, index 50 is due at 250,000,000 ns. A rate of 0 makes every request
        // due at once.
        if (!m_schedule) {
            const qint64 index = m_next.fetch_add(1);
            if (index >= m_total)
                return std::nullopt;
            const qint64 dueNs = m_options.rate > 0 ? qint64(double(index) * 1e9 / m_options.rate) : 0;
            return Slot{index, dueNs};
        }
        // Open model: the schedule may end before m_total, so an index is consumed only when dueNs
        // gives a time. The read, the check and the store happen under one lock so that two
        // workers cannot take the same index.
        const QMutexLocker lock(&m_scheduleMutex);
        const qint64 index = m_next.load();
        if (index >= m_total)
            return std::nullopt;
        const std::optional<qint64> due = m_schedule->dueNs(index);
        if (!due)
            return std::nullopt;
        m_next.store(index + 1);
        return Slot{index, *due};
    }

    // Sleeps in slices of at most 50 ms so that a stop is noticed within that time. A request due
    // in 120 ms sleeps 50, 50 and 20 ms. Returns false only when the run is stopping.
    bool waitUntil(qint64 dueNs)
    {
        for (;;) {
            if (m_stop.load())
                return false;
            const qint64 leftNs = dueNs - m_clock.nsecsElapsed();
            if (leftNs <= 0)
                return true;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(leftNs, 50'000'000)));
        }
    }

    void work(GatewayClient &client, Part &part, Stripe &stripe)
    {
        // The timeout is passed to the call as text. In nanoseconds it is the lateness at which an
        // open-model slot is dropped instead of sent.
        const QVariant timeout = QString::number(m_options.timeoutSeconds);
        const qint64 timeoutNs = qint64(m_options.timeoutSeconds) * 1'000'000'000;
        for (;;) {
            if (m_stop.load())
                return;
            // Only the closed model ends on durationMs; the open model ends when its schedule or
            // total runs out.
            if (!m_schedule && m_options.durationMs && m_clock.elapsed() >= *m_options.durationMs)
                return;
            const std::optional<Slot> slot = takeSlot();
            if (!slot)
                return;
            const int lineIndex = int(slot->index % m_options.lines.size());
            const RequestLines::FileLine &line = m_options.lines[lineIndex];
            bool lateStart = false;
            if (m_schedule) {
                // Taken after it was due: every worker was busy when it came due.
                const qint64 takenNs = m_clock.nsecsElapsed();
                // A start more than 1 ms after its due time counts as late. A slot taken a full
                // timeout or more after it was due (5.2 s late with timeoutSeconds 5) is never
                // sent. It is recorded with a start of -1, reported as an error and counted done.
                lateStart = takenNs - slot->dueNs > 1'000'000;
                if (takenNs - slot->dueNs >= timeoutNs) {
                    ++part.dropped;
                    part.lastOutcomeNs = takenNs;
                    {
                        const QMutexLocker lock(&stripe.mutex);
                        stripe.recorder.ended(lineIndex, slot->dueNs, -1, takenNs, RequestRecord::Outcome::Dropped);
                        stripe.recorder.flush();
                    }
                    error(stripe, lineIndex,
                          RunText::describe(line, QStringLiteral("dropped: no free worker of %1 within %2 s")
                                                      .arg(m_workers)
                                                      .arg(m_options.timeoutSeconds)));
                    ++m_done;
                    continue;
                }
            }
            if (!waitUntil(slot->dueNs))
                return;
            RequestSend::Route route = m_options.route;
            route.key = runKey(m_options.lines, slot->index);
            const RunJudge::Request request = RunJudge::prepare(m_options, slot->index);
            RequestSend::Call call = RequestSend::prepare(request.fields, route, true, timeout);
            const qint64 startNs = m_clock.nsecsElapsed();
            // In the open model the due time is passed as the scheduled time; in the closed model
            // the scheduled time equals the start.
            const qint64 scheduledNs = m_schedule ? slot->dueNs : startNs;
            ++part.sent;
            part.lateStarts += lateStart ? 1 : 0;
            {
                const QMutexLocker lock(&stripe.mutex);
                stripe.recorder.sent(lineIndex, scheduledNs, startNs);
            }
            // A send fails in one of two ways. It may throw a GatewayError, whose report becomes
            // the problem, or return a nonzero code, which refusedText turns into text.
            qint16 code = 0;
            QString problem;
            if (const std::optional<GatewayError> raised =
                    caughtError([&]() { code = RequestSend::send(client, call); }))
                problem = raised->report();
            const qint64 endNs = m_clock.nsecsElapsed();
            part.lastOutcomeNs = endNs;
            if (!problem.isEmpty() || code != 0) {
                ++part.failed;
                {
                    const QMutexLocker lock(&stripe.mutex);
                    stripe.recorder.ended(lineIndex, scheduledNs, startNs, endNs, RequestRecord::Outcome::Failed);
                    stripe.recorder.flush();
                }
                error(stripe, lineIndex,
                      RunText::describe(line, problem.isEmpty() ? RunText::refusedText(client, code) : problem));
            } else if (call.replyStatus == 3 && call.replySubStatus == 19) {
                // The reply status pair 3/19 is counted as a timeout, not as a reply.
                ++part.timedOut;
                {
                    const QMutexLocker lock(&stripe.mutex);
                    stripe.recorder.ended(lineIndex, scheduledNs, startNs, endNs, RequestRecord::Outcome::TimedOut);
                    stripe.recorder.flush();
                }
                error(stripe, lineIndex,
                      RunText::describe(line, QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds)));
            } else {
                ++part.replied;
                RunJudge::Verdict verdict;
                // Only a prepared request is judged; otherwise the verdict keeps its default
                // values.
                if (request.prepared)
                    verdict = RunJudge::judge(m_options, request, Expect::replyOf(client, call, endNs - startNs),
                                              part.expectations);
                QString complaint;
                // A nonzero reply status is an error reply unless the judge expected an error. The
                // echo check runs only on status 0.
                if (call.replyStatus != 0 && !verdict.errorExpected) {
                    ++part.errorReplies;
                    complaint =
                        RunText::describe(line, RunText::statusText(client, call.replyStatus, call.replySubStatus));
                } else if (call.replyStatus == 0 && m_options.expectEcho && !echoes(line, call.request)) {
                    ++part.mismatched;
                    complaint = RunText::describe(line, QStringLiteral("the reply does not hold its request's text"));
                }
                {
                    const QMutexLocker lock(&stripe.mutex);
                    stripe.recorder.replied(lineIndex, scheduledNs, startNs, endNs, call.replyStatus,
                                            call.replySubStatus, !complaint.isEmpty(), verdict);
                    // Handed over at once: a worker may wait long for its next reply, and its
                    // second would close without it.
                    stripe.recorder.flush();
                }
                if (!complaint.isEmpty())
                    error(stripe, lineIndex, complaint);
                // Same rule as in error(): the failure flag is set only if this verdict is what
                // stopped the run.
                if (verdict.failed && m_options.stopOnFailure && !m_stop.exchange(true))
                    m_stoppedOnFailure = true;
            }
            // m_done counts sent and dropped slots alike, for progress reports.
            ++m_done;
        }
    }

    // Held by reference, so the options must outlive this object, as they do during the call in
    // runWaited.
    const RunOptions &m_options;
    RunOptions m_recordOptions; // the options with onRecord made safe for many threads
    std::function<void(const RequestRecord &)> m_record;
    QMutex m_recordMutex;
    std::function<void(const RunProgress &)> m_progress;
    std::function<bool()> m_stopRequested;
    const qint64 m_total;
    const int m_workers;
    // Copied from options.schedule; whether it is present selects the open model throughout.
    std::optional<ArrivalSchedule> m_schedule;
    QMutex m_scheduleMutex;
    RunSeriesBuilder m_series;
    std::vector<std::unique_ptr<Stripe>> m_stripes;
    std::vector<Part> m_parts;
    QElapsedTimer m_clock;
    std::atomic<qint64> m_next{0};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_errors{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stoppedOnError{false};
    std::atomic<bool> m_stoppedOnFailure{false};
    bool m_interrupted = false;
    QMutex m_errorMutex;
    QString m_firstError;
};
} // namespace

RunSummary runWaited(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                     const std::function<bool()> &stopRequested)
{
    return WaitedRun(options, progress, stopRequested).exec();
}
