/*
 * Runs a load on one thread inside a local event loop. pump starts requests until the in-flight
 * limit is reached, pacing them by the rate (closed model) or by the arrival schedule (open
 * model). The collector hands each reply to replied, which frees its slot and pumps again. A 200
 * ms tick polls for a stop, times out overdue requests, flushes the recorder and reports progress.
 * The loop quits once nothing more is to be sent and nothing is outstanding, and exec then
 * completes the summary.
 */
#include "qdx/no_wait_run.h"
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
// No-wait: one thread, up to `concurrency` requests in flight (open model: requests due by the
// schedule, up to maxInFlight), replies at the collector.
class NoWaitRun final
{
public:
    // The in-flight limit is maxInFlight in the open model and concurrency in the closed one.
    // m_recorder writes into m_series, which is declared before it and so is built first.
    NoWaitRun(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
              const std::function<bool()> &stopRequested)
        : m_options(options)
        , m_progress(progress)
        , m_stopRequested(stopRequested)
        , m_total(plannedTotal(options))
        , m_limit(options.schedule ? options.maxInFlight : options.concurrency)
        , m_client(GatewayFactory::createClient())
        , m_recorder(options, m_series)
    {
        if (options.schedule)
            m_schedule = *options.schedule;
        // Each reply the collector takes goes to replied. The table of outstanding ids gets room
        // for twice the limit.
        m_collector.onReply = [this](CollectedReply &&reply) { replied(reply); };
        m_outstanding.reserve(m_limit * 2);
    }

    RunSummary exec()
    {
        QTimer tick;
        tick.setObjectName(QStringLiteral("progressTick"));
        tick.setInterval(RunProgressTickMs);
        QObject::connect(&tick, &QTimer::timeout, &m_loop, [this] { onTick(); });
        m_rateTimer.setObjectName(QStringLiteral("rateTimer"));
        m_rateTimer.setSingleShot(true);
        m_rateTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_rateTimer, &QTimer::timeout, &m_loop, [this] { pump(); });
        m_clock.start();
        tick.start();
        // The first pump is posted rather than called. That way requests start only once the loop
        // below is running, and a run that ends at once can still quit it.
        QTimer::singleShot(0, &m_loop, [this] { pump(); });
        m_loop.exec();
        m_summary.elapsedNs = m_lastOutcomeNs;
        m_summary.openModel = m_schedule.has_value();
        m_summary.scheduled = m_summary.sent + m_summary.dropped;
        m_recorder.addTo(m_summary);
        m_summary.series = m_series.finish();
        return m_summary;
    }

