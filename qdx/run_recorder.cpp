/*
 * Keeps one thread's figures of a load run and merges them into the run report. The constructor
 * sizes a tally per request line and gives per-line histograms only to the lines listed in
 * lineHistograms. sent(), replied(), ended() and noteFailure() update the tallies, the whole-run
 * latency histograms and the per-second buffer as requests progress; addTo() flushes that buffer
 * and adds everything to a report that other recorders add to as well. RunText builds the failure
 * and status texts the report shows, asking the gateway client for error wording.
 */
#include "qdx/run_recorder.h"

#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_error.h"

namespace {
// Joins the non-empty fields of a request line with single spaces, giving the line's text in the
// report.
QString lineText(const RequestLines::FileLine &line)
{
    QStringList words;
    for (const QString &word : {line.fields.requestKind, line.fields.zebCommand, line.fields.ci, line.fields.request}) {
        if (!word.isEmpty())
            words.append(word);
    }
    return words.join(QLatin1Char(' '));
}
} // namespace

RunRecorder::RunRecorder(const RunOptions &options, RunSeriesBuilder &series)
    : m_options(options)
    , m_seconds(series)
    , m_lines(size_t(options.lines.size()))
{
    // Indexes outside the line list are skipped; addTo later uses the same null test to decide
    // which report lines get histograms.
    for (int index : options.lineHistograms) {
        if (index >= 0 && index < options.lines.size()) {
            m_lines[size_t(index)].response = std::make_shared<LatencyHdr>();
            m_lines[size_t(index)].service = std::make_shared<LatencyHdr>();
        }
    }
}

// line indexes options.lines, not the file's line number.
void RunRecorder::sent(int line, qint64 scheduledNs, qint64 sentNs)
{
    ++m_lines[size_t(line)].sent;
    // Schedule lag, sent time minus planned time, is recorded only when the run follows a
    // schedule.
    if (m_options.schedule)
        m_lag.recordNs(sentNs - scheduledNs);
}

void RunRecorder::replied(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, qint16 status, qint16 subStatus,
                          bool error, const RunJudge::Verdict &verdict)
{
    RequestRecord record;
    record.scheduledNs = scheduledNs;
    record.sentNs = sentNs;
    record.line = m_options.lines[line].number;
    record.status = status;
    record.subStatus = subStatus;
    // Response time counts from the planned moment, service time from the actual send: planned 0,
    // sent 2 ms, reply at 10 ms gives 10 ms and 8 ms.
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
    // The constructor sets both pointers together, so one test covers both histograms.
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
    // Entries are bucketed by whole seconds of nowNs: 2'500'000'000 ns lands in second 2.
    m_seconds.add({nowNs / 1'000'000'000, record.responseNs, record.serviceNs, error, verdict.failed});
    if (m_options.onRecord)
        m_options.onRecord(record);
}

void RunRecorder::ended(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, RequestRecord::Outcome outcome)
{
    // Every outcome but Cancelled counts as an error; Dropped also counts as dropped.
    const bool error = outcome != RequestRecord::Outcome::Cancelled;
    if (error)
        ++m_lines[size_t(line)].errors;
    if (outcome == RequestRecord::Outcome::Dropped)
        ++m_lines[size_t(line)].dropped;
    // -1 latencies mark an entry that has no reply time.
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

// Keeps the first message only, so the report shows a line's earliest failure.
void RunRecorder::noteFailure(int line, const QString &what)
{
    RunReport::Line &tally = m_lines[size_t(line)];
    if (tally.firstFailure.isEmpty())
        tally.firstFailure = what;
}

void RunRecorder::addTo(RunReport &report)
{
    // Pushes buffered per-second entries out before the figures are merged.
    flush();
    report.response.add(m_response);
    report.service.add(m_service);
    report.scheduleLag.add(m_lag);
    report.failedExpectations += m_failedExpectations;
    // The first recorder to add fills the report's lines, with histograms on the same lines as its
    // own; later recorders add into them by index, so each must share the same options.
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
        // Across recorders, the first non-empty failure in adding order wins.
        if (to.firstFailure.isEmpty())
            to.firstFailure = from.firstFailure;
        if (to.response && from.response) {
            to.response->add(*from.response);
            to.service->add(*from.service);
        }
    }
}

namespace RunText {
QString describe(const RequestLines::FileLine &line, const QString &what)
{
    return QStringLiteral("line %1: %2").arg(line.number).arg(what);
}

// caughtError swallows a library error, leaving the text empty; the callers trim the blank this
// leaves.
QString errorText(GatewayClient &client, qint16 status, qint16 subStatus)
{
    // A text the library cannot give is left out of the report.
    QString text;
    caughtError([&]() { text = client.ErrorText(status, subStatus); });
    return text;
}

QString statusText(GatewayClient &client, qint16 status, qint16 subStatus)
{
    // With no error text, "status 4/6 " trims to "status 4/6".
    return QStringLiteral("status %1/%2 %3")
        .arg(status)
        .arg(subStatus)
        .arg(errorText(client, status, subStatus))
        .trimmed();
}

QString refusedText(GatewayClient &client, qint16 code)
{
    // The text for return code C is asked of the library as the pair 7/C; with none the result
    // reads "return code 5:" for C = 5.
    return QStringLiteral("return code %1: %2").arg(code).arg(errorText(client, 7, code)).trimmed();
}
} // namespace RunText
