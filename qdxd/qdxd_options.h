#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What qdxd serves and how, from its command line and an optional INI file (--config FILE, keys
// server, gateways, users, key_file, require_session, session_ttl, session_store_mib, lockout_failures,
// lockout_seconds); the
// command line wins over the file.
struct QdxdOptions
{
    QString server = QStringLiteral("nats://127.0.0.1:4222");
    QStringList gateways;        // as given; served under their case-folded names
    QString usersFile;           // empty: StartSession checks only that a password is given
    QString keyFile;             // made by qdxd keygen; empty: keys of this process alone
    qint64 sessionStoreBytes = 64 * 1024 * 1024; // the session bucket's size limit
    bool requireSession = false;
    int sessionTtlSeconds = 1800; // a session unused this long ends by itself
    bool sessionStore = true;     // keep sessions in the server's key-value store (JetStream)
    int lockoutFailures = 5;      // failed logons in a row before each further try must wait ...
    int lockoutSeconds = 300;     // ... a delay doubling from 1 s up to this long
    int drainSeconds = 30;        // on SIGTERM, how long delayed replies may still take

    // Parses qdxd's arguments (without the passwd form). nullopt with `error` set on bad input;
    // `helpText` receives the usage or version text when --help or --version was asked for (and
    // nullopt is returned).
    static std::optional<QdxdOptions> parse(const QStringList &arguments, QString *error, QString *helpText = nullptr);
};
