#include "qdx/load_run.h"
#include "requests/replay_key.h"

#include "gateway/client/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "qdx/reply_collector.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QEventLoop>
#include <QHash>
#include <QMutex>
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

// Keeps every latency up to a cap, then a uniform sample of them (reservoir), so a long run's memory
// stays bounded while the percentiles stay representative.
class LatencySample
{
public:
    static constexpr size_t Cap = 4'000'000;

    void add(qint64 ns)
    {
        ++m_seen;
        if (m_values.size() < Cap) {
            m_values.push_back(ns);
            return;
        }
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        const quint64 slot = (m_state >> 11) % quint64(m_seen);
        if (slot < Cap)
            m_values[size_t(slot)] = ns;
    }
    void merge(const LatencySample &other)
    {
        for (qint64 value : other.m_values)
            add(value);
    }
    std::vector<qint64> take() { return std::move(m_values); }

private:
    std::vector<qint64> m_values;
    qint64 m_seen = 0;
    quint64 m_state = 0x853c49e6748fea9bULL;
};

qint64 plannedTotal(const RunOptions &options)
{
    const qint64 lines = options.lines.size();
    if (options.repeat)
        return lines * std::max<qint64>(0, *options.repeat);
    if (options.durationMs)
        return std::numeric_limits<qint64>::max();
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
    return QStringLiteral("status %1/%2 %3").arg(status).arg(subStatus).arg(errorText(client, status, subStatus)).trimmed();
}

QString refusedText(GatewayClient &client, qint16 code)
{
    return QStringLiteral("return code %1: %2").arg(code).arg(errorText(client, 7, code)).trimmed();
}

// No-wait: one thread, up to `concurrency` requests in flight, replies at the collector.
class NoWaitRun final
{
public:
    NoWaitRun(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
              const std::function<bool()> &stopRequested)
        : m_options(options)
        , m_progress(progress)
        , m_stopRequested(stopRequested)
        , m_total(plannedTotal(options))
        , m_client(GatewayFactory::createClient())
    {
        m_collector.onReply = [this](CollectedReply &&reply) { replied(reply); };
        m_outstanding.reserve(options.concurrency * 2);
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
        m_summary.latenciesNs = m_latencies.take();
        return m_summary;
    }

private:
    struct Pending
    {
        qint64 startNs = 0;
        int line = 0; // index into the lines
        std::shared_ptr<const RequestFile::Prepared> prepared; // when the line has expectations
    };

    bool moreToSend() const
    {
        if (m_stopping || m_next >= m_total)
            return false;
        return !m_options.durationMs || m_clock.elapsed() < *m_options.durationMs;
    }

    void pump()
    {
        while (moreToSend() && m_outstanding.size() < m_options.concurrency) {
            if (m_options.rate > 0) {
                const qint64 dueNs = qint64(double(m_next) * 1e9 / m_options.rate);
                const qint64 nowNs = m_clock.nsecsElapsed();
                if (nowNs < dueNs) {
                    if (!m_rateTimer.isActive())
                        m_rateTimer.start(int(std::ceil(double(dueNs - nowNs) / 1e6)));
                    return;
                }
            }
            sendOne();
        }
        finishIfDone();
    }

    void sendOne()
    {
        const qint64 index = m_next++;
        const int lineIndex = int(index % m_options.lines.size());
        const RequestLines::FileLine &line = m_options.lines[lineIndex];
        RequestSend::Route route = m_options.route;
        route.key = runKey(m_options.lines, index);
        RunJudge::Request request = RunJudge::prepare(m_options, index);
        RequestSend::Call call = RequestSend::prepare(request.fields, route, false);
        QObject *callback = &m_collector;
        const qint64 startNs = m_clock.nsecsElapsed();
        ++m_summary.sent;
        qint16 code = 0;
        if (const std::optional<GatewayError> error =
                caughtError([&]() { code = RequestSend::send(*m_client, call, callback); })) {
            failed(line, error->report());
            return;
        }
        if (code != 0) {
            failed(line, refusedText(*m_client, code));
            return;
        }
        const QString id = ReplyBlock::variantText(call.requestId);
        if (id.isEmpty() || m_outstanding.contains(id)) {
            // Without an identifier of its own the reply could not be told apart: count it as failed.
            failed(line, QStringLiteral("the gateway gave no usable request identifier"));
            return;
        }
        m_outstanding.insert(id, Pending{startNs, lineIndex, std::move(request.prepared)});
    }

