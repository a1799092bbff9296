#include "qdx/load_run.h"
#include "requests/replay_key.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/reply_block.h"
#include "gateway/core/gateway_error.h"
#include "qdx/reply_collector.h"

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
constexpr int TickMs = 200;

QString lineText(const RequestLines::FileLine &line)
{
    QStringList words;
    for (const QString &word : {line.fields.requestKind, line.fields.zebCommand, line.fields.ci, line.fields.request}) {
        if (!word.isEmpty())
            words.append(word);
    }
    return words.join(QLatin1Char(' '));
}

// One thread's share of a run's figures: whole-run histograms, every line's tally and its entries
// for the per-second series. The run adds the threads' shares up at the end.
class Recorder final
{
public:
    Recorder(const RunOptions &options, RunSeriesBuilder &series)
        : m_options(options)
        , m_seconds(series)
        , m_lines(size_t(options.lines.size()))
    {
        for (int index : options.lineHistograms) {
            if (index >= 0 && index < options.lines.size()) {
                m_lines[size_t(index)].response = std::make_shared<LatencyHdr>();
                m_lines[size_t(index)].service = std::make_shared<LatencyHdr>();
            }
        }
    }

    void sent(int line, qint64 scheduledNs, qint64 sentNs)
    {
        ++m_lines[size_t(line)].sent;
        if (m_options.schedule)
            m_lag.recordNs(sentNs - scheduledNs);
    }