private:
    struct Pending
    {
        qint64 scheduledNs = 0;
        qint64 startNs = 0;
        int line = 0;                                          // index into the lines
        std::shared_ptr<const RequestFile::Prepared> prepared; // when the line has expectations
    };

    bool moreToSend() const
    {
        if (m_stopping || m_next >= m_total || m_scheduleEnded)
            return false;
        // In the open model the duration is not checked here; the run ends when the schedule gives
        // no further due time or when the planned total is reached.
        return m_schedule || !m_options.durationMs || m_clock.elapsed() < *m_options.durationMs;
    }

    void armTimer(qint64 leftNs)
    {
        // A timer that is already running is left alone. With 3.4 ms left the timer is set to 2 ms
        // and pump re-arms it on its return; once under 2 ms remain it is set to 0 ms.
        if (m_rateTimer.isActive())
            return;
        // The event loop's timers count whole milliseconds; the last one is waited out by coming
        // back at once, so a request leaves within microseconds of when it is due.
        m_rateTimer.start(int(std::max<qint64>(0, leftNs / 1'000'000 - 1)));
    }

    void pump()
    {
        if (m_schedule) {
            pumpScheduled();
            return;
        }
        // Each pass starts one request while fewer than the limit are outstanding; a reply or a
        // tick calls pump again when a slot frees.
        while (moreToSend() && m_outstanding.size() < m_limit) {
            if (m_options.rate > 0) {
                // Request n is due n/rate seconds after the start, so at rate 50 request 10 is due
                // at 200 ms. The wait is rounded up to whole milliseconds, and pump checks the
                // time again when the timer fires.
                const qint64 dueNs = qint64(double(m_next) * 1e9 / m_options.rate);
                const qint64 nowNs = m_clock.nsecsElapsed();
                if (nowNs < dueNs) {
                    if (!m_rateTimer.isActive())
                        m_rateTimer.start(int(std::ceil(double(dueNs - nowNs) / 1e6)));
                    return;
                }
            }
            const qint64 nowNs = m_clock.nsecsElapsed();
            sendOne(nowNs, false);
        }
        finishIfDone();
    }

    void pumpScheduled()
    {
        const qint64 timeoutNs = qint64(m_options.timeoutSeconds) * 1'000'000'000;
        while (moreToSend()) {
            // The due time of request m_next is fetched once and kept until that request is sent
            // or dropped. When the schedule gives no due time, the run ends.
            if (!m_nextDueNs) {
                m_nextDueNs = m_schedule->dueNs(m_next);
                if (!m_nextDueNs) {
                    m_scheduleEnded = true;
                    break;
                }
            }
            const qint64 nowNs = m_clock.nsecsElapsed();
            if (*m_nextDueNs > nowNs) {
                m_waitingForSlot = false;
                armTimer(*m_nextDueNs - nowNs);
                return;
            }
            if (m_outstanding.size() >= m_limit) {
                // A due request waits for a slot for up to the timeout, counted from its due time.
                // With a 60 s timeout, a request due at 10 s that still has no slot at 70 s is
                // dropped, and the next request is tried.
                if (nowNs - *m_nextDueNs < timeoutNs) {
                    m_waitingForSlot = true; // a reply frees a slot and pumps again
                    return;
                }
                dropOne(nowNs);
                continue;
            }
            sendOne(*m_nextDueNs, m_waitingForSlot);
        }
        finishIfDone();
    }

    void dropOne(qint64 nowNs)
    {
        const qint64 index = m_next++;
        const int lineIndex = int(index % m_options.lines.size());
        ++m_summary.dropped;
        // A dropped request never started, so -1 is passed where the start time goes.
        m_recorder.ended(lineIndex, *m_nextDueNs, -1, nowNs, RequestRecord::Outcome::Dropped);
        const QString what = RunText::describe(
            m_options.lines[lineIndex],
            QStringLiteral("dropped: no free slot of %1 within %2 s").arg(m_limit).arg(m_options.timeoutSeconds));
        m_recorder.noteFailure(lineIndex, what);
        m_nextDueNs.reset();
        outcome();
        error(what);
    }

    void sendOne(qint64 scheduledNs, bool lateStart)
    {
        const qint64 index = m_next++;
        m_nextDueNs.reset();
        const int lineIndex = int(index % m_options.lines.size());
        RequestSend::Route route = m_options.route;
        // Each request gets its own replay key from its index, set on a copy of the route.
        route.key = runKey(m_options.lines, index);
        RunJudge::Request request = RunJudge::prepare(m_options, index);
        RequestSend::Call call = RequestSend::prepare(request.fields, route, false);
        QObject *callback = &m_collector;
        const qint64 startNs = m_clock.nsecsElapsed();
        if (!m_schedule)
            scheduledNs = startNs; // a closed model has no schedule of its own: due when it leaves
        // Counted as sent before the send, so a refused or failed send still balances as failed.
        ++m_summary.sent;
        if (lateStart)
            ++m_summary.lateStarts;
        m_recorder.sent(lineIndex, scheduledNs, startNs);
        qint16 code = 0;
        // The send can fail in three ways, each counted as failed and not kept outstanding: the
        // library raises an error, the send returns a non-zero code, or no usable request id comes
        // back.
        if (const std::optional<GatewayError> error =
                caughtError([&]() { code = RequestSend::send(*m_client, call, callback); })) {
            failed(lineIndex, scheduledNs, startNs, error->report());
            return;
        }
        if (code != 0) {
            failed(lineIndex, scheduledNs, startNs, RunText::refusedText(*m_client, code));
            return;
        }
        const QString id = ReplyBlock::variantText(call.requestId);
        // An id that is already outstanding would make two requests share one entry.
        if (id.isEmpty() || m_outstanding.contains(id)) {
            // Without an identifier of its own the reply could not be told apart: count it as failed.
            failed(lineIndex, scheduledNs, startNs, QStringLiteral("the gateway gave no usable request identifier"));
            return;
        }
        m_outstanding.insert(id, Pending{scheduledNs, startNs, lineIndex, std::move(request.prepared)});
    }

    void outcome() { m_lastOutcomeNs = m_clock.nsecsElapsed(); }

    void failed(int lineIndex, qint64 scheduledNs, qint64 startNs, const QString &what)
    {
        ++m_summary.failed;
        outcome();
        m_recorder.ended(lineIndex, scheduledNs, startNs, m_lastOutcomeNs, RequestRecord::Outcome::Failed);
        const QString text = RunText::describe(m_options.lines[lineIndex], what);
        m_recorder.noteFailure(lineIndex, text);
        error(text);
    }

    void error(const QString &what)
    {
        if (m_summary.firstError.isEmpty())
            m_summary.firstError = what;
        if (m_options.stopOnError && !m_stopping) {
            m_summary.stoppedOnError = true;
            stop();
        }
    }

    void replied(const CollectedReply &reply)
    {
        const auto found = m_outstanding.find(reply.requestId);
        // A reply whose id is not outstanding counts only as a late reply.
        if (found == m_outstanding.end()) {
            ++m_summary.lateReplies;
            return;
        }
        const Pending pending = std::move(*found);
        m_outstanding.erase(found);
        const qint64 nowNs = m_clock.nsecsElapsed();
        ++m_summary.replied;
        m_lastOutcomeNs = nowNs;
        const RequestLines::FileLine &line = m_options.lines[pending.line];
        RunJudge::Verdict verdict;
        // Only lines with expectations are judged; for the others the verdict stays empty and no
        // error status is expected.
        if (pending.prepared)
            verdict = RunJudge::judge(m_options, {{}, pending.prepared},
                                      Expect::replyOf(reply, nowNs - pending.startNs), m_summary.expectations);
        QString problem;
        // An error status is an error of the run unless the verdict expected it. A status-0 reply
        // is checked for its echo only when expectEcho is set.
        if (reply.status != 0 && !verdict.errorExpected) {
            ++m_summary.errorReplies;
            problem = RunText::describe(line, RunText::statusText(*m_client, reply.status, reply.subStatus));
        } else if (reply.status == 0 && m_options.expectEcho && !echoes(line, reply.text)) {
            ++m_summary.mismatched;
            problem = RunText::describe(
                line, QStringLiteral("reply %1 does not hold its request's text").arg(reply.requestId));
        }
        m_recorder.replied(pending.line, pending.scheduledNs, pending.startNs, nowNs, reply.status, reply.subStatus,
                           !problem.isEmpty(), verdict);
        if (!problem.isEmpty()) {
            m_recorder.noteFailure(pending.line, problem);
            error(problem);
        }
        if (verdict.failed && m_options.stopOnFailure && !m_stopping) {
            m_summary.stoppedOnFailure = true;
            stop();
        }
        // The reply freed a slot, so more requests may start, and pump quits the loop when this
        // was the last outstanding request.
        pump();
    }

    void onTick()
    {
        if (m_stopRequested && !m_stopping && m_stopRequested()) {
            m_summary.interrupted = true;
            stop();
        }
        expire();
        m_recorder.flush();
        m_series.closeBefore(m_clock.nsecsElapsed() / 1'000'000'000);
        if (m_progress)
            m_progress(
                {m_summary.replied + m_summary.timedOut + m_summary.failed + m_summary.cancelled + m_summary.dropped,
                 m_summary.errors(), m_clock.nsecsElapsed()});
        pump();
    }

    // A request without a reply after the timeout is cancelled, so it can never be answered later,
    // and counted as timed out.
    void expire()
    {
        // The timeout counts from the start of the send, not from the time the request was due.
        const qint64 limitNs = qint64(m_options.timeoutSeconds) * 1'000'000'000;
        const qint64 nowNs = m_clock.nsecsElapsed();
        QStringList expired;
        // Expired ids are collected first and removed in a second pass, so the hash is not changed
        // while it is walked.
        for (auto it = m_outstanding.cbegin(); it != m_outstanding.cend(); ++it) {
            if (nowNs - it->startNs >= limitNs)
                expired.append(it.key());
        }
        for (const QString &id : expired) {
            const auto found = m_outstanding.constFind(id);
            if (found == m_outstanding.cend())
                continue; // cancelled meanwhile by a stop
            const Pending pending = *found;
            m_outstanding.erase(found);
            // The cancel's result is not checked here: the request counts as timed out either way.
            cancel(id);
            ++m_summary.timedOut;
            outcome();
            m_recorder.ended(pending.line, pending.scheduledNs, pending.startNs, m_lastOutcomeNs,
                             RequestRecord::Outcome::TimedOut);
            const QString text = RunText::describe(
                m_options.lines[pending.line], QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds));
            m_recorder.noteFailure(pending.line, text);
            error(text);
        }
    }

    qint32 cancel(const QString &id)
    {
        QString context = m_options.route.clientContext;
        QVariant requestId = id;
        QVariant name = m_options.route.qdxName;
        // A cancel the library refuses cancels nothing.
        qint32 cancelled = 0;
        // A library error during the cancel is caught and leaves the count at 0.
        caughtError([&]() { cancelled = m_client->CancelRequest(context, requestId, name); });
        return cancelled;
    }

    // Stops starting requests and cancels those in flight; one the gateway no longer holds is still
    // waited for, up to its timeout.
    void stop()
    {
        m_stopping = true;
        m_rateTimer.stop();
        // The ids are copied first because entries are removed inside the loop.
        const QStringList ids = m_outstanding.keys();
        for (const QString &id : ids) {
            const Pending pending = m_outstanding.value(id);
            if (cancel(id) > 0) {
                m_outstanding.remove(id);
                ++m_summary.cancelled;
                outcome();
                m_recorder.ended(pending.line, pending.scheduledNs, pending.startNs, m_lastOutcomeNs,
                                 RequestRecord::Outcome::Cancelled);
            }
        }
        finishIfDone();
    }

    void finishIfDone()
    {
        // A stop still waits here for any request that its cancel did not remove.
        if (!moreToSend() && m_outstanding.isEmpty())
            m_loop.quit();
    }

    // Held by reference, so the caller's options must outlive the run.
    const RunOptions &m_options;
    std::function<void(const RunProgress &)> m_progress;
    std::function<bool()> m_stopRequested;
    const qint64 m_total;
    const int m_limit;
    std::unique_ptr<GatewayClient> m_client;
    ReplyCollector m_collector;
    // Requests in flight, keyed by the gateway's request id; the limit counts this table's size.
    QHash<QString, Pending> m_outstanding;
    QEventLoop m_loop;
    QTimer m_rateTimer;
    QElapsedTimer m_clock;
    std::optional<ArrivalSchedule> m_schedule;
    std::optional<qint64> m_nextDueNs;
    bool m_scheduleEnded = false;
    bool m_waitingForSlot = false;
    // Index of the next request to start or drop; modulo the line count, it also picks that
    // request's line.
    qint64 m_next = 0;
    qint64 m_lastOutcomeNs = 0;
    bool m_stopping = false;
    RunSummary m_summary;
    RunSeriesBuilder m_series;
    RunRecorder m_recorder;
};
} // namespace

RunSummary runNoWait(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                     const std::function<bool()> &stopRequested)
{
    return NoWaitRun(options, progress, stopRequested).exec();
}
