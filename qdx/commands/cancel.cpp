/*
 * Implements qdx cancel. It reads --context plus either one request identifier or --all, asks the
 * gateway library's client to cancel, and prints the count as text or JSON. Input checks return
 * the usage exit code through usageError before any client is created. The client call runs inside
 * exitOrLibraryError, which per the help text turns a library error into exit code 3.
 */
#include "qdx/commands/commands.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"

#include <memory>

namespace QdxCommands {

using namespace QdxOutput;

int cancel(const QStringList &arguments)
{
    const QString command = QStringLiteral("cancel");
    const Common common;
    const QCommandLineOption all(QStringLiteral("all"),
                                 QStringLiteral("Cancel every outstanding request of the context."));
    const QCommandLineOption context(QStringLiteral("context"),
                                     QStringLiteral("Client context whose requests to cancel, as the sending program\n"
                                                    "passed it (qdx: qdx.<start tick>, Kelvo: Kelvo.<start tick>)."),
                                     QStringLiteral("CTX"));
    CommandParser p(
        command, QStringLiteral("[options] --context CTX ID|--all"),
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
    // True when --all and an identifier are both given or both missing, or when more than one
    // identifier is given; exactly one of the two forms must be used.
    if (parser.isSet(all) == (positional.size() == 1) || positional.size() > 1)
        return usageError(command, QStringLiteral("give one request identifier or --all"));
    if (!parser.isSet(context) || parser.value(context).isEmpty())
        return usageError(
            command, QStringLiteral("--context CTX is needed: requests belong to the client context that sent them"));
    // An identifier of only spaces is refused, because --all is passed on as an empty identifier.
    if (positional.size() == 1 && positional.first().trimmed().isEmpty())
        return usageError(command, QStringLiteral("an empty request identifier would cancel all; say --all"));
    return exitOrLibraryError(command, [&]() -> int {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QString ctx = parser.value(context);
        // --all becomes an empty identifier, which, as the check above says, cancels every request
        // of the context.
        QVariant id = parser.isSet(all) ? QString() : positional.first();
        // An unset --gateway yields an empty name, which per the option's help means the embedded
        // gateway.
        QVariant name = parser.value(common.gateway);
        const qint32 count = client->CancelRequest(ctx, id, name);
        if (parser.isSet(common.json))
            printJson({{QStringLiteral("cancelled"), count}});
        else
            out(QStringLiteral("Cancelled %1 request(s)\n").arg(count));
        return ExitCode::Ok;
    });
}

} // namespace QdxCommands
