#pragma once

#include <QStringList>

// The qdx command-line program: `qdx COMMAND [options]`. Needs a QCoreApplication; returns the exit
// code (see exit_codes.h). Output goes to stdout, messages and the progress line to stderr.
namespace QdxApp {
int run(const QStringList &arguments);
} // namespace QdxApp
