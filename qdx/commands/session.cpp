/*
 * Handles the session subcommand: it parses options, then either closes the gateway session or
 * opens one with a user and a password. The password comes from a file, from standard input or
 * from a terminal prompt. Both paths make a client with GatewayFactory and hand its status and
 * substatus to sessionResult. sessionResult prints JSON or one line, and returns Ok for status 0
 * and GatewayStatus for anything else. The password stays in an optional, and its characters are
 * overwritten once StartSession returns or throws.
 */
#include "qdx/commands/commands.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/secret_wipe.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"
#include "qdx/terminal.h"

#include <QFile>

#include <memory>
#include <optional>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
int sessionResult(GatewayClient &client, const QString &command, bool json, qint16 status, qint16 subStatus,
                  const QString &done)
{
    // ErrorText gets this copy, so the substatus printed and put in the JSON is always the value
    // the gateway call returned.
    qint16 sub = subStatus;
    // Error text is only looked up for a refusal, and status 0 prints the done message instead.
    const QString errorText = status != 0 ? client.ErrorText(status, sub) : QString();
    if (json) {
        QJsonObject object{{QStringLiteral("status"), status}, {QStringLiteral("substatus"), subStatus}};
        if (status != 0)
            object.insert(QStringLiteral("errorText"), errorText);
        printJson(object);
    } else if (status == 0) {
        out(done + QLatin1Char('\n'));
    } else {
        err(QStringLiteral("qdx %1: refused with status %2/%3: %4\n")
                .arg(command)
                .arg(status)
                .arg(subStatus)
                .arg(errorText));
    }
    return status == 0 ? ExitCode::Ok : ExitCode::GatewayStatus;
}
} // namespace

int session(const QStringList &arguments)
{
    const QString command = QStringLiteral("session");
    const Common common;
    const QCommandLineOption user(QStringList{QStringLiteral("u"), QStringLiteral("user")},
                                  QStringLiteral("User ID (start)."), QStringLiteral("USER"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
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
    // The start-only options are registered for stop too, so that stop can reject them by name
    // below rather than the parser calling them unknown.
    for (const auto *option : {&common.gateway, &user, &passwordFile, &zebId, &controlNode, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("start|stop"), QStringLiteral("What to do."));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    const QStringList positional = parser.positionalArguments();
    // Exactly one word, start or stop, is accepted. For example, "start now" or no word at all is
    // a usage error.
    if (positional.size() != 1
        || (positional.first() != QLatin1String("start") && positional.first() != QLatin1String("stop")))
        return usageError(command, QStringLiteral("say start or stop"));
    const bool start = positional.first() == QLatin1String("start");
    // An unset --gateway gives an empty value, which start reports as the embedded gateway.
    QVariant name = parser.value(common.gateway);
    const bool json = parser.isSet(common.json);

    if (!start) {
        for (const auto *option : {&user, &passwordFile, &zebId, &controlNode}) {
            // The option's last name is its long form, so -u is reported as --user.
            if (parser.isSet(*option))
                return usageError(command, QStringLiteral("stop takes no --%1").arg(option->names().constLast()));
        }
        return exitOrLibraryError(QStringLiteral("session stop"), [&]() -> int {
            const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
            qint16 sub = 0;
            const qint16 status = client->StopSession(sub, name);
            return sessionResult(*client, QStringLiteral("session stop"), json, status, sub,
                                 QStringLiteral("Session stopped"));
        });
    }

    if (!parser.isSet(user) || parser.value(user).isEmpty())
        return usageError(command, QStringLiteral("start needs --user USER"));
    std::optional<QString> password;
    if (parser.isSet(passwordFile)) {
        const QString path = parser.value(passwordFile);
        // A password file of - reads the same line from standard input that a non-terminal input
        // would give without the option.
        if (path == QLatin1String("-")) {
            password = Terminal::readLine();
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return usageError(command,
                                  QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString()));
            // Only the first line of the file is the password, and the rest of the file is never
            // read.
            QByteArray line = file.readLine();
            // Every trailing CR and LF is stripped, so "pw\r\n" becomes "pw".
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            password = QString::fromUtf8(line);
            // The raw bytes are wiped once they have been converted into the QString.
            Secret::wipe(line);
        }
    } else if (Terminal::isTerminal(0)) {
        password = Terminal::readPassword(QStringLiteral("Password for %1: ").arg(parser.value(user)));
    } else {
        password = Terminal::readLine();
    }
    // Only the Terminal readers can leave this empty, at end of input. An empty password file
    // still yields an empty string, which is sent to the gateway.
    if (!password)
        return usageError(command, QStringLiteral("no password given (end of input)"));

    // GatewayError is caught here rather than through exitOrLibraryError, so that the password can
    // be overwritten before the error is reported.
    try {
        const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
        QString userId = parser.value(user);
        QString zeb = parser.value(zebId);
        QString node = parser.value(controlNode);
        qint16 sub = 0;
        const qint16 status = client->StartSession(userId, *password, zeb, node, sub, name);
        // The password is zeroed and cleared right after the one call that needs it, before any
        // output is written.
        password->fill(QChar(0));
        password->clear();
        const QString gateway = parser.value(common.gateway);
        return sessionResult(
            *client, QStringLiteral("session start"), json, status, sub,
            QStringLiteral("Session started for %1 on %2")
                .arg(parser.value(user), gateway.isEmpty() ? QStringLiteral("the embedded gateway") : gateway));
    } catch (const GatewayError &error) {
        password->fill(QChar(0));
        return libraryError(QStringLiteral("session start"), error);
    }
}

} // namespace QdxCommands
