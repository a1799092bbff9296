/*
 * Implements `qdx status`: it parses --gateway and --json and refuses positional arguments. It
 * then asks a new gateway client for the session state and prints it as one compact JSON object or
 * as an aligned text table. The query and the printing run inside exitOrLibraryError, so the
 * lambda's ExitCode::Ok is the result unless the library raises an error, for which the help text
 * promises exit code 3.
 */
#include "qdx/commands/commands.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/reply_block.h"
#include "gateway/core/gateway_error.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"

#include <memory>

namespace QdxCommands {

using namespace QdxOutput;

int status(const QStringList &arguments)
{
    const QString command = QStringLiteral("status");
    const Common common;
    CommandParser p(command, QStringLiteral("[options]"),
                    QStringLiteral("Shows the gateway's session state: in session, user ID, ZEB ID, the last\n"
                                   "request's tag, queue depth and record/replay state. Exit code 0, or 3 when the\n"
                                   "gateway library raises an error."));
    p.add(common.gateway);
    p.add(common.json);
    // parse yields an exit code when it has already finished the command, for example after help
    // or a bad option; when it yields nothing, the status query goes ahead.
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    if (!parser.positionalArguments().isEmpty())
        return usageError(command, QStringLiteral("takes no arguments"));
    return exitOrLibraryError(command, [&]() -> int {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QVariant name = parser.value(common.gateway);
        QVariant tag, user, zeb, depth, recordReplay;
        // QueryStatus takes the gateway name and the five outputs as QVariant references and fills
        // the outputs; a non-zero return is read as being in session.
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
            // An empty gateway name is shown as "(embedded)" in the table, while the JSON form
            // keeps the empty value as given.
            const QString gateway = parser.value(common.gateway);
            out(QStringLiteral("Gateway        %1\nIn session     %2\nUser ID        %3\nZEB ID         %4\n"
                               "Request tag    %5\nQueue depth    %6\nRecord/replay  %7\n")
                    .arg(gateway.isEmpty() ? QStringLiteral("(embedded)") : gateway,
                         inSession != 0 ? QStringLiteral("yes") : QStringLiteral("no"), text(user), text(zeb),
                         text(tag), text(depth), text(recordReplay)));
        }
        return ExitCode::Ok;
    });
}

} // namespace QdxCommands
