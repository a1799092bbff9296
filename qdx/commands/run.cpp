/*
 * Implements the run command. It checks the options into a RunOptions, reads the request file with
 * its variables and data, hands everything to runLoad, then prints and writes the resulting
 * RunSummary. Closed-model runs take --concurrency and --rate; open-model runs take an arrival
 * schedule from --arrival-rate or --stages plus --max-in-flight, and the two sets exclude each
 * other. SIGINT and SIGTERM are caught only while runLoad runs, through a flag that runLoad reads
 * via its stop callback. Afterwards thresholds are judged, the samples CSV and reports are
 * written, and the exit code follows a fixed order of checks.
 */
#include "qdx/commands/commands.h"

#include "gateway/core/gateway_error.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/load_run.h"
#include "qdx/output.h"
#include "qdx/request_inputs.h"
#include "qdx/terminal.h"
#include "reports/request_record.h"
#include "reports/run_report.h"
#include "reports/run_thresholds.h"
#include "requests/request_file.h"
#include "requests/request_lines.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <vector>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
// Set by the signal handler and read by runLoad's stop callback; volatile sig_atomic_t keeps that
// access defined inside a handler.
volatile std::sig_atomic_t g_stopSignal = 0;

// Only sets the flag and restores the default action, both allowed inside a signal handler; the
// load stops when runLoad next sees the flag.
extern "C" void onStopSignal(int signal)
{
    g_stopSignal = 1;
    std::signal(signal, SIG_DFL); // a second one ends the program at once
}

// Nanoseconds to milliseconds with three decimals: 1500000 ns gives "1.500".
QString ms(qint64 ns)
{
    return QString::number(double(ns) / 1e6, 'f', 3);
}
} // namespace

