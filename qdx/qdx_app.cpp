#include "qdx_app.h"

#include "exit_codes.h"
#include "gateway_args.h"
#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_factory.h"
#include "latency_stats.h"
#include "load_run.h"
#include "reply_collector.h"
#include "request_lines.h"
#include "request_send.h"
#include "suite_version.h"
#include "terminal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

const QString Version = QString::fromUtf8(SuiteVersion::text);

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void out(const QString &text)
{
    write(stdout, text);
}

void err(const QString &text)
{
    write(stderr, text);
}

// Blocks are laid out with CR LF for the console's text box; a terminal or a pipe wants LF.
QString forTerminal(QString block)
{
    block.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!block.endsWith(QLatin1Char('\n')))
        block.append(QLatin1Char('\n'));
    return block;
}

void printJson(const QJsonObject &object)
{
    out(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

int usageError(const QString &command, const QString &message)
{
    const QString who = command.isEmpty() ? QStringLiteral("qdx") : QStringLiteral("qdx ") + command;
    err(who + QStringLiteral(": ") + message + QLatin1Char('\n'));
    err(QStringLiteral("Try '%1 --help'.\n").arg(who));
    return ExitCode::Usage;
}

int libraryError(const QString &command, const GatewayError &error)
{
    err(QStringLiteral("qdx %1: the gateway library raised error %2\n").arg(command, error.report()));
    return ExitCode::SendFailed;
}

const QString GeneralHelp = QStringLiteral(R"(Usage: qdx COMMAND [options] [arguments]

qdx sends requests to a QDX gateway from scripts, CI jobs and load runs. It reads request lines the
way the Kelvo console does and prints the same reply blocks.

Commands:
  send LINE            send one request line, print its reply block
  run FILE             send the request lines of FILE as a load, print a summary
  status               show the gateway's session state
  session start|stop   open or close a gateway session (password never on the command line)
  cancel ID|--all      cancel outstanding no-wait requests of a client context

Run 'qdx COMMAND --help' for the options of a command.

Options:
  -h, --help     Displays help on commandline options.
  -v, --version  Displays version information.

Gateway names: empty (the default) or a plain name is the gateway embedded in the process; any other
name the gateway library knows (a network gateway) works the same way.

Exit codes:
  0    ReplyStatus 0; a run that balanced with no more errors than --max-errors
  1    the gateway answered with a status other than 0; a run with too many errors;
       a session operation the gateway refused
  2    bad command line or input (unknown option, malformed request line, bad number); nothing sent
  3    the send was refused (non-zero return code) or the gateway library raised an error
  4    time-out: no reply within --timeout (ReplyStatus 3, substatus 19)
  5    run: the balance check failed (sent != replied + timed out + cancelled + failed)
  130  run: interrupted (SIGINT or SIGTERM); the summary is printed
)");

// Options every command shares.
struct Common
{
    QCommandLineOption gateway{QStringList{QStringLiteral("g"), QStringLiteral("gateway")},
                               QStringLiteral("QDX name of the gateway (default: the embedded gateway)."),
                               QStringLiteral("NAME")};
    QCommandLineOption json{QStringLiteral("json"), QStringLiteral("Print one JSON object instead of text.")};
};

// A parser for one command: its own help, the suite's version, errors as exit code 2.
class CommandParser
{
public:
    CommandParser(QString command, QString usage, const QString &description)
        : m_command(std::move(command))
        , m_usage(std::move(usage))
        , m_help(m_parser.addHelpOption())
        , m_version(m_parser.addVersionOption())
    {
        m_parser.setApplicationDescription(description);
    }

    QCommandLineParser &parser() { return m_parser; }
    void add(const QCommandLineOption &option) { m_parser.addOption(option); }

    // Parses; returns an exit code when the command is done already (help, version or an error).
    std::optional<int> parse(const QStringList &arguments)
    {
        if (!m_parser.parse(QStringList{QStringLiteral("qdx")} + arguments))
            return usageError(m_command, m_parser.errorText());
        if (m_parser.isSet(m_help)) {
            QString help = m_parser.helpText();
            const qsizetype end = help.indexOf(QLatin1Char('\n'));
            help.replace(0, end, QStringLiteral("Usage: qdx ") + m_command + QLatin1Char(' ') + m_usage);
            out(help);
            return ExitCode::Ok;
        }
        if (m_parser.isSet(m_version)) {
            out(QStringLiteral("qdx ") + Version + QLatin1Char('\n'));
            return ExitCode::Ok;
        }
        return std::nullopt;
    }

private:
    QString m_command;
    QString m_usage;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
};

qint32 startTick()
{
    QElapsedTimer clock;
    clock.start();
    return qint32(quint32(quint64(clock.msecsSinceReference())));
}

QString defaultContext()
{
    return QStringLiteral("qdx.") + QString::number(startTick());
}

// Seconds from --timeout, checked as the library checks it; 0 and empty mean 60.
std::optional<int> timeoutOption(const QCommandLineParser &parser, const QCommandLineOption &option,
                                 const QString &command, int &exitCode)
{
    if (!parser.isSet(option))
        return GatewayArgs::DefaultTimeoutSeconds;
    const QString text = parser.value(option);
    try {
        const int seconds = GatewayArgs::timeoutSeconds(text);
        return seconds == 0 ? GatewayArgs::DefaultTimeoutSeconds : seconds;
    } catch (const GatewayError &) {
        exitCode = usageError(command, QStringLiteral("--timeout wants whole seconds from 0 to %1, not \"%2\"")
                                           .arg(GatewayArgs::MaxTimeoutSeconds)
                                           .arg(text));
        return std::nullopt;
    }
}

std::optional<qint64> wholeNumber(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

// "90", "90s", "1500ms", "2m", "1h"
std::optional<qint64> durationMs(const QString &text)
{
    QString t = text.trimmed().toLower();
    double factor = 1000;
    if (t.endsWith(QLatin1String("ms"))) {
        factor = 1;
        t.chop(2);
    } else if (t.endsWith(QLatin1Char('s'))) {
        t.chop(1);
    } else if (t.endsWith(QLatin1Char('m'))) {
        factor = 60'000;
        t.chop(1);
    } else if (t.endsWith(QLatin1Char('h'))) {
        factor = 3'600'000;
        t.chop(1);
    }
    bool ok = false;
    const double value = t.toDouble(&ok);
    if (!ok || !(value > 0) || value * factor > 1e12)
        return std::nullopt;
    return std::max<qint64>(1, qint64(value * factor));
}

QJsonObject fieldsObject(const QStringList &names, const QStringList &values)
{
    QJsonObject fields;
    for (qsizetype i = 0; i < names.size(); ++i)
        fields.insert(names[i], values.value(i));
    return fields;
}

int statusExit(qint16 status, qint16 subStatus)
{
    if (status == 3 && subStatus == 19)
        return ExitCode::TimedOut;
    return status == 0 ? ExitCode::Ok : ExitCode::GatewayStatus;
}

// ---- send ----------------------------------------------------------------------------------------

int sendCommand(const QStringList &arguments)
{
    const QString command = QStringLiteral("send");
    const Common common;
    const QCommandLineOption wait(QStringLiteral("wait"), QStringLiteral("Send waited: block until the reply is in (default)."));
    const QCommandLineOption noWait(QStringLiteral("no-wait"),
                                    QStringLiteral("Send no-wait: the reply arrives later at a callback object."));
    const QCommandLineOption timeout(QStringList{QStringLiteral("t"), QStringLiteral("timeout")},
                                     QStringLiteral("Seconds to wait for the reply, 0..32767; 0 means 60 (default 60)."),
                                     QStringLiteral("S"));
    const QCommandLineOption ci(QStringLiteral("ci"), QStringLiteral("CI name for ZEB PRIVATE and SHARE, instead of the line's."),
                                QStringLiteral("CI"));
    const QCommandLineOption vondrel(QStringLiteral("vondrel"), QStringLiteral("Vondrel routing name (default *)."),
                                     QStringLiteral("V"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Server routing name (default *)."),
                                    QStringLiteral("S"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Replay key (default KEY0.1)."), QStringLiteral("KEY"));
    const QCommandLineOption context(QStringLiteral("context"),
                                     QStringLiteral("Client context (default qdx.<start tick>)."), QStringLiteral("CTX"));

    CommandParser p(command, QStringLiteral("[options] LINE"),
                    QStringLiteral("Sends one request line, such as \"ZEB VERSION\" or \"ZEB PRIVATE HOV CPU *\", and\n"
                                   "prints the reply block the Kelvo console shows (or, with --json, one JSON object\n"
                                   "with status, substatus, fields, reply text and latency).\n"
                                   "Exit code: 0 for ReplyStatus 0, 1 for another status, 3 when the send fails,\n"
                                   "4 on a time-out, 2 for bad input."));
    for (const auto *option : {&common.gateway, &wait, &noWait, &timeout, &ci, &vondrel, &server, &key, &context,
                               &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("LINE"), QStringLiteral("The request line; quote it."));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command, QStringLiteral("no request line given, as in: qdx send \"ZEB VERSION\""));
    if (positional.size() > 1)
        return usageError(command, QStringLiteral("one request line only; quote it, as in: qdx send \"%1\"")
                                       .arg(positional.join(QLatin1Char(' '))));
    if (parser.isSet(wait) && parser.isSet(noWait))
        return usageError(command, QStringLiteral("--wait and --no-wait exclude each other"));
    int exitCode = 0;
    const std::optional<int> seconds = timeoutOption(parser, timeout, command, exitCode);
    if (!seconds)
        return exitCode;

    RequestLines::Parsed parsed = RequestLines::parse(positional.first());
    if (parser.isSet(ci))
        parsed.fields.ci = parser.value(ci);
    if (const QString problem = RequestLines::check(parsed.fields); !problem.isEmpty())
        return usageError(command, problem);

    RequestSend::Route route;
    route.clientContext = parser.isSet(context) ? parser.value(context) : defaultContext();
    route.qdxName = parser.value(common.gateway);
    route.key = parser.isSet(key) ? parser.value(key) : QStringLiteral("KEY0.1");
    if (parser.isSet(vondrel))
        route.vondrel = parser.value(vondrel);
    if (parser.isSet(server))
        route.server = parser.value(server);
    const bool waited = !parser.isSet(noWait);
    const bool json = parser.isSet(common.json);

    std::unique_ptr<GatewayClient> client;
    RequestSend::Call call = RequestSend::prepare(parsed.fields, route, waited, QString::number(*seconds));
    QJsonObject result{{QStringLiteral("operation"), call.operation}, {QStringLiteral("request"), call.request}};
    QElapsedTimer clock;
    try {
        client = GatewayFactory::createClient();
        if (waited) {
            clock.start();
            const qint16 code = RequestSend::send(*client, call);
            const double latencyMs = double(clock.nsecsElapsed()) / 1e6;
            const QString block = RequestSend::waitedBlock(*client, QTime::currentTime(), call);
            if (json) {
                result.insert(QStringLiteral("returnCode"), code);
                result.insert(QStringLiteral("status"), call.replyStatus);
                result.insert(QStringLiteral("substatus"), call.replySubStatus);
                result.insert(QStringLiteral("fields"), fieldsObject(RequestSend::waitedVariant(call).fieldNames,
                                                                     RequestSend::waitedValues(call)));
                result.insert(QStringLiteral("reply"), call.replyStatus == 0 ? call.request : QString());
                if (call.replyStatus != 0) {
                    qint16 sub = call.replySubStatus;
                    result.insert(QStringLiteral("errorText"), client->ErrorText(call.replyStatus, sub));
                }
                result.insert(QStringLiteral("timedOut"), call.replyStatus == 3 && call.replySubStatus == 19);
                result.insert(QStringLiteral("latencyMs"), latencyMs);
                printJson(result);
            } else {
                out(forTerminal(block));
            }
            if (code != 0)
                return ExitCode::SendFailed;
            return statusExit(call.replyStatus, call.replySubStatus);
        }

        ReplyCollector collector;
        std::optional<CollectedReply> reply;
        QEventLoop loop;
        collector.onReply = [&](CollectedReply &&arrived) {
            if (reply || arrived.requestId != ReplyBlock::variantText(call.requestId))
                return;
            reply = std::move(arrived);
            loop.quit();
        };
        QObject *callback = &collector;
        clock.start();
        const qint16 code = RequestSend::send(*client, call, callback);
        const QString requestId = ReplyBlock::variantText(call.requestId);
        if (json) {
            result.insert(QStringLiteral("returnCode"), code);
            result.insert(QStringLiteral("requestId"), requestId);
        }
        if (code != 0) {
            if (json) {
                qint16 sub = code;
                result.insert(QStringLiteral("errorText"), client->ErrorText(7, sub));
                printJson(result);
            } else {
                out(forTerminal(RequestSend::noWaitFailureBlock(*client, QTime::currentTime(), code)));
            }
            return ExitCode::SendFailed;
        }
        QTimer::singleShot(std::chrono::seconds(*seconds), &loop, [&loop] { loop.quit(); });
        loop.exec();
        const double latencyMs = double(clock.nsecsElapsed()) / 1e6;
        if (!reply) {
            // Cancelled, so the gateway never answers it after we are gone.
            QVariant id = requestId;
            QVariant name = route.qdxName;
            client->CancelRequest(route.clientContext, id, name);
            const qint16 status = 3;
            qint16 sub = 19;
            const QString errorText = client->ErrorText(status, sub);
            if (json) {
                result.insert(QStringLiteral("status"), status);
                result.insert(QStringLiteral("substatus"), 19);
                result.insert(QStringLiteral("errorText"), errorText);
                result.insert(QStringLiteral("timedOut"), true);
                result.insert(QStringLiteral("latencyMs"), latencyMs);
                printJson(result);
            } else {
                out(forTerminal(ReplyBlock::build(QTime::currentTime(), QStringLiteral(" Error ReplyStatus = 3"),
                                                  {{ReplyBlock::label(u"ReplySubStatus"), QStringLiteral("19")}},
                                                  QStringLiteral(" Error Text = "), errorText)));
                err(QStringLiteral("qdx send: no reply to request %1 within %2 s; cancelled\n").arg(requestId).arg(*seconds));
            }
            return ExitCode::TimedOut;
        }
        const ReplyBlock::Variant &variant = RequestSend::replyVariant(reply->method);
        if (json) {
            result.insert(QStringLiteral("replyMethod"), QString::fromLatin1(reply->method));
            result.insert(QStringLiteral("status"), reply->status);
            result.insert(QStringLiteral("substatus"), reply->subStatus);
            result.insert(QStringLiteral("fields"), fieldsObject(variant.fieldNames, reply->values));
            result.insert(QStringLiteral("reply"), reply->text);
            if (reply->status != 0) {
                qint16 sub = reply->subStatus;
                result.insert(QStringLiteral("errorText"), client->ErrorText(reply->status, sub));
            }
            result.insert(QStringLiteral("timedOut"), reply->status == 3 && reply->subStatus == 19);
            result.insert(QStringLiteral("latencyMs"), latencyMs);
            printJson(result);
        } else {
            out(forTerminal(ReplyBlock::build(QTime::currentTime(), variant, reply->status, reply->subStatus,
                                              reply->values, reply->text)));
        }
        return statusExit(reply->status, reply->subStatus);
    } catch (const GatewayError &error) {
        return libraryError(command, error);
    }
}

// ---- run -----------------------------------------------------------------------------------------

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

int runCommand(const QStringList &arguments)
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

    CommandParser p(command, QStringLiteral("[options] FILE"),
                    QStringLiteral("Sends the request lines of FILE (one per line; blank lines and # comments are\n"
                                   "skipped) as a load and prints a summary: sent, replied, timed out, cancelled,\n"
                                   "failed, the balance check, throughput and latency min/p50/p90/p99/max.\n"
                                   "Replay keys are KEY<line number>.<pass>.\n"
                                   "Exit code: 0 when the run balances with at most --max-errors errors, 1 with more\n"
                                   "errors, 5 when it does not balance, 2 for bad input, 130 when interrupted."));
    for (const auto *option : {&common.gateway, &repeat, &duration, &concurrency, &wait, &noWait, &rate, &stopOnError,
                               &maxErrors, &timeout, &vondrel, &server, &context, &progress, &quiet, &common.json})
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
    options.route.clientContext = parser.isSet(context) ? parser.value(context) : defaultContext();
    options.route.qdxName = parser.value(common.gateway);
    if (parser.isSet(vondrel))
        options.route.vondrel = parser.value(vondrel);
    if (parser.isSet(server))
        options.route.server = parser.value(server);

    QString problem;
    const auto lines = RequestLines::readFile(positional.first(), problem);
    if (!lines) {
        err(QStringLiteral("qdx run: ") + problem + QLatin1Char('\n'));
        return ExitCode::Usage;
    }
    options.lines = *lines;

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
    try {
        summary = runLoad(options, onProgress, [] { return g_stopSignal != 0; });
    } catch (const GatewayError &error) {
        std::signal(SIGINT, previousInt);
        std::signal(SIGTERM, previousTerm);
        return libraryError(command, error);
    }
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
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
                           {QStringLiteral("errors"), summary.errors()},
                           {QStringLiteral("balanced"), summary.balanced()},
                           {QStringLiteral("elapsedS"), double(summary.elapsedNs) / 1e9},
                           {QStringLiteral("throughput"), summary.throughput()},
                           {QStringLiteral("latency"), latency},
                           {QStringLiteral("stoppedOnError"), summary.stoppedOnError},
                           {QStringLiteral("interrupted"), summary.interrupted}};
        if (!summary.firstError.isEmpty())
            object.insert(QStringLiteral("firstError"), summary.firstError);
        printJson(object);
    } else {
        QString text;
        text += QStringLiteral("qdx run %1: %2 line(s), %3, concurrency %4\n")
                    .arg(positional.first())
                    .arg(options.lines.size())
                    .arg(options.waited ? QStringLiteral("waited") : QStringLiteral("no-wait"))
                    .arg(options.concurrency);
        text += QStringLiteral("  sent        %1\n").arg(summary.sent);
        text += QStringLiteral("  replied     %1 (%2 with an error status)\n").arg(summary.replied).arg(summary.errorReplies);
        text += QStringLiteral("  timed out   %1\n").arg(summary.timedOut);
        text += QStringLiteral("  cancelled   %1\n").arg(summary.cancelled);
        text += QStringLiteral("  failed      %1\n").arg(summary.failed);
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
        if (summary.stoppedOnError)
            text += QStringLiteral("  stopped at the first error (--stop-on-error)\n");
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
    return ExitCode::Ok;
}

// ---- status, session, cancel -------------------------------------------------------------------

int statusCommand(const QStringList &arguments)
{
    const QString command = QStringLiteral("status");
    const Common common;
    CommandParser p(command, QStringLiteral("[options]"),
                    QStringLiteral("Shows the gateway's session state: in session, user ID, ZEB ID, the last\n"
                                   "request's tag, queue depth and record/replay state. Exit code 0, or 3 when the\n"
                                   "gateway library raises an error."));
    p.add(common.gateway);
    p.add(common.json);
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    if (!parser.positionalArguments().isEmpty())
        return usageError(command, QStringLiteral("takes no arguments"));
    try {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QVariant name = parser.value(common.gateway);
        QVariant tag, user, zeb, depth, recordReplay;
        const qint16 inSession = client->QueryStatus(name, tag, user, zeb, depth, recordReplay);
        const auto text = [](const QVariant &value) { return ReplyBlock::variantText(value); };
        if (parser.isSet(common.json)) {
            printJson({{QStringLiteral("gateway"), parser.value(common.gateway)},
                       {QStringLiteral("inSession"), inSession != 0},
                       {QStringLiteral("requestTag"), text(tag)},
                       {QStringLiteral("userId"), text(user)},
                       {QStringLiteral("zebId"), text(zeb)},
                       {QStringLiteral("queueDepth"), text(depth)},
                       {QStringLiteral("recordReplay"), text(recordReplay)}});
        } else {
            const QString gateway = parser.value(common.gateway);
            out(QStringLiteral("Gateway        %1\nIn session     %2\nUser ID        %3\nZEB ID         %4\n"
                               "Request tag    %5\nQueue depth    %6\nRecord/replay  %7\n")
                    .arg(gateway.isEmpty() ? QStringLiteral("(embedded)") : gateway,
                         inSession != 0 ? QStringLiteral("yes") : QStringLiteral("no"), text(user), text(zeb), text(tag),
                         text(depth), text(recordReplay)));
        }
        return ExitCode::Ok;
    } catch (const GatewayError &error) {
        return libraryError(command, error);
    }
}

int sessionResult(GatewayClient &client, const QString &command, bool json, qint16 status, qint16 subStatus,
                  const QString &done)
{
    qint16 sub = subStatus;
    const QString errorText = status != 0 ? client.ErrorText(status, sub) : QString();
    if (json) {
        QJsonObject object{{QStringLiteral("status"), status}, {QStringLiteral("substatus"), subStatus}};
        if (status != 0)
            object.insert(QStringLiteral("errorText"), errorText);
        printJson(object);
    } else if (status == 0) {
        out(done + QLatin1Char('\n'));
    } else {
        err(QStringLiteral("qdx %1: refused with status %2/%3: %4\n").arg(command).arg(status).arg(subStatus).arg(errorText));
    }
    return status == 0 ? ExitCode::Ok : ExitCode::GatewayStatus;
}

int sessionCommand(const QStringList &arguments)
{
    const QString command = QStringLiteral("session");
    const Common common;
    const QCommandLineOption user(QStringList{QStringLiteral("u"), QStringLiteral("user")},
                                  QStringLiteral("User ID (start)."), QStringLiteral("USER"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("Read the password from the first line of FILE; - reads standard\n"
                                                         "input. Without it the password is asked for on the terminal\n"
                                                         "without echo, or read from standard input when that is no terminal."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption zebId(QStringLiteral("zeb-id"), QStringLiteral("ZEB ID (start)."), QStringLiteral("ID"));
    const QCommandLineOption controlNode(QStringLiteral("control-node"), QStringLiteral("Control node (start)."),
                                        QStringLiteral("NODE"));
    CommandParser p(command, QStringLiteral("[options] start|stop"),
                    QStringLiteral("Opens (start) or closes (stop) the gateway session. The password is never taken\n"
                                   "from the command line. Exit code 0, 1 when the gateway refuses, 2 for bad input,\n"
                                   "3 when the gateway library raises an error."));
    for (const auto *option : {&common.gateway, &user, &passwordFile, &zebId, &controlNode, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("start|stop"), QStringLiteral("What to do."));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1 || (positional.first() != QLatin1String("start") && positional.first() != QLatin1String("stop")))
        return usageError(command, QStringLiteral("say start or stop"));
    const bool start = positional.first() == QLatin1String("start");
    QVariant name = parser.value(common.gateway);
    const bool json = parser.isSet(common.json);

    if (!start) {
        for (const auto *option : {&user, &passwordFile, &zebId, &controlNode}) {
            if (parser.isSet(*option))
                return usageError(command, QStringLiteral("stop takes no --%1").arg(option->names().constLast()));
        }
        try {
            const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
            qint16 sub = 0;
            const qint16 status = client->StopSession(sub, name);
            return sessionResult(*client, QStringLiteral("session stop"), json, status, sub, QStringLiteral("Session stopped"));
        } catch (const GatewayError &error) {
            return libraryError(QStringLiteral("session stop"), error);
        }
    }

    if (!parser.isSet(user) || parser.value(user).isEmpty())
        return usageError(command, QStringLiteral("start needs --user USER"));
    std::optional<QString> password;
    if (parser.isSet(passwordFile)) {
        const QString path = parser.value(passwordFile);
        if (path == QLatin1String("-")) {
            password = Terminal::readLine();
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return usageError(command, QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString()));
            QByteArray line = file.readLine();
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            password = QString::fromUtf8(line);
            line.fill('\0');
        }
    } else if (Terminal::isTerminal(0)) {
        password = Terminal::readPassword(QStringLiteral("Password for %1: ").arg(parser.value(user)));
    } else {
        password = Terminal::readLine();
    }
    if (!password)
        return usageError(command, QStringLiteral("no password given (end of input)"));

    try {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QString userId = parser.value(user);
        QString zeb = parser.value(zebId);
        QString node = parser.value(controlNode);
        qint16 sub = 0;
        const qint16 status = client->StartSession(userId, *password, zeb, node, sub, name);
        password->fill(QChar(0));
        password->clear();
        const QString gateway = parser.value(common.gateway);
        return sessionResult(*client, QStringLiteral("session start"), json, status, sub,
                             QStringLiteral("Session started for %1 on %2")
                                 .arg(parser.value(user), gateway.isEmpty() ? QStringLiteral("the embedded gateway") : gateway));
    } catch (const GatewayError &error) {
        password->fill(QChar(0));
        return libraryError(QStringLiteral("session start"), error);
    }
}

int cancelCommand(const QStringList &arguments)
{
    const QString command = QStringLiteral("cancel");
    const Common common;
    const QCommandLineOption all(QStringLiteral("all"), QStringLiteral("Cancel every outstanding request of the context."));
    const QCommandLineOption context(QStringLiteral("context"),
                                     QStringLiteral("Client context whose requests to cancel, as the sending program\n"
                                                    "passed it (qdx: qdx.<start tick>, Kelvo: Kelvo.<start tick>)."),
                                     QStringLiteral("CTX"));
    CommandParser p(command, QStringLiteral("[options] --context CTX ID|--all"),
                    QStringLiteral("Cancels an outstanding no-wait request, or all of a client context, and prints how\n"
                                   "many were cancelled. A cancelled request is never answered. Exit code 0, 2 for bad\n"
                                   "input, 3 when the gateway library raises an error."));
    for (const auto *option : {&common.gateway, &all, &context, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("ID"), QStringLiteral("Request identifier."));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(all) == (positional.size() == 1) || positional.size() > 1)
        return usageError(command, QStringLiteral("give one request identifier or --all"));
    if (!parser.isSet(context) || parser.value(context).isEmpty())
        return usageError(command, QStringLiteral("--context CTX is needed: requests belong to the client context that sent them"));
    if (positional.size() == 1 && positional.first().trimmed().isEmpty())
        return usageError(command, QStringLiteral("an empty request identifier would cancel all; say --all"));
    try {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QString ctx = parser.value(context);
        QVariant id = parser.isSet(all) ? QString() : positional.first();
        QVariant name = parser.value(common.gateway);
        const qint32 count = client->CancelRequest(ctx, id, name);
        if (parser.isSet(common.json))
            printJson({{QStringLiteral("cancelled"), count}});
        else
            out(QStringLiteral("Cancelled %1 request(s)\n").arg(count));
        return ExitCode::Ok;
    } catch (const GatewayError &error) {
        return libraryError(command, error);
    }
}

} // namespace

namespace QdxApp {

int run(const QStringList &arguments)
{
    const QStringList rest = arguments.mid(2);
    const QString command = arguments.value(1);
    if (command.isEmpty()) {
        err(GeneralHelp);
        return ExitCode::Usage;
    }
    if (command == QLatin1String("-h") || command == QLatin1String("--help") || command == QLatin1String("help")) {
        out(GeneralHelp);
        return ExitCode::Ok;
    }
    if (command == QLatin1String("-v") || command == QLatin1String("--version")) {
        out(QStringLiteral("qdx ") + Version + QLatin1Char('\n'));
        return ExitCode::Ok;
    }
    if (command == QLatin1String("send"))
        return sendCommand(rest);
    if (command == QLatin1String("run"))
        return runCommand(rest);
    if (command == QLatin1String("status"))
        return statusCommand(rest);
    if (command == QLatin1String("session"))
        return sessionCommand(rest);
    if (command == QLatin1String("cancel"))
        return cancelCommand(rest);
    if (command.startsWith(QLatin1Char('-')))
        return usageError(QString(), QStringLiteral("unknown option '%1'; options come after the command").arg(command));
    return usageError(QString(), QStringLiteral("unknown command '%1' (send, run, status, session, cancel)").arg(command));
}

} // namespace QdxApp
