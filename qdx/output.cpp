/*
 * Writes qdx's output and error text as UTF-8 and flushes after each write. It also formats JSON,
 * usage errors and library errors; usageError and libraryError return the exit code the command
 * should end with.
 */
#include "qdx/output.h"

#include "qdx/terminal.h"

#include "gateway/core/gateway_error.h"
#include "qdx/exit_codes.h"

#include <QJsonDocument>

namespace QdxOutput {

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

namespace {
bool rawOutput = false;
}

void setRaw(bool raw)
{
    rawOutput = raw;
}

void out(const QString &text)
{
    // Whether stdout is a terminal is checked once, on the first call. Control characters are
    // escaped only for a terminal, and not after setRaw(true).
    static const bool terminal = Terminal::isTerminal(1);
    write(stdout, terminal && !rawOutput ? Terminal::escapeControls(text) : text);
}

void err(const QString &text)
{
    write(stderr, text);
}

QString forTerminal(QString block)
{
    // For example "a\r\nb" becomes "a\nb\n"; a block that already ends in a newline gets no second
    // one.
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

QJsonObject fieldsObject(const QStringList &names, const QStringList &values)
{
    QJsonObject fields;
    // A missing value becomes an empty string, and a repeated name keeps its last value.
    for (qsizetype i = 0; i < names.size(); ++i)
        fields.insert(names[i], values.value(i));
    return fields;
}

} // namespace QdxOutput
