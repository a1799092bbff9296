#pragma once

#include "gateway/core/gateway_error.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>

// What qdx prints: results on stdout as text or one JSON object a line, messages on stderr.
namespace QdxOutput {

void write(FILE *stream, const QString &text);
// On a terminal, out() shows control characters escaped (Terminal::escapeControls) unless raw.
void setRaw(bool raw);
void out(const QString &text);
void err(const QString &text);

// Blocks are laid out with CR LF for the console's text box; a terminal or a pipe wants LF.
QString forTerminal(QString block);

void printJson(const QJsonObject &object);
// The reply's fields by name, for a JSON result.
QJsonObject fieldsObject(const QStringList &names, const QStringList &values);

// "qdx COMMAND: message" and where the help is; returns the exit code of bad input.
int usageError(const QString &command, const QString &message);
// The library raised an error: says so, returns the exit code of a failed send.
int libraryError(const QString &command, const GatewayError &error);
// Runs a command's work, which gives its exit code; an error the work raises ends the command
// through libraryError.
template<typename Work>
int exitOrLibraryError(const QString &command, Work &&work)
{
    int exitCode = 0;
    if (const std::optional<GatewayError> error = caughtError([&]() { exitCode = work(); }))
        return libraryError(command, *error);
    return exitCode;
}

} // namespace QdxOutput
