#pragma once

#include <QStringList>

// The qdx commands, one file each. Each takes the arguments after its name and returns the exit code
// (exit_codes.h).
namespace QdxCommands {
int send(const QStringList &arguments);
int run(const QStringList &arguments);
int status(const QStringList &arguments);
int session(const QStringList &arguments);
int cancel(const QStringList &arguments);
int capture(const QStringList &arguments);
int replay(const QStringList &arguments);
} // namespace QdxCommands
