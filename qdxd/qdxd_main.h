#pragma once

#include <QStringList>

// The whole qdxd program: `qdxd [options]` serves gateways until SIGTERM or SIGINT, then drains;
// `qdxd passwd FILE USER` adds or changes a user, reading the password without echo.
int qdxdMain(int argc, char *argv[]);

// The passwd form alone, reading the password from the terminal (no echo) or from standard input.
int qdxdPasswd(const QStringList &arguments);
