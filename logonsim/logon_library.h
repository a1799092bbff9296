#pragma once

#include <QString>

#include <cstdint>
#include <functional>

// The logon routine of the plain client library: server name, user ID, password, each a
// NUL-terminated string in the local 8-bit encoding.
using LogonRoutine = int16_t (*)(const char *server, const char *user, const char *password);

// Loads the library `baseName` (platform prefix and suffix added: "QDXCL" is libQDXCL.so or
// QDXCL.dll), first from the program's own folder and then from the system's search path, and
// resolves `routine` in it. The library stays loaded until the program ends. Throws
// std::runtime_error, with a UTF-8 message, when the library or the routine is missing.
LogonRoutine bindLogonRoutine(const QString &baseName, const char *routine = "QDXCL");

// Calls the logon routine, binding it at the first call and reusing the binding after.
class LogonCaller final
{
public:
    using Binder = std::function<LogonRoutine()>;

    // The default binds QDXCL of the library QDXCL.
    explicit LogonCaller(Binder binder = {});

    // Converts the three texts to the local 8-bit encoding and calls the routine; returns its result.
    // Throws what the binder throws; a later call tries to bind again.
    qint16 call(const QString &server, const QString &user, const QString &password);

private:
    Binder m_binder;
    LogonRoutine m_routine = nullptr;
};
