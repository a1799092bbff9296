#pragma once

#include <QStringList>

// `qdx serve`: a backend server of a class behind a network gateway, answering with the request's
// own text, a file, or a command's output. Returns the exit code.
int serveCommand(const QStringList &arguments);

// The statuses of answers a command could not give itself (exit codes 1-250 are passed on as they are).
namespace ServeExit {
inline constexpr qint16 BadRequest = 252; // a header that cannot be a variable: the command is not run
inline constexpr qint16 OutputTooLarge = 253;
inline constexpr qint16 CannotStart = 254;
inline constexpr qint16 Stopped = 255; // by a signal, or killed
} // namespace ServeExit