    void outcome() { m_lastOutcomeNs = m_clock.nsecsElapsed(); }

    void failed(const RequestLines::FileLine &line, const QString &what)
    {
        ++m_summary.failed;
        outcome();
        error(describe(line, what));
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
            ++m_summary.late;
            return;
        }
        const Pending pending = *found;
        m_outstanding.erase(found);
        const qint64 nowNs = m_clock.nsecsElapsed();
        m_latencies.add(nowNs - pending.startNs);
        ++m_summary.replied;
        outcome();
        const RequestLines::FileLine &line = m_options.lines[pending.line];
        RunJudge::Verdict verdict;
        if (pending.prepared)
            verdict = RunJudge::judge(m_options, {{}, pending.prepared}, Expect::replyOf(reply, nowNs - pending.startNs),
                                      m_summary.expectations);
        if (reply.status != 0 && !verdict.errorExpected) {
            ++m_summary.errorReplies;
            error(describe(line, statusText(*m_client, reply.status, reply.subStatus)));
        } else if (m_options.expectEcho && !echoes(line, reply.text)) {
            ++m_summary.mismatched;
            error(describe(line, QStringLiteral("reply %1 does not hold its request's text").arg(reply.requestId)));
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
        if (m_progress)
            m_progress({m_summary.replied + m_summary.timedOut + m_summary.failed + m_summary.cancelled,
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
            const int line = found->line;
            m_outstanding.erase(found);
            cancel(id);
            ++m_summary.timedOut;
            outcome();
            error(describe(m_options.lines[line], QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds)));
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
            if (cancel(id) > 0) {
                m_outstanding.remove(id);
                ++m_summary.cancelled;
                outcome();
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
    std::unique_ptr<GatewayClient> m_client;
    ReplyCollector m_collector;
    QHash<QString, Pending> m_outstanding;
    QEventLoop m_loop;
    QTimer m_rateTimer;
    QElapsedTimer m_clock;
    qint64 m_next = 0;
    qint64 m_lastOutcomeNs = 0;
    bool m_stopping = false;
    RunSummary m_summary;
    LatencySample m_latencies;
};

// Waited: `concurrency` worker threads, each with its own client object, each waiting for its reply.
class WaitedRun final
{
public:
    WaitedRun(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
              const std::function<bool()> &stopRequested)
        : m_options(options)
        , m_progress(progress)
        , m_stopRequested(stopRequested)
        , m_total(plannedTotal(options))
    {
    }

    RunSummary exec()
    {
        const int workers = m_options.concurrency;
        m_parts.resize(size_t(workers));
        std::vector<std::unique_ptr<GatewayClient>> clients;
        for (int i = 0; i < workers; ++i)
            clients.push_back(GatewayFactory::createClient());

        QEventLoop loop;
        int running = workers;
        std::vector<std::unique_ptr<QThread>> threads;
        m_clock.start();
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back(QThread::create([this, i, client = clients[size_t(i)].get()] { work(*client, m_parts[size_t(i)]); }));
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
        LatencySample latencies;
        for (const Part &part : m_parts) {
            summary.sent += part.sent;
            summary.replied += part.replied;
            summary.errorReplies += part.errorReplies;
            summary.mismatched += part.mismatched;
            summary.timedOut += part.timedOut;
            summary.failed += part.failed;
            summary.elapsedNs = std::max(summary.elapsedNs, part.lastOutcomeNs);
            latencies.merge(part.latencies);
            summary.expectations.merge(part.expectations);
        }
        summary.latenciesNs = latencies.take();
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
        qint64 lastOutcomeNs = 0;
        LatencySample latencies;
        ExpectationCounts expectations;
    };

    void error(const QString &what)
    {
        ++m_errors;
        {
            const QMutexLocker lock(&m_errorMutex);
            if (m_firstError.isEmpty())
                m_firstError = what;
        }
        if (m_options.stopOnError && !m_stop.exchange(true))
            m_stoppedOnError = true;
    }

    bool waitForSlot(qint64 index)
    {
        if (m_options.rate <= 0)
            return true;
        const qint64 dueNs = qint64(double(index) * 1e9 / m_options.rate);
        for (;;) {
            if (m_stop.load())
                return false;
            const qint64 leftNs = dueNs - m_clock.nsecsElapsed();
            if (leftNs <= 0)
                return true;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(leftNs, 50'000'000)));
        }
    }

    void work(GatewayClient &client, Part &part)
    {
        const QVariant timeout = QString::number(m_options.timeoutSeconds);
        for (;;) {
            if (m_stop.load())
                return;
            if (m_options.durationMs && m_clock.elapsed() >= *m_options.durationMs)
                return;
            const qint64 index = m_next.fetch_add(1);
            if (index >= m_total || !waitForSlot(index))
                return;
            const RequestLines::FileLine &line = m_options.lines[int(index % m_options.lines.size())];
            RequestSend::Route route = m_options.route;
            route.key = runKey(m_options.lines, index);
            const RunJudge::Request request = RunJudge::prepare(m_options, index);
            RequestSend::Call call = RequestSend::prepare(request.fields, route, true, timeout);
            const qint64 startNs = m_clock.nsecsElapsed();
            ++part.sent;
            qint16 code = 0;
            QString problem;
            if (const std::optional<GatewayError> raised = caughtError([&]() { code = RequestSend::send(client, call); }))
                problem = raised->report();
            const qint64 endNs = m_clock.nsecsElapsed();
            part.lastOutcomeNs = endNs;
            if (!problem.isEmpty() || code != 0) {
                ++part.failed;
                error(describe(line, problem.isEmpty() ? refusedText(client, code) : problem));
            } else if (call.replyStatus == 3 && call.replySubStatus == 19) {
                ++part.timedOut;
                error(describe(line, QStringLiteral("no reply within %1 s").arg(m_options.timeoutSeconds)));
            } else {
                ++part.replied;
                part.latencies.add(endNs - startNs);
                RunJudge::Verdict verdict;
                if (request.prepared)
                    verdict = RunJudge::judge(m_options, request, Expect::replyOf(client, call, endNs - startNs),
                                              part.expectations);
                if (call.replyStatus != 0 && !verdict.errorExpected) {
                    ++part.errorReplies;
                    error(describe(line, statusText(client, call.replyStatus, call.replySubStatus)));
                } else if (m_options.expectEcho && !echoes(line, call.request)) {
                    ++part.mismatched;
                    error(describe(line, QStringLiteral("the reply does not hold its request's text")));
                }
                if (verdict.failed && m_options.stopOnFailure && !m_stop.exchange(true))
                    m_stoppedOnFailure = true;
            }
            ++m_done;
        }
    }

    const RunOptions &m_options;
    std::function<void(const RunProgress &)> m_progress;
    std::function<bool()> m_stopRequested;
    const qint64 m_total;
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

void ExpectationCounts::merge(const ExpectationCounts &other)
{
    checked += other.checked;
    failed += other.failed;
    expectedErrors += other.expectedErrors;
    for (const QString &report : other.reports) {
        if (reports.size() < KeptReports)
            reports.append(report);
    }
}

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
    if (!result.passed()) {
        ++counts.failed;
        verdict.failed = true;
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
    if (options.lines.isEmpty() || options.concurrency < 1)
        return {};
    if (options.waited)
        return WaitedRun(options, progress, stopRequested).exec();
    return NoWaitRun(options, progress, stopRequested).exec();
}
