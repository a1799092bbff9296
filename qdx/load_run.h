#pragma once

#include "gateway/client/reply_receiver.h"
#include "qdx/arrival_schedule.h"
#include "reports/request_record.h"
#include "reports/run_report.h"
#include "requests/request_file.h"
#include "requests/request_lines.h"
#include "requests/request_send.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What `qdx run` asks for.
struct RunOptions
{
    QList<RequestLines::FileLine> lines;
    std::optional<qint64> repeat;     // passes over the lines; 1 when neither this nor duration is set
    std::optional<qint64> durationMs; // stop starting requests after this long
    int concurrency = 1;              // closed model: requests in flight (no-wait) or waiting workers
    bool waited = false;
    double rate = 0; // closed model: requests started per second over the whole run; 0 = no limit
    bool stopOnError = false;
    qint64 maxErrors = 0;
    int timeoutSeconds = 60;  // per request
    bool expectEcho = false;  // a status-0 reply must hold its line's request words (else mismatched)
    RequestSend::Route route; // gateway, client context, Vondrel, Server (key is per request)

    // Open model: requests are due by this schedule whatever the replies do, up to maxInFlight at
    // once (waited: that many worker threads). One that is due while maxInFlight are in flight starts
    // when a slot frees (a late start; its response time still runs from when it was due), or is
    // dropped, never sent, once it has waited its timeout.
    std::optional<ArrivalSchedule> schedule;
    int maxInFlight = 1000;

    // Lines (indexes into `lines`) that keep latency histograms of their own, for per-line thresholds.
    QSet<int> lineHistograms;
    // Called for every request once its outcome is known, one call at a time.
    std::function<void(const RequestRecord &)> onRecord;

    // The request file the lines came from, with placeholders and expectations: when set, each request
    // is made from it (RequestFile::prepare) and each reply checked against its line (RunJudge).
    std::shared_ptr<const RequestFile::File> file;
    bool stopOnFailure = false; // stop at the first failed expectation, like --stop-on-error
};

// What happened to every request of a run (reports/run_report.h): counts, response and service time
// histograms, the per-second series, every line's tally and what the expectations said. Every
// request started ends as exactly one of replied, timed out, cancelled or failed, so sent balances
// against their sum; an open-model request that never started is dropped.
using RunSummary = RunReport;

// Live figures for a progress line, given about every RunProgressTickMs.
constexpr int RunProgressTickMs = 200;
struct RunProgress
{
    qint64 done = 0;
    qint64 errors = 0;
    qint64 elapsedNs = 0;
};

// How many requests the run starts at most: the lines times the passes, or without end when the clock
// or the schedule ends it.
qint64 plannedTotal(const RunOptions &options);

// Whether a reply's text echoes the request of `line`: it holds each word of the line's request text
// (the text after the type word and CI) but its directives (`!delay=0`), so a reply handed to another
// request of the run is told apart when each line has a word of its own.
bool echoes(const RequestLines::FileLine &line, const QString &replyText);

// Where a run meets its request file: the request at an index (its fields, placeholders filled) and
// the verdict on its reply. Without a file, the lines' own fields and no verdict.
namespace RunJudge {
struct Request
{
    RequestSend::Fields fields;
    // Kept from the send to the reply only when the line has expectations.
    std::shared_ptr<const RequestFile::Prepared> prepared;
};
Request prepare(const RunOptions &options, qint64 index);

// The verdict on one reply: whether its line's expectations failed (reported into `counts`, and in
// `message` one line per failure) and whether an error status counts as an error of the run.
struct Verdict
{
    bool checked = false; // the line has expectations and the reply was held against them
    bool failed = false;
    bool errorExpected = false;
    QString message; // when failed: "expect …: expected …, got …", one a line
};
Verdict judge(const RunOptions &options, const Request &request, const Expect::Reply &reply, ExpectationCounts &counts);
} // namespace RunJudge

// Runs the requests through the gateway (from GatewayFactory) and returns what happened: counts,
// response and service time histograms, the per-second series, every line's tally and the
// expectations' verdicts (thresholds and the report's title and parameters are left to the caller).
// `progress` is called about every 200 ms; `stopRequested` is polled as often and ends the run like
// --stop-on-error when it answers true. Needs a QCoreApplication.
RunSummary runLoad(const RunOptions &options, const std::function<void(const RunProgress &)> &progress = {},
                   const std::function<bool()> &stopRequested = {});

// The replay key of the request at `index` in the run: "KEY", the line's number in the file, ".", and
// how often that line was sent, counted like the console counts (after 1000001 it starts at 1).
QString runKey(const QList<RequestLines::FileLine> &lines, qint64 index);
