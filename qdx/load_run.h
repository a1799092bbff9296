#pragma once

#include "gateway/client/reply_receiver.h"
#include "qdx/arrival_schedule.h"
#include "reports/request_record.h"
#include "reports/run_report.h"
#include "requests/request_lines.h"
#include "requests/request_send.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>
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
    double rate = 0;                  // closed model: requests started per second over the whole run; 0 = no limit
    bool stopOnError = false;
    qint64 maxErrors = 0;
    int timeoutSeconds = 60;          // per request
    RequestSend::Route route;         // gateway, client context, Vondrel, Server (key is per request)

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
    // Checks a reply against the expectations of its line (index into `lines`): nothing when it
    // meets them (or the line has none), else what was expected and what came. Unset: no checks.
    std::function<std::optional<QString>(int line, const ReceivedReply &reply, qint64 serviceNs)> checkReply;
    // True when the line (index) carries expectations, so its records say passed or failed.
    std::function<bool(int line)> hasExpectations;
};

// What happened to every request of a run. Every request started ends as exactly one of replied,
// timed out, cancelled or failed, so sent balances against their sum; an open-model request that
// never started is dropped.
using RunSummary = RunReport;

// Live figures for a progress line.
struct RunProgress
{
    qint64 done = 0;
    qint64 errors = 0;
    qint64 elapsedNs = 0;
};

// Runs the requests through the gateway (from GatewayFactory) and returns what happened: counts,
// response and service time histograms, the per-second series and every line's tally (thresholds and
// the report's title and parameters are left to the caller). `progress` is called about every
// 200 ms; `stopRequested` is polled as often and ends the run like --stop-on-error when it answers
// true. Needs a QCoreApplication.
RunSummary runLoad(const RunOptions &options, const std::function<void(const RunProgress &)> &progress = {},
                   const std::function<bool()> &stopRequested = {});

// The replay key of the request at `index` in the run: "KEY", the line's number in the file, ".", and
// how often that line was sent, counted like the console counts (after 1000001 it starts at 1).
QString runKey(const QList<RequestLines::FileLine> &lines, qint64 index);
