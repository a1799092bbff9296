#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// What qdxd serves and how, from its command line and an optional INI file (--config FILE, keys
// server, gateways, users, key_file, require_session, session_ttl, session_store_mib, lockout_failures,
// lockout_seconds, simulate, default_server, replicas, reply_prefixes, directives, max_delay_ms,
// max_size, record, record_users, capture_max_age, capture_max_mib, the limits below by their option names with '_' for '-', and a [routes] section); the command line wins over the file. The server may
// be a comma-separated list of one cluster's servers.
struct QdxdOptions
{
    QString server = QStringLiteral("nats://127.0.0.1:4222");
    QStringList gateways;                        // as given; served under their case-folded names
    QString usersFile;                           // empty: StartSession checks only that a password is given
    QString keyFile;                             // made by qdxd keygen; empty: keys of this process alone
    qint64 sessionStoreBytes = 64 * 1024 * 1024; // the session bucket's size limit
    bool requireSession = false;
    int sessionTtlSeconds = 1800; // a session unused this long ends by itself
    bool sessionStore = true;     // keep sessions in the server's key-value store (JetStream)
    // Copies of the session bucket the cluster keeps (1 to 5); 0 (auto): 3 where the servers can
    // hold three (a cluster of three or more JetStream servers), otherwise 1.
    int replicas = 0;
    int lockoutFailures = 5;  // failed logons in a row before each further try must wait ...
    int lockoutSeconds = 300; // ... a delay doubling from 1 s up to this long
    int drainSeconds = 30;    // on SIGTERM, how long delayed replies may still take
    // Backend servers: a server class without a backend is answered by the simulation (else refused);
    // Server "*" names defaultServer's class (empty: the simulation answers it); routes send a class
    // (lower-cased) or "zeb." and a ZEB request type word (lower-cased) to another subject.
    bool simulate = true;
    QString defaultServer;
    QHash<QString, QByteArray> routes;

    // Bounds on what other users of the NATS server can make a qdxd hold.
    int maxClients = 10000;    // clients whose host state is kept; the least recently used goes
    int heldPerClient = 10000; // delayed replies held for one client ...
    int heldMiBPerClient = 64; // ... and their MiB
    int heldTotal = 100000;    // delayed replies held in all ...
    int heldMiBTotal = 256;    // ... and their MiB
    int logonWorkers = 2;      // threads checking passwords
    int logonQueue = 64;       // logons waiting for one; more are answered "busy" (5/11)
    // The simulation's test directives on a shared gateway: off altogether, or the longest `!delay=`
    // (ms) and the largest `!size=` (characters) taken; beyond them a request is refused with 4/5.
    bool directives = true;
    int maxDelayMs = 3600 * 1000;
    int maxSize = 4 * 1024 * 1024;
    // Capture (docs/capture.md): what is recorded, as given to --record ("QDX", "QDX:SRV:PAYROLL"; empty:
    // nothing), whether user IDs are, and the limits of a capture stream qdxd makes.
    QStringList record;
    bool recordUsers = false;
    int captureMaxAgeSeconds = 24 * 3600;
    int captureMaxMiB = 1024;
    // Replies go only to subjects under these prefixes (NATS inboxes); others are dropped and counted.
    QStringList replyPrefixes{QStringLiteral("_INBOX.")};

    // Parses qdxd's arguments (without the passwd form). nullopt with `error` set on bad input;
    // `helpText` receives the usage or version text when --help or --version was asked for (and
    // nullopt is returned).
    static std::optional<QdxdOptions> parse(const QStringList &arguments, QString *error, QString *helpText = nullptr);
};
