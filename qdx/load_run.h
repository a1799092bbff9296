#pragma once

#include "requests/request_file.h"
#include "requests/request_lines.h"
#include "requests/request_send.h"

#include <QList>
#include <QString>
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
    int concurrency = 1;              // requests in flight (no-wait) or waiting workers
    bool waited = false;
    double rate = 0;                  // requests started per second over the whole run; 0 = no limit
    bool stopOnError = false;
    qint64 maxErrors = 0;
    int timeoutSeconds = 60;          // per request
    bool expectEcho = false;          // a status-0 reply must hold its line's request words (else mismatched)
    RequestSend::Route route;         // gateway, client context, Vondrel, Server (key is per request)
    // The request file the lines came from, with placeholders and expectations: when set, each request
    // is made from it (RequestFile::prepare) and each reply checked against its line (RunJudge).
    std::shared_ptr<const RequestFile::File> file;
    bool stopOnFailure = false;       // stop at the first failed expectation, like --stop-on-error
};

// What the expectations said over a run.
struct ExpectationCounts
{
    static constexpr int KeptReports = 10;

    qint64 checked = 0;       // replies checked against expectations
    qint64 failed = 0;        // of those, replies that failed one or more
    qint64 expectedErrors = 0; // replies with an error status that their line's status expectation accepted
    QStringList reports;      // the first KeptReports failures, each "FILE:LINE: TEXT" and its failures

    void merge(const ExpectationCounts &other);
};

// What happened to every request of a run. Every request started ends as exactly one of replied,
// timed out, cancelled or failed, so sent balances against their sum.
struct RunSummary
{
    qint64 sent = 0;       // handed to the gateway
    qint64 replied = 0;    // answered (any status but a waited time-out)
    qint64 errorReplies = 0; // of those, answered with a status other than 0 that no expectation accepted
    qint64 timedOut = 0;   // no reply within the timeout (no-wait ones are then cancelled)
    qint64 cancelled = 0;  // cancelled by the run when it stopped early
    qint64 failed = 0;     // refused by the send call or raised by the library
    qint64 late = 0;       // replies to requests already counted as timed out; not part of the balance
    qint64 mismatched = 0; // of the replies, status 0 without their line's request text (expectEcho)
    qint64 elapsedNs = 0;  // from the first send to the last outcome
    bool interrupted = false;
    bool stoppedOnError = false;
    QString firstError;    // what the first failed or erroneous request said
    ExpectationCounts expectations;
    bool stoppedOnFailure = false;
    std::vector<qint64> latenciesNs; // of the replies (a sample when there are very many)

    qint64 errors() const { return errorReplies + mismatched + timedOut + failed; }
    bool balanced() const { return sent == replied + timedOut + cancelled + failed; }
    double throughput() const { return elapsedNs > 0 ? double(replied) * 1e9 / double(elapsedNs) : 0; }
};

// Live figures for a progress line.
struct RunProgress
{
    qint64 done = 0;
    qint64 errors = 0;
    qint64 elapsedNs = 0;
};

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

// The verdict on one reply: whether its line's expectations failed (reported into `counts`) and
// whether an error status counts as an error of the run.
struct Verdict
{
    bool failed = false;
    bool errorExpected = false;
};
Verdict judge(const RunOptions &options, const Request &request, const Expect::Reply &reply, ExpectationCounts &counts);
} // namespace RunJudge

// Runs the requests through the gateway (from GatewayFactory) and returns what happened. `progress`
// is called about every 200 ms; `stopRequested` is polled as often and ends the run like
// --stop-on-error when it answers true. Needs a QCoreApplication.
RunSummary runLoad(const RunOptions &options, const std::function<void(const RunProgress &)> &progress = {},
                   const std::function<bool()> &stopRequested = {});

// The replay key of the request at `index` in the run: "KEY", the line's number in the file, ".", and
// how often that line was sent, counted like the console counts (after 1000001 it starts at 1).
QString runKey(const QList<RequestLines::FileLine> &lines, qint64 index);
