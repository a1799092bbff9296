/*
 * Implements the send command, which parses options and one request line, reads that line with any
 * expectations as a one-line request file, and sends it through a gateway client. A waited send
 * blocks in the client call. A no-wait send runs a local event loop until a matching reply reaches
 * a ReplyCollector or the timeout fires, and on timeout the request is cancelled. Both paths print
 * either a reply block (plus the expectation verdict) or one JSON object, and then map the outcome
 * to an exit code through verdict.
 */
#include "qdx/commands/commands.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"
#include "qdx/reply_collector.h"
#include "qdx/request_inputs.h"
#include "requests/request_file.h"
#include "requests/request_lines.h"
#include "requests/request_send.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTime>
#include <QTimer>

#include <memory>
#include <optional>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
// The expectations' verdict after the reply block: one PASSED line, or FAILED with the request line
// and each failure under it.
void printResult(const RequestFile::Prepared &request, const Expect::Result &result)
{
    // section(": ", 1) keeps everything after the first ": " of the failure report, so a report
    // "A: B: C" is printed as "FAILED: B: C".
    if (result.passed())
        out(QStringLiteral("PASSED: %1\n").arg(result.text()));
    else
        out(QStringLiteral("FAILED: %1\n")
                .arg(RequestFile::failureReport(request, QStringLiteral("qdx send"), result)
                         .section(QLatin1String(": "), 1)));
}

// The exit code once the reply is in: a failed expectation is 7; when expectations judged the
// status and all passed, 0; otherwise the status's own code.
int verdict(const RequestFile::Prepared &request, const std::optional<Expect::Result> &result, qint16 status,
            qint16 subStatus)
{
    // Without expectations the reply status alone picks the code.
    if (!result)
        return statusExit(status, subStatus);
    const bool judged = request.line->expectations->judgesStatus();
    // Example: a reply of status 3, substatus 19 with only a failed text expectation gives
    // TimedOut, not ExpectationFailed, because the time-out check runs before the pass check when
    // no expectation judges the status.
    if (status == 3 && subStatus == 19 && !judged)
        return ExitCode::TimedOut;
    if (!result->passed())
        return ExitCode::ExpectationFailed;
    // A passed status expectation turns an expected error status into 0; otherwise a passed check
    // still leaves the status's own code.
    return judged ? ExitCode::Ok : statusExit(status, subStatus);
}
} // namespace

