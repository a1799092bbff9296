#include "qdx/commands/commands.h"

#include "gateway/core/gateway_error.h"
#include "gateway/stats/latency_stats.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/load_run.h"
#include "qdx/output.h"
#include "qdx/request_inputs.h"
#include "qdx/terminal.h"
#include "requests/request_file.h"
#include "requests/request_lines.h"

#include <QJsonArray>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <vector>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int signal)
{
    g_stopSignal = 1;
    std::signal(signal, SIG_DFL); // a second one ends the program at once
}

QString ms(qint64 ns)
{
    return QString::number(double(ns) / 1e6, 'f', 3);
}
} // namespace

int run(const QStringList &arguments)
{
    const QString command = QStringLiteral("run");
    const Common common;
    const QCommandLineOption repeat(QStringList{QStringLiteral("n"), QStringLiteral("repeat")},
                                    QStringLiteral("Walk the file N times (default 1)."), QStringLiteral("N"));
    const QCommandLineOption duration(QStringList{QStringLiteral("d"), QStringLiteral("duration")},
                                      QStringLiteral("Walk the file again and again for this long: 30, 30s, 1500ms, 2m, 1h.\n"
                                                     "With --repeat too, whichever ends first."),
                                      QStringLiteral("D"));
    const QCommandLineOption concurrency(QStringList{QStringLiteral("c"), QStringLiteral("concurrency")},
                                         QStringLiteral("Requests in flight (no-wait) or waiting workers (--wait); default 1."),
                                         QStringLiteral("C"));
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
    const QCommandLineOption timeout(QStringList{QStringLiteral("t"), QStringLiteral("timeout")},
                                     QStringLiteral("Seconds each request may take, 0..32767; 0 means 60 (default 60)."),
                                     QStringLiteral("S"));
    const QCommandLineOption vondrel(QStringLiteral("vondrel"), QStringLiteral("Vondrel routing name (default *)."),
                                     QStringLiteral("V"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Server routing name (default *)."),
                                    QStringLiteral("S"));
    const QCommandLineOption context(QStringLiteral("context"),
                                     QStringLiteral("Client context (default qdx.<start tick>)."), QStringLiteral("CTX"));
    const QCommandLineOption progress(QStringLiteral("progress"),
                                      QStringLiteral("Show the progress line even when stderr is not a terminal."));
    const QCommandLineOption quiet(QStringLiteral("no-progress"), QStringLiteral("Never show the progress line."));
    const QCommandLineOption expectEcho(QStringLiteral("expect-echo"),
                                        QStringLiteral("A status-0 reply must hold every word of its line's\n"
                                                       "request text (directives aside), as an echo gives it\n"
                                                       "back; else it counts as mismatched, an error."));
    const QCommandLineOption stopOnFailure(QStringLiteral("stop-on-failure"),
                                           QStringLiteral("Stop at the first reply that fails an expectation of its line\n"
                                                          "and cancel what is in flight."));
    const RequestInputs::VariableOptions variables;

    CommandParser p(command, QStringLiteral("[options] FILE"),
                    QStringLiteral("Sends the request lines of FILE (one per line; blank lines and # comments are\n"
                                   "skipped) as a load and prints a summary: sent, replied, timed out, cancelled,\n"
                                   "failed, the balance check, throughput and latency min/p50/p90/p99/max.\n"
                                   "Replay keys are KEY<line number>.<pass>. Lines under a request line starting with\n"
                                   "\"expect\" judge its replies; {{NAME}} placeholders take --var, --env and --data\n"
                                   "values (docs/request-files.md). With --data and neither --repeat nor --duration,\n"
                                   "the file is walked once per row.\n"
                                   "Exit code: 0 when the run balances with at most --max-errors errors, 1 with more\n"
                                   "errors, 7 when a reply failed an expectation, 5 when it does not balance, 2 for\n"
                                   "bad input, 130 when interrupted."));
    for (const auto *option : {&common.gateway, &repeat, &duration, &concurrency, &wait, &noWait, &rate, &stopOnError,
                               &stopOnFailure, &maxErrors, &timeout, &vondrel, &server, &context, &variables.var,
                               &variables.env, &variables.data, &progress, &quiet, &expectEcho, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("File of request lines."));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(command, positional.isEmpty() ? QStringLiteral("no request file given")
                                                        : QStringLiteral("one request file only"));
    if (parser.isSet(wait) && parser.isSet(noWait))
        return usageError(command, QStringLiteral("--wait and --no-wait exclude each other"));
    if (parser.isSet(progress) && parser.isSet(quiet))
        return usageError(command, QStringLiteral("--progress and --no-progress exclude each other"));

    RunOptions options;
    int exitCode = 0;
    const std::optional<int> seconds = timeoutOption(parser, timeout, command, exitCode);
    if (!seconds)
        return exitCode;
    options.timeoutSeconds = *seconds;
    if (parser.isSet(repeat)) {
        options.repeat = wholeNumber(parser.value(repeat), 1, qint64(1) << 40);
        if (!options.repeat)
            return usageError(command, QStringLiteral("--repeat wants a whole number of at least 1, not \"%1\"")
                                           .arg(parser.value(repeat)));
    }
    if (parser.isSet(duration)) {
        options.durationMs = durationMs(parser.value(duration));
        if (!options.durationMs)
            return usageError(command, QStringLiteral("--duration wants a time such as 30, 30s, 1500ms or 2m, not \"%1\"")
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
        if (!ok || !(options.rate > 0) || options.rate > 1e9)
            return usageError(command, QStringLiteral("--rate wants a number of requests per second above 0, not \"%1\"")
                                           .arg(parser.value(rate)));
    }
    if (parser.isSet(maxErrors)) {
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

    const std::optional<RequestFile::Inputs> inputs = RequestInputs::readInputs(parser, variables, true, command);
    if (!inputs)
        return ExitCode::Usage;
    QString problem;
    auto file = RequestFile::read(positional.first(), *inputs, problem);
    if (!file) {
        err(QStringLiteral("qdx run: ") + problem + QLatin1Char('\n'));
        return ExitCode::Usage;
    }
    for (const RequestFile::Line &line : std::as_const(file->lines))
        options.lines.append({line.number, line.fields});
    if (inputs->data && !options.repeat && !options.durationMs)
        options.repeat = inputs->data->rows.size();
    options.file = std::make_shared<const RequestFile::File>(std::move(*file));

    const bool json = parser.isSet(common.json);
    const bool showProgress = parser.isSet(progress) || (!parser.isSet(quiet) && Terminal::isTerminal(2));
    std::function<void(const RunProgress &)> onProgress;
    if (showProgress) {
        onProgress = [](const RunProgress &now) {
            const double seconds = double(now.elapsedNs) / 1e9;
            err(QStringLiteral("\rdone %1  rate %2/s  errors %3  elapsed %4 s   ")
                    .arg(now.done)
                    .arg(seconds > 0 ? double(now.done) / seconds : 0, 0, 'f', 0)
                    .arg(now.errors)
                    .arg(seconds, 0, 'f', 1));
        };
    }
    g_stopSignal = 0;
    const auto previousInt = std::signal(SIGINT, onStopSignal);
    const auto previousTerm = std::signal(SIGTERM, onStopSignal);
    RunSummary summary;
    const std::optional<GatewayError> error =
        caughtError([&]() { summary = runLoad(options, onProgress, [] { return g_stopSignal != 0; }); });
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    if (error)
        return libraryError(command, *error);
    if (showProgress)
        err(QStringLiteral("\r%1\r").arg(QString(60, QLatin1Char(' '))));

    std::vector<qint64> latencies = std::move(summary.latenciesNs);
    const auto percentile = [&latencies](double fraction) { return LatencyStats::percentile(latencies, fraction); };
    const qint64 minNs = latencies.empty() ? 0 : *std::min_element(latencies.begin(), latencies.end());
    const qint64 maxNs = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    const qint64 p50 = percentile(0.50), p90 = percentile(0.90), p99 = percentile(0.99);

    if (json) {
        QJsonObject latency{{QStringLiteral("minMs"), double(minNs) / 1e6}, {QStringLiteral("p50Ms"), double(p50) / 1e6},
                            {QStringLiteral("p90Ms"), double(p90) / 1e6}, {QStringLiteral("p99Ms"), double(p99) / 1e6},
                            {QStringLiteral("maxMs"), double(maxNs) / 1e6}};
        QJsonObject object{{QStringLiteral("file"), positional.first()},
                           {QStringLiteral("mode"), options.waited ? QStringLiteral("wait") : QStringLiteral("no-wait")},
                           {QStringLiteral("concurrency"), options.concurrency},
                           {QStringLiteral("sent"), summary.sent},
                           {QStringLiteral("replied"), summary.replied},
                           {QStringLiteral("errorReplies"), summary.errorReplies},
                           {QStringLiteral("timedOut"), summary.timedOut},
                           {QStringLiteral("cancelled"), summary.cancelled},
                           {QStringLiteral("failed"), summary.failed},
                           {QStringLiteral("late"), summary.late},
                           {QStringLiteral("mismatched"), summary.mismatched},
                           {QStringLiteral("errors"), summary.errors()},
                           {QStringLiteral("balanced"), summary.balanced()},
                           {QStringLiteral("elapsedS"), double(summary.elapsedNs) / 1e9},
                           {QStringLiteral("throughput"), summary.throughput()},
                           {QStringLiteral("latency"), latency},
                           {QStringLiteral("stoppedOnError"), summary.stoppedOnError},
                           {QStringLiteral("interrupted"), summary.interrupted}};
        if (!summary.firstError.isEmpty())
            object.insert(QStringLiteral("firstError"), summary.firstError);
        const ExpectationCounts &expected = summary.expectations;
        object.insert(QStringLiteral("expectations"),
                      QJsonObject{{QStringLiteral("checked"), expected.checked},
                                  {QStringLiteral("failed"), expected.failed},
                                  {QStringLiteral("expectedErrors"), expected.expectedErrors},
                                  {QStringLiteral("failures"), QJsonArray::fromStringList(expected.reports)}});
        object.insert(QStringLiteral("stoppedOnFailure"), summary.stoppedOnFailure);
        printJson(object);
    } else {
        QString text;
        text += QStringLiteral("qdx run %1: %2 line(s), %3, concurrency %4\n")
                    .arg(positional.first())
                    .arg(options.lines.size())
                    .arg(options.waited ? QStringLiteral("waited") : QStringLiteral("no-wait"))
                    .arg(options.concurrency);
        text += QStringLiteral("  sent        %1\n").arg(summary.sent);
        const ExpectationCounts &expected = summary.expectations;
        text += QStringLiteral("  replied     %1 (%2 with an error status%3)\n")
                    .arg(summary.replied)
                    .arg(summary.errorReplies + expected.expectedErrors)
                    .arg(expected.expectedErrors > 0 ? QStringLiteral(", %1 of them expected").arg(expected.expectedErrors)
                                                     : QString());
        text += QStringLiteral("  timed out   %1\n").arg(summary.timedOut);
        text += QStringLiteral("  cancelled   %1\n").arg(summary.cancelled);
        text += QStringLiteral("  failed      %1\n").arg(summary.failed);
        if (options.expectEcho)
            text += QStringLiteral("  mismatched  %1 (replies without their request's text)\n").arg(summary.mismatched);
        if (summary.late > 0)
            text += QStringLiteral("  late        %1 (replies after their time-out, not counted)\n").arg(summary.late);
        text += QStringLiteral("  balance     %1: sent %2 %3 replied %4 + timed out %5 + cancelled %6 + failed %7\n")
                    .arg(summary.balanced() ? QStringLiteral("ok") : QStringLiteral("FAILED"))
                    .arg(summary.sent)
                    .arg(summary.balanced() ? QStringLiteral("=") : QStringLiteral("!="))
                    .arg(summary.replied)
                    .arg(summary.timedOut)
                    .arg(summary.cancelled)
                    .arg(summary.failed);
        text += QStringLiteral("  throughput  %1 replies/s over %2 s\n")
                    .arg(summary.throughput(), 0, 'f', 0)
                    .arg(double(summary.elapsedNs) / 1e9, 0, 'f', 3);
        text += QStringLiteral("  latency ms  min %1  p50 %2  p90 %3  p99 %4  max %5\n")
                    .arg(ms(minNs), ms(p50), ms(p90), ms(p99), ms(maxNs));
        text += QStringLiteral("  errors      %1 (allowed %2)%3\n")
                    .arg(summary.errors())
                    .arg(options.maxErrors)
                    .arg(summary.firstError.isEmpty() ? QString() : QStringLiteral("; first: ") + summary.firstError);
        if (expected.checked > 0 || expected.failed > 0) {
            text += QStringLiteral("  expectations %1 replies checked, %2 failed\n").arg(expected.checked).arg(expected.failed);
            for (const QString &report : expected.reports)
                text += QStringLiteral("    FAILED ") + QString(report).replace(QLatin1Char('\n'), QLatin1String("\n    ")) + QLatin1Char('\n');
            if (expected.failed > expected.reports.size())
                text += QStringLiteral("    … and %1 more\n").arg(expected.failed - expected.reports.size());
        }
        if (summary.stoppedOnError)
            text += QStringLiteral("  stopped at the first error (--stop-on-error)\n");
        if (summary.stoppedOnFailure)
            text += QStringLiteral("  stopped at the first failed expectation (--stop-on-failure)\n");
        if (summary.interrupted)
            text += QStringLiteral("  interrupted\n");
        out(text);
    }
    if (!summary.balanced())
        return ExitCode::Unbalanced;
    if (summary.interrupted)
        return ExitCode::Interrupted;
    if (summary.errors() > options.maxErrors)
        return ExitCode::GatewayStatus;
    if (summary.expectations.failed > 0)
        return ExitCode::ExpectationFailed;
    return ExitCode::Ok;
}

} // namespace QdxCommands
