/*
 * Holds what the waited and the no-wait runners share: how many requests a run plans, the request
 * and the verdict at each index, the replay key and the echo check. runLoad rejects unusable
 * options and hands the run to one of the two runners.
 */
#include "qdx/load_run.h"

#include "qdx/no_wait_run.h"
#include "qdx/waited_run.h"
#include "requests/replay_key.h"

#include <algorithm>
#include <limits>

qint64 plannedTotal(const RunOptions &options)
{
    const qint64 lines = options.lines.size();
    // A set repeat wins over a duration. For example, three lines with repeat 4 plan 12 requests,
    // and a negative repeat plans none.
    if (options.repeat)
        return lines * std::max<qint64>(0, *options.repeat);
    if (options.durationMs || (options.schedule && options.schedule->lengthNs()))
        return std::numeric_limits<qint64>::max(); // the clock or the schedule ends the run
    return lines;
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
    request.fields = std::move(prepared.fields); // the verdict needs the line and its values, not these
    // The prepared request is kept only when its line has expectations, so judge has nothing to
    // check for the other lines.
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
        // Matching is by substring, not by whole word, and a request with no words echoes any
        // reply.
        return word.startsWith(QLatin1Char('!')) || replyText.contains(word);
    });
}

RunSummary runLoad(const RunOptions &options, const std::function<void(const RunProgress &)> &progress,
                   const std::function<bool()> &stopRequested)
{
    // An empty line list, a concurrency below 1 or a maxInFlight below 1 gives an empty summary;
    // maxInFlight is checked even for a closed-model run.
    if (options.lines.isEmpty() || options.concurrency < 1 || options.maxInFlight < 1)
        return {};
    if (options.waited)
        return runWaited(options, progress, stopRequested);
    return runNoWait(options, progress, stopRequested);
}