// Returns the exit code described in the help text. The checks at the end return the first one
// that applies.
int run(const QStringList &arguments)
{
    const QString command = QStringLiteral("run");
    const Common common;
    // Options with a QStringList of names accept both forms, so -n 5 and --repeat 5 are the same.
    const QCommandLineOption repeat(QStringList{QStringLiteral("n"), QStringLiteral("repeat")},
                                    QStringLiteral("Walk the file N times (default 1)."), QStringLiteral("N"));
    const QCommandLineOption duration(
        QStringList{QStringLiteral("d"), QStringLiteral("duration")},
        QStringLiteral("Walk the file again and again for this long: 30, 30s, 1500ms, 2m, 1h.\n"
                       "With --repeat too, whichever ends first."),
        QStringLiteral("D"));
    const QCommandLineOption concurrency(
        QStringList{QStringLiteral("c"), QStringLiteral("concurrency")},
        QStringLiteral("Requests in flight (no-wait) or waiting workers (--wait); default 1."), QStringLiteral("C"));
    const QCommandLineOption wait(QStringLiteral("wait"), QStringLiteral("Send waited, with C worker threads."));
    const QCommandLineOption noWait(QStringLiteral("no-wait"), QStringLiteral("Send no-wait, C in flight (default)."));
    const QCommandLineOption rate(QStringList{QStringLiteral("r"), QStringLiteral("rate")},
                                  QStringLiteral("Start at most R requests per second (default: no limit)."),
                                  QStringLiteral("R"));
    const QCommandLineOption stopOnError(QStringLiteral("stop-on-error"),
                                         QStringLiteral("Stop at the first error and cancel what is in flight."));
    const QCommandLineOption maxErrors(QStringLiteral("max-errors"),
                                       QStringLiteral("Errors (error replies, time-outs, failed sends) allowed before\n"
                                                      "the exit code is 1 (default 0)."),
                                       QStringLiteral("N"));
    const QCommandLineOption timeout(
        QStringList{QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Seconds each request may take, 0..32767; 0 means 60 (default 60)."), QStringLiteral("S"));
    const QCommandLineOption vondrel(QStringLiteral("vondrel"), QStringLiteral("Vondrel routing name (default *)."),
                                     QStringLiteral("V"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Server routing name (default *)."),
                                    QStringLiteral("S"));
    const QCommandLineOption context(
        QStringLiteral("context"), QStringLiteral("Client context (default qdx.<start tick>)."), QStringLiteral("CTX"));
    const QCommandLineOption progress(QStringLiteral("progress"),
                                      QStringLiteral("Show the progress line even when stderr is not a terminal."));
    const QCommandLineOption quiet(QStringLiteral("no-progress"), QStringLiteral("Never show the progress line."));
    const QCommandLineOption expectEcho(QStringLiteral("expect-echo"),
                                        QStringLiteral("A status-0 reply must hold every word of its line's\n"
                                                       "request text (directives aside), as an echo gives it\n"
                                                       "back; else it counts as mismatched, an error."));
    const QCommandLineOption stopOnFailure(
        QStringLiteral("stop-on-failure"),
        QStringLiteral("Stop at the first reply that fails an expectation of its line\n"
                       "and cancel what is in flight."));
    // Holds the --var, --env and --data options, which are registered below and read by
    // readInputs.
    const RequestInputs::VariableOptions variables;
    const QCommandLineOption arrivalRate(
        QStringLiteral("arrival-rate"),
        QStringLiteral("Open model: schedule R requests per second (R or R/s) whatever the\n"
                       "replies do, up to --max-in-flight at once; for --duration, --repeat\n"
                       "passes, or one pass."),
        QStringLiteral("R"));
    const QCommandLineOption stages(
        QStringLiteral("stages"),
        QStringLiteral("Open model: ramp the arrival rate linearly, stage by stage, from 0:\n"
                       "10s:100,30s:2000,10s:0 (DURATION:RATE, ...)."),
        QStringLiteral("LIST"));
    const QCommandLineOption maxInFlight(
        QStringLiteral("max-in-flight"),
        QStringLiteral("Open model: requests in flight at most (--wait: worker threads);\n"
                       "default 1000, with --wait 100. A request due while N are in flight\n"
                       "starts late, or is dropped once it has waited --timeout."),
        QStringLiteral("N"));
    const QCommandLineOption threshold(
        QStringLiteral("threshold"),
        QStringLiteral("A pass mark, repeatable: 'p99<50ms', 'p99.9<200ms', 'errors<0.1%',\n"
                       "'rate>=1000/s', 'failed-expectations=0', 'line:3 p95<20ms'.\n"
                       "A broken one exits with 6."),
        QStringLiteral("EXPR"));
    const QCommandLineOption report(QStringLiteral("report"),
                                    QStringLiteral("Write reports: junit=FILE,json=FILE,html=FILE (any of them)."),
                                    QStringLiteral("LIST"));
    const QCommandLineOption samples(QStringLiteral("samples"),
                                     QStringLiteral("Write one CSV row per request to FILE."), QStringLiteral("FILE"));

    CommandParser p(command, QStringLiteral("[options] FILE"),
                    QStringLiteral("Sends the request lines of FILE (one per line; blank lines and # comments are\n"
                                   "skipped) as a load and prints a summary: sent, replied, timed out, cancelled,\n"
                                   "failed, the balance check, throughput and latency min/p50/p90/p99/max.\n"
                                   "Replay keys are KEY<line number>.<pass>. Lines under a request line starting with\n"
                                   "\"expect\" judge its replies; {{NAME}} placeholders take --var, --env and --data\n"
                                   "values (docs/request-files.md). With --data and neither --repeat, --duration nor\n"
                                   "--stages, the file is walked once per row.\n"
                                   "Latency is given twice: response time from when a request was due (open model:\n"
                                   "its scheduled time) and service time from when it left.\n"
                                   "Exit code: 0 when the run balances with at most --max-errors errors, every\n"
                                   "threshold holds and every reply meets its expectations; 5 when it does not\n"
                                   "balance, 130 when interrupted, 6 when a threshold is broken, 7 when a reply\n"
                                   "failed an expectation, 1 with more errors (in that order); 2 for bad input."));
    // Only the options in this list are registered with the parser.
    for (const auto *option :
         {&common.gateway, &repeat,        &duration,       &concurrency, &wait,    &noWait,     &rate,
          &stopOnError,    &stopOnFailure, &maxErrors,      &timeout,     &vondrel, &server,     &context,
          &variables.var,  &variables.env, &variables.data, &progress,    &quiet,   &expectEcho, &arrivalRate,
          &stages,         &maxInFlight,   &threshold,      &report,      &samples, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("File of request lines."));
    // A value here means parsing finished the command itself, and that code is returned before
    // anything runs.
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(command, positional.isEmpty() ? QStringLiteral("no request file given")
                                                        : QStringLiteral("one request file only"));
    // Neither flag given means no-wait; only --wait changes options.waited.
    if (parser.isSet(wait) && parser.isSet(noWait))
        return usageError(command, QStringLiteral("--wait and --no-wait exclude each other"));
    if (parser.isSet(progress) && parser.isSet(quiet))
        return usageError(command, QStringLiteral("--progress and --no-progress exclude each other"));

    RunOptions options;
    int exitCode = 0;
    // On failure timeoutOption leaves the code to return in exitCode.
    const std::optional<int> seconds = timeoutOption(parser, timeout, command, exitCode);
    if (!seconds)
        return exitCode;
    options.timeoutSeconds = *seconds;
    if (parser.isSet(repeat)) {
        // Passes are bounded to 2^40.
        options.repeat = wholeNumber(parser.value(repeat), 1, qint64(1) << 40);
        if (!options.repeat)
            return usageError(
                command,
                QStringLiteral("--repeat wants a whole number of at least 1, not \"%1\"").arg(parser.value(repeat)));
    }
    if (parser.isSet(duration)) {
        options.durationMs = durationMs(parser.value(duration));
        if (!options.durationMs)
            return usageError(command,
                              QStringLiteral("--duration wants a time such as 30, 30s, 1500ms or 2m, not \"%1\"")
                                  .arg(parser.value(duration)));
    }
    if (parser.isSet(concurrency)) {
        const auto value = wholeNumber(parser.value(concurrency), 1, 10000);
        if (!value)
            return usageError(command, QStringLiteral("--concurrency wants a whole number from 1 to 10000, not \"%1\"")
                                           .arg(parser.value(concurrency)));
        options.concurrency = int(*value);
    }
    if (parser.isSet(rate)) {
        bool ok = false;
        options.rate = parser.value(rate).trimmed().toDouble(&ok);
        // The negated test rejects zero, negatives and NaN alike; the top is 1e9 requests per
        // second.
        if (!ok || !(options.rate > 0) || options.rate > 1e9)
            return usageError(command,
                              QStringLiteral("--rate wants a number of requests per second above 0, not \"%1\"")
                                  .arg(parser.value(rate)));
    }
    if (parser.isSet(maxErrors)) {
        // Any non-negative count is accepted, up to the largest qint64.
        const auto value = wholeNumber(parser.value(maxErrors), 0, std::numeric_limits<qint64>::max());
        if (!value)
            return usageError(command, QStringLiteral("--max-errors wants a whole number of at least 0, not \"%1\"")
                                           .arg(parser.value(maxErrors)));
        options.maxErrors = *value;
    }
    options.waited = parser.isSet(wait);
    options.stopOnError = parser.isSet(stopOnError);
    options.expectEcho = parser.isSet(expectEcho);
    options.stopOnFailure = parser.isSet(stopOnFailure);
    options.route.clientContext = parser.isSet(context) ? parser.value(context) : defaultContext();
    options.route.qdxName = parser.value(common.gateway);
    if (parser.isSet(vondrel))
        options.route.vondrel = parser.value(vondrel);
    if (parser.isSet(server))
        options.route.server = parser.value(server);

    if (parser.isSet(arrivalRate) && parser.isSet(stages))
        return usageError(command, QStringLiteral("--arrival-rate and --stages exclude each other"));
    // Either open-model option switches the run to the open model, where arrivals are scheduled
    // whatever the replies do.
    const bool open = parser.isSet(arrivalRate) || parser.isSet(stages);
    if (open && (parser.isSet(concurrency) || parser.isSet(rate)))
        return usageError(command,
                          QStringLiteral("--concurrency and --rate are for closed-model runs; an open-model run "
                                         "takes --max-in-flight"));
    if (!open && parser.isSet(maxInFlight))
        return usageError(command, QStringLiteral("--max-in-flight goes with --arrival-rate or --stages"));
    if (parser.isSet(stages) && parser.isSet(duration))
        return usageError(command, QStringLiteral("--stages sets the run's length; leave out --duration"));
    if (parser.isSet(arrivalRate)) {
        QString text = parser.value(arrivalRate).trimmed();
        // "500/s" and "500" both give 500 per second.
        if (text.endsWith(QLatin1String("/s")))
            text.chop(2);
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (!ok || !(value > 0) || value > 1e7)
            return usageError(command,
                              QStringLiteral("--arrival-rate wants requests per second above 0 (at most 10000000), "
                                             "such as 500 or 500/s, not \"%1\"")
                                  .arg(parser.value(arrivalRate)));
        // Built from --duration as already parsed, possibly empty, which is why --duration is read
        // before this point.
        options.schedule = ArrivalSchedule::constant(value, options.durationMs);
    }
    if (parser.isSet(stages)) {
        QString error;
        const auto list = ArrivalSchedule::parseStages(parser.value(stages), error);
        if (!list)
            return usageError(command, error);
        // Stage syntax errors come back in error and end the command before the file is read.
        options.schedule = ArrivalSchedule::ramps(*list);
    }
    // The default depends on the mode: 100 with --wait, 1000 otherwise; an explicit
    // --max-in-flight replaces either.
    options.maxInFlight = parser.isSet(wait) ? 100 : 1000;
    if (parser.isSet(maxInFlight)) {
        const auto value = wholeNumber(parser.value(maxInFlight), 1, 10000);
        if (!value)
            return usageError(command,
                              QStringLiteral("--max-in-flight wants a whole number from 1 to 10000, not \"%1\"")
                                  .arg(parser.value(maxInFlight)));
        options.maxInFlight = int(*value);
    }
    QList<Threshold> thresholds;
    for (const QString &text : parser.values(threshold)) {
        QString error;
        // Every threshold is parsed before anything runs, so a malformed one is a usage error, not
        // a broken threshold.
        const auto parsed = Threshold::parse(text, error);
        if (!parsed)
            return usageError(command, error);
        thresholds.append(*parsed);
    }
    QList<QPair<QString, QString>> reports;
    if (parser.isSet(report)) {
        QString error;
        reports = RunReports::parseReportList(parser.value(report), error);
        if (reports.isEmpty())
            return usageError(command, error);
    }

    // A report that could not be written after a long run would lose it: its folder is checked first.
    QStringList outputs;
    for (const auto &[kind, path] : reports)
        outputs.append(path);
    if (parser.isSet(samples))
        outputs.append(parser.value(samples));
    // Rejects a folder, or a path whose parent folder is missing or not writable; the samples CSV
    // is checked together with the reports.
    for (const QString &path : outputs) {
        const QFileInfo info(path);
        if (info.isDir() || !QFileInfo(info.absolutePath()).isDir() || !QFileInfo(info.absolutePath()).isWritable())
            return usageError(command, QStringLiteral("cannot write %1: not a file in a writable folder").arg(path));
    }

    // On failure only the usage code is returned; no message is printed at this point.
    const std::optional<RequestFile::Inputs> inputs = RequestInputs::readInputs(parser, variables, true, command);
    if (!inputs)
        return ExitCode::Usage;
    QString problem;
    auto file = RequestFile::read(positional.first(), *inputs, problem);
    if (!file) {
        err(QStringLiteral("qdx run: ") + problem + QLatin1Char('\n'));
        return ExitCode::Usage;
    }
    // The load receives each line's number and fields; the whole file is shared with it below as
    // an immutable File.
    for (const RequestFile::Line &line : std::as_const(file->lines))
        options.lines.append({line.number, line.fields});
    // A data table is walked once unless the run's length is given otherwise.
    if (inputs->data && !options.repeat && !options.durationMs && !parser.isSet(stages))
        options.repeat = inputs->data->rows.size();
    // file is moved from here on; options.lines already holds its own copies of the lines.
    options.file = std::make_shared<const RequestFile::File>(std::move(*file));
    // A threshold on one line needs a histogram for that line. lineHistograms takes the line's
    // position among the request lines, not its number in the file.
    for (const Threshold &t : thresholds) {
        if (t.line == 0)
            continue;
        const auto found = std::find_if(options.lines.cbegin(), options.lines.cend(),
                                        [&t](const RequestLines::FileLine &line) { return line.number == t.line; });
        if (found == options.lines.cend())
            return usageError(command, QStringLiteral("threshold \"%1\": line %2 of %3 holds no request")
                                           .arg(t.text)
                                           .arg(t.line)
                                           .arg(positional.first()));
        options.lineHistograms.insert(int(found - options.lines.cbegin()));
    }
    // Must outlive runLoad, since onRecord captures it by reference and adds one CSV row per
    // request record.
    SamplesCsv samplesFile;
    if (parser.isSet(samples)) {
        QString error;
        if (!samplesFile.open(parser.value(samples), error)) {
            err(QStringLiteral("qdx run: ") + error + QLatin1Char('\n'));
            return ExitCode::Usage;
        }
        options.onRecord = [&samplesFile](const RequestRecord &record) { samplesFile.add(record); };
    }

    const bool json = parser.isSet(common.json);
    // Shown when --progress is given, or by default when stderr is a terminal and --no-progress is
    // absent.
    const bool showProgress = parser.isSet(progress) || (!parser.isSet(quiet) && Terminal::isTerminal(2));
    std::function<void(const RunProgress &)> onProgress;
    if (showProgress) {
        // Each update rewrites one stderr line in place through the carriage return. The rate is
        // requests done per elapsed second, and 0 before any time has passed.
        onProgress = [](const RunProgress &now) {
            const double seconds = double(now.elapsedNs) / 1e9;
            err(QStringLiteral("\rdone %1  rate %2/s  errors %3  elapsed %4 s   ")
                    .arg(now.done)
                    .arg(seconds > 0 ? double(now.done) / seconds : 0, 0, 'f', 0)
                    .arg(now.errors)
                    .arg(seconds, 0, 'f', 1));
        };
    }
    // Reset before the handlers go in, so only a signal during this run stops it.
    g_stopSignal = 0;
    // The handlers are installed only around runLoad and the previous ones restored right after,
    // whether or not caughtError returns an error.
    const auto previousInt = std::signal(SIGINT, onStopSignal);
    const auto previousTerm = std::signal(SIGTERM, onStopSignal);
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    RunSummary summary;
    const std::optional<GatewayError> error =
        caughtError([&]() { summary = runLoad(options, onProgress, [] { return g_stopSignal != 0; }); });
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    if (error)
        return libraryError(command, *error);
    if (showProgress)
        err(QStringLiteral("\r%1\r").arg(QString(60, QLatin1Char(' '))));

    summary.title = QStringLiteral("qdx run ") + positional.first();
    summary.file = positional.first();
    summary.startedAt = startedAt;
    const auto given = [&](const QCommandLineOption &option) { return parser.isSet(option); };
    // An empty gateway name is recorded as "(embedded)".
    summary.parameters.append({QStringLiteral("gateway"), options.route.qdxName.toString().isEmpty()
                                                              ? QStringLiteral("(embedded)")
                                                              : options.route.qdxName.toString()});
    summary.parameters.append(
        {QStringLiteral("mode"), options.waited ? QStringLiteral("wait") : QStringLiteral("no-wait")});
    summary.parameters.append({QStringLiteral("model"), open ? QStringLiteral("open") : QStringLiteral("closed")});
    // Options that were given are recorded exactly as typed; defaults are added below only for the
    // model in use.
    for (const auto &[option, name] :
         std::initializer_list<std::pair<const QCommandLineOption *, const char *>>{{&repeat, "repeat"},
                                                                                    {&duration, "duration"},
                                                                                    {&concurrency, "concurrency"},
                                                                                    {&rate, "rate"},
                                                                                    {&arrivalRate, "arrival-rate"},
                                                                                    {&stages, "stages"},
                                                                                    {&maxInFlight, "max-in-flight"},
                                                                                    {&timeout, "timeout"},
                                                                                    {&maxErrors, "max-errors"},
                                                                                    {&vondrel, "vondrel"},
                                                                                    {&server, "server"}}) {
        if (given(*option))
            summary.parameters.append({QString::fromLatin1(name), parser.value(*option)});
    }
    // The concurrency or in-flight limit that applied is always recorded, given or not.
    if (!open && !given(concurrency))
        summary.parameters.append({QStringLiteral("concurrency"), QString::number(options.concurrency)});
    if (open && !given(maxInFlight))
        summary.parameters.append({QStringLiteral("max-in-flight"), QString::number(options.maxInFlight)});
    if (!thresholds.isEmpty())
        summary.parameters.append({QStringLiteral("thresholds"), parser.values(threshold).join(QStringLiteral("; "))});
    // Judged on the finished summary, so thresholds see the whole run, and the results go into the
    // reports written next.
    summary.thresholds = RunThresholds::judge(thresholds, summary);

    int writeFailures = 0;
    // Closing the samples file can fail on its final write; that counts as a write failure, not a
    // run failure.
    if (parser.isSet(samples)) {
        QString error;
        if (!samplesFile.close(error)) {
            err(QStringLiteral("qdx run: ") + error + QLatin1Char('\n'));
            ++writeFailures;
        }
    }
    for (const auto &[kind, path] : reports) {
        QString error;
        if (!RunReports::write(kind, path, summary, error)) {
            err(QStringLiteral("qdx run: ") + error + QLatin1Char('\n'));
            ++writeFailures;
        }
    }

    if (json) {
        // With --json only the summary object goes to stdout; broken thresholds still reach stderr
        // below.
        printJson(RunReports::toJson(summary));
    } else {
        // Percentiles come from the histogram in nanoseconds and print as milliseconds with three
        // decimals.
        const auto latencyLine = [](const QString &name, const LatencyHdr &h) {
            return QStringLiteral("  %1 min %2  p50 %3  p90 %4  p99 %5  p99.9 %6  max %7\n")
                .arg(name, ms(h.minNs()), ms(h.percentileNs(50)), ms(h.percentileNs(90)), ms(h.percentileNs(99)),
                     ms(h.percentileNs(99.9)), ms(h.maxNs()));
        };
        QString text;
        text += QStringLiteral("qdx run %1: %2 line(s), %3, %4\n")
                    .arg(positional.first())
                    .arg(options.lines.size())
                    .arg(options.waited ? QStringLiteral("waited") : QStringLiteral("no-wait"))
                    .arg(open ? QStringLiteral("open model, at most %1 in flight").arg(options.maxInFlight)
                              : QStringLiteral("concurrency %1").arg(options.concurrency));
        // Open-model runs add the scheduling counts: requests due, requests started late, and
        // requests dropped for lack of a slot.
        if (open) {
            text += QStringLiteral("  scheduled   %1\n").arg(summary.scheduled);
            text += QStringLiteral("  late starts %1 (due while %2 were in flight; timed from when they were due)\n")
                        .arg(summary.lateStarts)
                        .arg(options.maxInFlight);
            text += QStringLiteral("  dropped     %1 (never sent: no free slot within the time-out)\n")
                        .arg(summary.dropped);
        }
        text += QStringLiteral("  sent        %1\n").arg(summary.sent);
        const ExpectationCounts &expected = summary.expectations;
        // Error replies that met an expectation are added into this total and named in the
        // parentheses.
        text +=
            QStringLiteral("  replied     %1 (%2 with an error status%3)\n")
                .arg(summary.replied)
                .arg(summary.errorReplies + expected.expectedErrors)
                .arg(expected.expectedErrors > 0 ? QStringLiteral(", %1 of them expected").arg(expected.expectedErrors)
                                                 : QString());
        text += QStringLiteral("  timed out   %1\n").arg(summary.timedOut);
        text += QStringLiteral("  cancelled   %1\n").arg(summary.cancelled);
        text += QStringLiteral("  failed      %1\n").arg(summary.failed);
        if (options.expectEcho)
            text += QStringLiteral("  mismatched  %1 (replies without their request's text)\n").arg(summary.mismatched);
        // Printed only when there are late replies, since they are not part of the balance.
        if (summary.lateReplies > 0)
            text += QStringLiteral("  late        %1 (replies after their time-out, not counted)\n")
                        .arg(summary.lateReplies);
        // Prints the equation with = when balanced() holds and with != when it does not, together
        // with every term.
        text += QStringLiteral("  balance     %1: sent %2 %3 replied %4 + timed out %5 + cancelled %6 + failed %7\n")
                    .arg(summary.balanced() ? QStringLiteral("ok") : QStringLiteral("FAILED"))
                    .arg(summary.sent)
                    .arg(summary.balanced() ? QStringLiteral("=") : QStringLiteral("!="))
                    .arg(summary.replied)
                    .arg(summary.timedOut)
                    .arg(summary.cancelled)
                    .arg(summary.failed);
        // Throughput uses the run's elapsed time, shown beside it with three decimals.
        text += QStringLiteral("  throughput  %1 replies/s over %2 s\n")
                    .arg(summary.throughput(), 0, 'f', 0)
                    .arg(double(summary.elapsedNs) / 1e9, 0, 'f', 3);
        text += latencyLine(QStringLiteral("response ms"), summary.response);
        text += latencyLine(QStringLiteral("service ms "), summary.service);
        // Lag is only printed for the open model.
        if (open)
            text += latencyLine(QStringLiteral("lag ms     "), summary.scheduleLag);
        text += QStringLiteral("  errors      %1 (allowed %2)%3\n")
                    .arg(summary.errors())
                    .arg(options.maxErrors)
                    .arg(summary.firstError.isEmpty() ? QString() : QStringLiteral("; first: ") + summary.firstError);
        if (expected.checked > 0 || expected.failed > 0) {
            text += QStringLiteral("  expectations %1 replies checked, %2 failed\n")
                        .arg(expected.checked)
                        .arg(expected.failed);
            // Each failure text is indented under its FAILED heading, its inner lines too.
            for (const QString &report : expected.reports)
                text += QStringLiteral("    FAILED ")
                        + QString(report).replace(QLatin1Char('\n'), QLatin1String("\n    ")) + QLatin1Char('\n');
            // expected.reports may hold fewer entries than there are failures; the rest are summed
            // in one line.
            if (expected.failed > expected.reports.size())
                text += QStringLiteral("    … and %1 more\n").arg(expected.failed - expected.reports.size());
        }
        for (const ThresholdResult &result : summary.thresholds)
            text += QStringLiteral("  threshold   %1 %2\n")
                        .arg(result.passed ? QStringLiteral("ok    ") : QStringLiteral("BROKEN"),
                             RunThresholds::describe(result));
        if (summary.stoppedOnError)
            text += QStringLiteral("  stopped at the first error (--stop-on-error)\n");
        if (summary.stoppedOnFailure)
            text += QStringLiteral("  stopped at the first failed expectation (--stop-on-failure)\n");
        if (summary.interrupted)
            text += QStringLiteral("  interrupted\n");
        out(text);
    }
    // Broken thresholds are said on stderr too, so a CI log shows them even with --json.
    for (const ThresholdResult &result : summary.thresholds) {
        if (!result.passed)
            err(QStringLiteral("qdx run: threshold broken: ") + RunThresholds::describe(result) + QLatin1Char('\n'));
    }
    // The checks run in the help's order, so an unbalanced run exits as unbalanced even when it
    // was also interrupted or broke a threshold.
    if (!summary.balanced())
        return ExitCode::Unbalanced;
    if (summary.interrupted)
        return ExitCode::Interrupted;
    if (!summary.thresholdsPassed())
        return ExitCode::ThresholdBroken;
    if (summary.expectations.failed > 0)
        return ExitCode::ExpectationFailed;
    // More errors than --max-errors allows, with none of the earlier problems, gives the
    // GatewayStatus code.
    if (summary.errors() > options.maxErrors)
        return ExitCode::GatewayStatus;
    // A failed report or samples write only decides the exit code when the run itself passed every
    // check.
    if (writeFailures > 0)
        return ExitCode::Usage;
    return ExitCode::Ok;
}

} // namespace QdxCommands
