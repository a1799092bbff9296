#pragma once

#include "gateway/stats/run_series.h"
#include "qdx/load_run.h"

#include <vector>

class GatewayClient;

// One thread's share of a run's figures: whole-run histograms, every line's tally and its entries
// for the per-second series. The run adds the threads' shares up at the end.
class RunRecorder final
{
public:
    RunRecorder(const RunOptions &options, RunSeriesBuilder &series);

    void sent(int line, qint64 scheduledNs, qint64 sentNs);
    // A reply came; `error` when it counts as an error of the run, `verdict` what its line's
    // expectations said.
    void replied(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, qint16 status, qint16 subStatus, bool error,
                 const RunJudge::Verdict &verdict);
    // A request ended without a reply: timed out, failed, cancelled or dropped.
    void ended(int line, qint64 scheduledNs, qint64 sentNs, qint64 nowNs, RequestRecord::Outcome outcome);
    // The first failure of a line is the one its report shows.
    void noteFailure(int line, const QString &what);

    void flush() { m_seconds.flush(); }
    bool holdsEntries() const { return !m_seconds.empty(); }

    // Adds this share to the run's report.
    void addTo(RunReport &report);

private:
    const RunOptions &m_options;
    SecondBuffer m_seconds;
    std::vector<RunReport::Line> m_lines;
    LatencyHdr m_response;
    LatencyHdr m_service;
    LatencyHdr m_lag;
    qint64 m_failedExpectations = 0;
};

// The texts a run's outcomes are reported with.
namespace RunText {
// "line N: what".
QString describe(const RequestLines::FileLine &line, const QString &what);
// "status S/SUB TEXT", the library's error text where it gives one.
QString statusText(GatewayClient &client, qint16 status, qint16 subStatus);
// "return code C: TEXT" for a send the library refused.
QString refusedText(GatewayClient &client, qint16 code);
} // namespace RunText