// Returns the process exit code; every input problem returns before a gateway client is created.
int send(const QStringList &arguments)
{
    const QString command = QStringLiteral("send");
    const Common common;
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("Send waited: block until the reply is in (default)."));
    const QCommandLineOption noWait(QStringLiteral("no-wait"),
                                    QStringLiteral("Send no-wait: the reply arrives later at a callback object."));
    const QCommandLineOption timeout(
        QStringList{QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Seconds to wait for the reply, 0..32767; 0 means 60 (default 60)."), QStringLiteral("S"));
    const QCommandLineOption ci(QStringLiteral("ci"),
                                QStringLiteral("CI name for ZEB PRIVATE and SHARE, instead of the line's."),
                                QStringLiteral("CI"));
    const QCommandLineOption vondrel(QStringLiteral("vondrel"), QStringLiteral("Vondrel routing name (default *)."),
                                     QStringLiteral("V"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Server routing name (default *)."),
                                    QStringLiteral("S"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Replay key (default KEY0.1)."),
                                 QStringLiteral("KEY"));
    const QCommandLineOption context(
        QStringLiteral("context"), QStringLiteral("Client context (default qdx.<start tick>)."), QStringLiteral("CTX"));

    CommandParser p(command, QStringLiteral("[options] LINE"),
                    QStringLiteral("Sends one request line, such as \"ZEB VERSION\" or \"ZEB PRIVATE HOV CPU *\", and\n"
                                   "prints the reply block the Kelvo console shows (or, with --json, one JSON object\n"
                                   "with status, substatus, fields, reply text and latency).\n"
                                   "Exit code: 0 for ReplyStatus 0, 1 for another status, 3 when the send fails,\n"
                                   "4 on a time-out, 2 for bad input, 7 when the reply fails an expectation\n"
                                   "(--expect-*; a passed --expect-status makes an expected error status 0).\n"
                                   "A no-wait send with no reply within --timeout (default 60 s) is cancelled and\n"
                                   "ends with 4, as a waited one does.\n"
                                   "{{NAME}} placeholders in LINE take --var and --env values and the built-ins\n"
                                   "{{seq}}, {{uuid}}, {{now}} and {{random A B}}."));
    const RequestInputs::VariableOptions variables;
    const RequestInputs::ExpectOptions expect;
    for (const auto *option : {&common.gateway, &wait, &noWait, &timeout, &ci, &vondrel, &server, &key, &context,
                               &variables.var, &variables.env, &expect.status, &expect.text, &expect.match,
                               &expect.within, &expect.field, &expect.any, &expect.allowControls, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("LINE"), QStringLiteral("The request line; quote it."));
    // A set optional means parsing already finished the command, for example on a parse error, and
    // holds its exit code.
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command, QStringLiteral("no request line given, as in: qdx send \"ZEB VERSION\""));
    // An unquoted line arrives as several positionals, so qdx send ZEB VERSION yields ["ZEB",
    // "VERSION"] and the message suggests the quoted form "ZEB VERSION".
    if (positional.size() > 1)
        return usageError(command, QStringLiteral("one request line only; quote it, as in: qdx send \"%1\"")
                                       .arg(positional.join(QLatin1Char(' '))));
    if (parser.isSet(wait) && parser.isSet(noWait))
        return usageError(command, QStringLiteral("--wait and --no-wait exclude each other"));
    int exitCode = 0;
    // When no value comes back, timeoutOption has already written the exit code into exitCode.
    const std::optional<int> seconds = timeoutOption(parser, timeout, command, exitCode);
    if (!seconds)
        return exitCode;

    std::optional<RequestFile::Inputs> inputs = RequestInputs::readInputs(parser, variables, false, command);
    if (!inputs)
        return ExitCode::Usage;
    inputs->checkRequests = false; // checked below, after --ci
    const std::optional<QStringList> expectations = RequestInputs::expectLines(parser, expect, command);
    if (!expectations)
        return ExitCode::Usage;
    // The line with its expectations, read as a one-line request file.
    QString problem;
    const std::optional<RequestFile::File> file =
        RequestFile::single(QStringLiteral("LINE"), positional.first(), *expectations, *inputs, problem);
    // On failure RequestFile::single has filled problem with the reason.
    if (!file)
        return usageError(command, problem);
    const RequestFile::Prepared prepared = RequestFile::prepare(*file, 0);
    RequestLines::Parsed parsed;
    // The fields are copied so --ci can replace the CI before the check, which is why the request
    // check was switched off in the inputs.
    parsed.fields = prepared.fields;
    if (parser.isSet(ci))
        parsed.fields.ci = parser.value(ci);
    if (const QString problem = RequestLines::check(parsed.fields); !problem.isEmpty())
        return usageError(command, problem);

    RequestSend::Route route;
    route.clientContext = parser.isSet(context) ? parser.value(context) : defaultContext();
    route.qdxName = parser.value(common.gateway);
    route.key = parser.isSet(key) ? parser.value(key) : QStringLiteral("KEY0.1");
    // When unset, vondrel and server keep whatever Route itself holds.
    if (parser.isSet(vondrel))
        route.vondrel = parser.value(vondrel);
    if (parser.isSet(server))
        route.server = parser.value(server);
    // Waited is the default; only --no-wait selects the callback path.
    const bool waited = !parser.isSet(noWait);
    const bool json = parser.isSet(common.json);

    std::unique_ptr<GatewayClient> client;
    RequestSend::Call call = RequestSend::prepare(parsed.fields, route, waited, QString::number(*seconds));
    // The JSON object starts with the operation and request, and each path below adds its own keys
    // before printing.
    QJsonObject result{{QStringLiteral("operation"), call.operation}, {QStringLiteral("request"), call.request}};
    QElapsedTimer clock;
    // The client is declared outside the lambda so it lives until exitOrLibraryError returns, and
    // the lambda's result becomes the exit code.
    return exitOrLibraryError(command, [&]() -> int {
        client = GatewayFactory::createClient();
        if (waited) {
            clock.start();
            // Latency covers only the blocking send and is taken before the reply block is
            // formatted.
            const qint16 code = RequestSend::send(*client, call);
            const double latencyMs = double(clock.nsecsElapsed()) / 1e6;
            const QString block = RequestSend::waitedBlock(*client, QTime::currentTime(), call);
            std::optional<Expect::Result> checked;
            if (prepared.hasExpectations())
                checked = prepared.check(Expect::replyOf(*client, call, qint64(latencyMs * 1e6)));
            if (json) {
                result.insert(QStringLiteral("returnCode"), code);
                result.insert(QStringLiteral("status"), call.replyStatus);
                result.insert(QStringLiteral("substatus"), call.replySubStatus);
                result.insert(QStringLiteral("fields"), fieldsObject(RequestSend::waitedVariant(call).fieldNames,
                                                                     RequestSend::waitedValues(call)));
                // Reply text is reported only for status 0; for any other status errorText carries
                // the explanation.
                result.insert(QStringLiteral("reply"), call.replyStatus == 0 ? call.request : QString());
                if (call.replyStatus != 0) {
                    // ErrorText gets a local copy of the substatus, leaving call.replySubStatus as
                    // it was read.
                    qint16 sub = call.replySubStatus;
                    result.insert(QStringLiteral("errorText"), client->ErrorText(call.replyStatus, sub));
                }
                result.insert(QStringLiteral("timedOut"), call.replyStatus == 3 && call.replySubStatus == 19);
                result.insert(QStringLiteral("latencyMs"), latencyMs);
                if (checked)
                    result.insert(QStringLiteral("expectations"), RequestInputs::resultJson(*checked));
                printJson(result);
            } else {
                out(forTerminal(block));
                if (checked)
                    printResult(prepared, *checked);
            }
            // A failed send gives SendFailed even after output was printed, so expectations cannot
            // override it.
            if (code != 0)
                return ExitCode::SendFailed;
            return verdict(prepared, checked, call.replyStatus, call.replySubStatus);
        }

        ReplyCollector collector;
        std::optional<CollectedReply> reply;
        QEventLoop loop;
        // Only the first reply whose request id matches this call is kept and ends the loop; later
        // or foreign replies are dropped.
        collector.onReply = [&](CollectedReply &&arrived) {
            if (reply || arrived.requestId != ReplyBlock::variantText(call.requestId))
                return;
            reply = std::move(arrived);
            loop.quit();
        };
        // The collector lives on this stack frame until the loop has finished, so it outlives any
        // callback the send can trigger here.
        QObject *callback = &collector;
        clock.start();
        const qint16 code = RequestSend::send(*client, call, callback);
        const QString requestId = ReplyBlock::variantText(call.requestId);
        if (json) {
            result.insert(QStringLiteral("returnCode"), code);
            result.insert(QStringLiteral("requestId"), requestId);
        }
        // A failed no-wait send reports at once and never enters the event loop.
        if (code != 0) {
            if (json) {
                // On this path the return code itself goes to ErrorText as the substatus, under
                // status 7.
                qint16 sub = code;
                result.insert(QStringLiteral("errorText"), client->ErrorText(7, sub));
                printJson(result);
            } else {
                out(forTerminal(RequestSend::noWaitFailureBlock(*client, QTime::currentTime(), code)));
            }
            return ExitCode::SendFailed;
        }
        // The timer uses the loop as its context, so whichever comes first, the matching reply or
        // the timeout, quits the loop.
        QTimer::singleShot(std::chrono::seconds(*seconds), &loop, [&loop] { loop.quit(); });
        // exec blocks but processes events, which is what lets the collector's onReply run.
        loop.exec();
        // Unlike the waited path, this latency includes the whole wait for the reply.
        const double latencyMs = double(clock.nsecsElapsed()) / 1e6;
        // No reply is treated as status 3, substatus 19, the same pair the waited path reports as
        // timedOut.
        if (!reply) {
            // Cancelled, so the gateway never answers it after we are gone.
            QVariant id = requestId;
            QVariant name = route.qdxName;
            client->CancelRequest(route.clientContext, id, name);
            const qint16 status = 3;
            qint16 sub = 19;
            const QString errorText = client->ErrorText(status, sub);
            std::optional<Expect::Result> checked;
            if (prepared.hasExpectations()) {
                // A synthesized reply lets expectations judge the time-out like a real one; for
                // example, a passing status expectation makes verdict return Ok instead of
                // TimedOut.
                Expect::Reply timedOut;
                timedOut.status = status;
                timedOut.subStatus = 19;
                timedOut.text = errorText;
                timedOut.elapsedNs = qint64(latencyMs * 1e6);
                checked = prepared.check(timedOut);
            }
            if (json) {
                result.insert(QStringLiteral("status"), status);
                result.insert(QStringLiteral("substatus"), 19);
                result.insert(QStringLiteral("errorText"), errorText);
                result.insert(QStringLiteral("timedOut"), true);
                result.insert(QStringLiteral("latencyMs"), latencyMs);
                if (checked)
                    result.insert(QStringLiteral("expectations"), RequestInputs::resultJson(*checked));
                printJson(result);
            } else {
                // The terminal gets an error block shaped like a real reply, and the cancellation
                // notice goes to the error stream.
                out(forTerminal(ReplyBlock::build(QTime::currentTime(), QStringLiteral(" Error ReplyStatus = 3"),
                                                  {{ReplyBlock::label(u"ReplySubStatus"), QStringLiteral("19")}},
                                                  QStringLiteral(" Error Text = "), errorText)));
                err(QStringLiteral("qdx send: no reply to request %1 within %2 s; cancelled\n")
                        .arg(requestId)
                        .arg(*seconds));
                if (checked)
                    printResult(prepared, *checked);
            }
            return verdict(prepared, checked, status, 19);
        }
        // The reply method selects the variant whose field names label reply->values in both
        // output forms.
        const ReplyBlock::Variant &variant = RequestSend::replyVariant(reply->method);
        std::optional<Expect::Result> checked;
        if (prepared.hasExpectations())
            checked = prepared.check(Expect::replyOf(*reply, qint64(latencyMs * 1e6)));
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
            if (checked)
                result.insert(QStringLiteral("expectations"), RequestInputs::resultJson(*checked));
            printJson(result);
        } else {
            out(forTerminal(ReplyBlock::build(QTime::currentTime(), variant, reply->status, reply->subStatus,
                                              reply->values, reply->text)));
            if (checked)
                printResult(prepared, *checked);
        }
        return verdict(prepared, checked, reply->status, reply->subStatus);
    });
}

} // namespace QdxCommands
