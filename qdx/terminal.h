#pragma once

#include <QString>

#include <optional>

// The little qdx needs from the terminal.
namespace Terminal {
bool isTerminal(int fd);
// Asks for a password on stderr and reads it from the terminal without echo. Nothing when the
// terminal cannot be read.
std::optional<QString> readPassword(const QString &prompt);
// One line from standard input, without its line end; nothing at end of input.
std::optional<QString> readLine();
// A text for a terminal: control characters other than line feed and tab (escape sequences, carriage
// returns, bells, and the C1 controls) shown as \x1b, \u009b and so on, so a reply cannot steer the
// terminal (retitle, clear or move it).
QString escapeControls(const QString &text);
} // namespace Terminal