    // A reply came; `error` when it counts as an error of the run, `verdict` what its line's
    // expectations said.
    void replied(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, qint16 status, qint16 subStatus, bool error,
                 const RunJudge::Verdict &verdict)
    {
        RequestRecord record;
        record.scheduledNs = scheduledNs;
        record.sentNs = sentNs;
        record.line = m_options.lines[line].number;
        record.status = status;
        record.subStatus = subStatus;
        record.responseNs = nowNs - scheduledNs;
        record.serviceNs = nowNs - sentNs;
        record.expectationChecked = verdict.checked;
        record.expectationFailed = verdict.failed;
        if (verdict.failed)
            record.expectationMessage = verdict.message;
        m_response.recordNs(record.responseNs);
        m_service.recordNs(record.serviceNs);
        RunReport::Line &tally = m_lines[size_t(line)];
        ++tally.replied;
        if (tally.response) {
            tally.response->recordNs(record.responseNs);
            tally.service->recordNs(record.serviceNs);
        }
        if (verdict.failed) {
            ++m_failedExpectations;
            ++tally.failedExpectations;
            if (tally.firstFailure.isEmpty())
                tally.firstFailure = verdict.message;
        }
        if (error)
            ++tally.errors;
        m_seconds.add({nowNs / 1'000'000'000, record.responseNs, record.serviceNs, error, verdict.failed});
        if (m_options.onRecord)
            m_options.onRecord(record);
    }

    // A request ended without a reply: timed out, failed, cancelled or dropped.
    void ended(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, RequestRecord::Outcome outcome)
    {
        const bool error = outcome != RequestRecord::Outcome::Cancelled;
        if (error)
            ++m_lines[size_t(line)].errors;
        if (outcome == RequestRecord::Outcome::Dropped)
            ++m_lines[size_t(line)].dropped;
        m_seconds.add({nowNs / 1'000'000'000, -1, -1, error, false});
        if (m_options.onRecord) {
            RequestRecord record;
            record.scheduledNs = scheduledNs;
            record.sentNs = sentNs;
            record.line = m_options.lines[line].number;
            record.outcome = outcome;
            m_options.onRecord(record);
        }
    }

    void noteFailure(int line, const QString &what)
    {
        RunReport::Line &tally = m_lines[size_t(line)];
        if (tally.firstFailure.isEmpty())
            tally.firstFailure = what;
    }

    void flush() { m_seconds.flush(); }
    bool holdsEntries() const { return !m_seconds.empty(); }

    // Adds this share to the run's report.
    void addTo(RunReport &report)
    {
        flush();
        report.response.add(m_response);
        report.service.add(m_service);
        report.scheduleLag.add(m_lag);
        report.failedExpectations += m_failedExpectations;
        if (report.lines.isEmpty()) {
            for (int i = 0; i < m_options.lines.size(); ++i) {
                RunReport::Line line;
                line.number = m_options.lines[i].number;
                line.text = lineText(m_options.lines[i]);
                if (m_lines[size_t(i)].response) {
                    line.response = std::make_shared<LatencyHdr>();
                    line.service = std::make_shared<LatencyHdr>();
                }
                report.lines.append(line);
            }
        }
        for (int i = 0; i < m_options.lines.size(); ++i) {
            RunReport::Line &to = report.lines[i];
            const RunReport::Line &from = m_lines[size_t(i)];
            to.sent += from.sent;
            to.dropped += from.dropped;
            to.replied += from.replied;
            to.errors += from.errors;
            to.failedExpectations += from.failedExpectations;
            if (to.firstFailure.isEmpty())
                to.firstFailure = from.firstFailure;
            if (to.response && from.response) {
                to.response->add(*from.response);
                to.service->add(*from.service);
            }
        }
    }

private:
    const RunOptions &m_options;
    SecondBuffer m_seconds;
    std::vector<RunReport::Line> m_lines;
    LatencyHdr m_response;
    LatencyHdr m_service;
    LatencyHdr m_lag;
    qint64 m_failedExpectations = 0;
};

qint64 plannedTotal(const RunOptions &options)
{
    const qint64 lines = options.lines.size();
    if (options.repeat)
        return lines * std::max<qint64>(0, *options.repeat);
    if (options.durationMs || (options.schedule && options.schedule->lengthNs()))
        return std::numeric_limits<qint64>::max(); // the clock or the schedule ends the run
    return lines;
}

QString describe(const RequestLines::FileLine &line, const QString &what)
{
    return QStringLiteral("line %1: %2").arg(line.number).arg(what);
}

QString errorText(GatewayClient &client, qint16 status, qint16 subStatus)
{
    // A text the library cannot give is left out of the report.
    QString text;
    caughtError([&]() { text = client.ErrorText(status, subStatus); });
    return text;
}

QString statusText(GatewayClient &client, qint16 status, qint16 subStatus)
{
    return QStringLiteral("status %1/%2 %3")
        .arg(status)
        .arg(subStatus)
        .arg(errorText(client, status, subStatus))
        .trimmed();
}

QString refusedText(GatewayClient &client, qint16 code)
{
    return QStringLiteral("return code %1: %2").arg(code).arg(errorText(client, 7, code)).trimmed();
}

// No-wait: one thread, up to `concurrency` requests in flight (open model: requests due by the
// schedule, up to maxInFlight), replies at the collector.
class NoWaitRun final
{
public:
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
        m_collector.onReply = [this](CollectedReply &&reply) { replied(reply); };
        m_outstanding.reserve(m_limit * 2);
    }

    RunSummary exec()
    {
        QTimer tick;
        tick.setObjectName(QStringLiteral("progressTick"));
        tick.setInterval(TickMs);
        QObject::connect(&tick, &QTimer::timeout, &m_loop, [this] { onTick(); });
        m_rateTimer.setObjectName(QStringLiteral("rateTimer"));
        m_rateTimer.setSingleShot(true);
        m_rateTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_rateTimer, &QTimer::timeout, &m_loop, [this] { pump(); });
        m_clock.start();
        tick.start();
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
        return m_schedule || !m_options.durationMs || m_clock.elapsed() < *m_options.durationMs;
    }

    void armTimer(qint64 leftNs)
    {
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
        while (moreToSend() && m_outstanding.size() < m_limit) {
            if (m_options.rate > 0) {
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
        m_recorder.ended(lineIndex, *m_nextDueNs, -1, nowNs, RequestRecord::Outcome::Dropped);
        const QString what = describe(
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
        route.key = runKey(m_options.lines, index);
        RunJudge::Request request = RunJudge::prepare(m_options, index);
        RequestSend::Call call = RequestSend::prepare(request.fields, route, false);
        QObject *callback = &m_collector;
        const qint64 startNs = m_clock.nsecsElapsed();
        if (!m_schedule)
            scheduledNs = startNs; // a closed model has no schedule of its own: due when it leaves
        ++m_summary.sent;
        if (lateStart)
            ++m_summary.lateStarts;
        m_recorder.sent(lineIndex, scheduledNs, startNs);
        qint16 code = 0;
        if (const std::optional<GatewayError> error =
                caughtError([&]() { code = RequestSend::send(*m_client, call, callback); })) {
            failed(lineIndex, scheduledNs, startNs, error->report());
            return;
        }
        if (code != 0) {
            failed(lineIndex, scheduledNs, startNs, refusedText(*m_client, code));
            return;
        }
        const QString id = ReplyBlock::variantText(call.requestId);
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
        const QString text = describe(m_options.lines[lineIndex], what);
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
        const auto found = m_outstanding.constFind(reply.requestId);
        if (found == m_outstanding.cend()) {
            ++m_summary.lateReplies;
            return;
        }
        const Pending pending = *found;
        m_outstanding.erase(found);
        const qint64 nowNs = m_clock.nsecsElapsed();
        ++m_summary.replied;
        m_lastOutcomeNs = nowNs;
        const RequestLines::FileLine &line = m_options.lines[pending.line];
        RunJudge::Verdict verdict;
        if (pending.prepared)
            verdict = RunJudge::judge(m_options, {{}, pending.prepared},
                                      Expect::replyOf(reply, nowNs - pending.startNs), m_summary.expectations);
        QString problem;
        if (reply.status != 0 && !verdict.errorExpected) {
            ++m_summary.errorReplies;
            problem = describe(line, statusText(*m_client, reply.status, reply.subStatus));
        } else if (reply.status == 0 && m_options.expectEcho && !echoes(line, reply.text)) {
            ++m_summary.mismatched;
            problem = describe(line, QStringLiteral("reply %1 does not hold its request's text").arg(reply.requestId));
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
        const qint64 limitNs = qint64(m_options.timeoutSeconds) * 1'000'000'000;
        const qint64 nowNs = m_clock.nsecsElapsed();
        QStringList expired;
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
            cancel(id);
            ++m_summary.timedOut;
            outcome();
            m_recorder.ended(pending.line, pending.scheduledNs, pending.startNs, m_lastOutcomeNs,
                             RequestRecord::Outcome::TimedOut);
            const QString text = describe(m_options.lines[pending.line],
                                          QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds));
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
        caughtError([&]() { cancelled = m_client->CancelRequest(context, requestId, name); });
        return cancelled;
    }

    // Stops starting requests and cancels those in flight; one the gateway no longer holds is still
    // waited for, up to its timeout.
    void stop()
    {
        m_stopping = true;
        m_rateTimer.stop();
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
        if (!moreToSend() && m_outstanding.isEmpty())
            m_loop.quit();
    }

    const RunOptions &m_options;
    std::function<void(const RunProgress &)> m_progress;
    std::function<bool()> m_stopRequested;
    const qint64 m_total;
    const int m_limit;
    std::unique_ptr<GatewayClient> m_client;
    ReplyCollector m_collector;
    QHash<QString, Pending> m_outstanding;
    QEventLoop m_loop;
    QTimer m_rateTimer;
    QElapsedTimer m_clock;
    std::optional<ArrivalSchedule> m_schedule;
    std::optional<qint64> m_nextDueNs;
    bool m_scheduleEnded = false;
    bool m_waitingForSlot = false;
    qint64 m_next = 0;
    qint64 m_lastOutcomeNs = 0;
    bool m_stopping = false;
    RunSummary m_summary;
    RunSeriesBuilder m_series;
    Recorder m_recorder;
};

// Waited: `concurrency` worker threads (open model: maxInFlight), each with its own client object,
// each waiting for its reply. The threads share a few recorders, each behind a lock of its own, so
// a thousand workers do not hold a thousand sets of histograms.
class WaitedRun final
{
public:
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
        const int stripes = std::clamp(m_workers, 1, 8);
        for (int i = 0; i < stripes; ++i)
            m_stripes.push_back(std::make_unique<Stripe>(m_record ? m_recordOptions : m_options, m_series));
    }

    RunSummary exec()
    {
        const int workers = m_workers;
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
            QObject::connect(threads.back().get(), &QThread::finished, &loop, [&running, &loop] {
                if (--running == 0)
                    loop.quit();
            });
        }
        QTimer tick;
        tick.setObjectName(QStringLiteral("progressTick"));
        tick.setInterval(TickMs);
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
        summary.scheduled = summary.sent + summary.dropped;
        summary.interrupted = m_interrupted;
        summary.stoppedOnError = m_stoppedOnError;
        summary.stoppedOnFailure = m_stoppedOnFailure;
        summary.firstError = m_firstError;
        return summary;
    }

private:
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

    struct Stripe
    {
        Stripe(const RunOptions &options, RunSeriesBuilder &series)
            : recorder(options, series)
        {
        }
        QMutex mutex;
        Recorder recorder;
    };

    // The next request to send and when it is due; nothing when the run has no more.
    struct Slot
    {
        qint64 index = 0;
        qint64 dueNs = 0;
    };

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
        if (!m_schedule) {
            const qint64 index = m_next.fetch_add(1);
            if (index >= m_total)
                return std::nullopt;
            const qint64 dueNs = m_options.rate > 0 ? qint64(double(index) * 1e9 / m_options.rate) : 0;
            return Slot{index, dueNs};
        }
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
        const QVariant timeout = QString::number(m_options.timeoutSeconds);
        const qint64 timeoutNs = qint64(m_options.timeoutSeconds) * 1'000'000'000;
        for (;;) {
            if (m_stop.load())
                return;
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
                          describe(line, QStringLiteral("dropped: no free worker of %1 within %2 s")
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
            const qint64 scheduledNs = m_schedule ? slot->dueNs : startNs;
            ++part.sent;
            part.lateStarts += lateStart ? 1 : 0;
            {
                const QMutexLocker lock(&stripe.mutex);
                stripe.recorder.sent(lineIndex, scheduledNs, startNs);
            }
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
                error(stripe, lineIndex, describe(line, problem.isEmpty() ? refusedText(client, code) : problem));
            } else if (call.replyStatus == 3 && call.replySubStatus == 19) {
                ++part.timedOut;
                {
                    const QMutexLocker lock(&stripe.mutex);
                    stripe.recorder.ended(lineIndex, scheduledNs, startNs, endNs, RequestRecord::Outcome::TimedOut);
                    stripe.recorder.flush();
                }
                error(stripe, lineIndex,
                      describe(line, QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds)));
            } else {
                ++part.replied;
                RunJudge::Verdict verdict;
                if (request.prepared)
                    verdict = RunJudge::judge(m_options, request, Expect::replyOf(client, call, endNs - startNs),
                                              part.expectations);
                QString complaint;
                if (call.replyStatus != 0 && !verdict.errorExpected) {
                    ++part.errorReplies;
                    complaint = describe(line, statusText(client, call.replyStatus, call.replySubStatus));
                } else if (call.replyStatus == 0 && m_options.expectEcho && !echoes(line, call.request)) {
                    ++part.mismatched;
                    complaint = describe(line, QStringLiteral("the reply does not hold its request's text"));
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
                if (verdict.failed && m_options.stopOnFailure && !m_stop.exchange(true))
                    m_stoppedOnFailure = true;
            }
            ++m_done;
        }
    }

    const RunOptions &m_options;
    RunOptions m_recordOptions; // the options with onRecord made safe for many threads
    std::function<void(const RequestRecord &)> m_record;
    QMutex m_recordMutex;
    std::function<void(const RunProgress &)> m_progress;
    std::function<bool()> m_stopRequested;
    const qint64 m_total;
    const int m_workers;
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

namespace RunJudge {
Request prepare(const RunOptions &options, qint64 index)
{
    Request request;
    if (!options.file) {
        request.fields = options.lines[int(index % options.lines.size())].fields;
        return request;
    }
    RequestFile::Prepared prepared = RequestFile::prepare(*options.file, index);
    request.fields = prepared.fields;
    if (prepared.hasExpectations())
        request.prepared = std::make_shared<const RequestFile::Prepared>(std::move(prepared));
    return request;
}

Verdict judge(const RunOptions &options, const Request &request, const Expect::Reply &reply, ExpectationCounts &counts)
{
    Verdict verdict;
    if (!request.prepared || !options.file)
        return verdict;
    const Expect::Result result = request.prepared->check(reply);
    ++counts.checked;
    verdict.checked = true;
    if (!result.passed()) {
        ++counts.failed;
        verdict.failed = true;
        verdict.message = result.text();
        if (counts.reports.size() < ExpectationCounts::KeptReports)
            counts.reports.append(RequestFile::failureReport(*request.prepared, options.file->name, result));
    } else if (reply.status != 0 && request.prepared->line->expectations->judgesStatus()) {
        verdict.errorExpected = true;
        ++counts.expectedErrors;
    }
    return verdict;
}
} // namespace RunJudge

QString runKey(const QList<RequestLines::FileLine> &lines, qint64 index)
{
    const qint64 count = lines.size();
    const qint64 pass = index / count; // how often this line went out before
    return ReplayKey::text(lines[int(index % count)].number, ReplayKey::countAfter(pass));
}

bool echoes(const RequestLines::FileLine &line, const QString &replyText)
{
    // Directives steer the answer and are not part of it.
    const QStringList words = line.fields.request.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return std::all_of(words.cbegin(), words.cend(), [&replyText](const QString &word) {
        return word.startsWith(QLatin1Char('!')) || replyText.contains(word);
    });
}

RunSummary runLoad(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                   const std::function<bool()> &stopRequested)
{
    if (options.lines.isEmpty() || options.concurrency < 1 || options.maxInFlight < 1)
        return {};
    if (options.waited)
        return WaitedRun(options, progress, stopRequested).exec();
    return NoWaitRun(options, progress, stopRequested).exec();
}
