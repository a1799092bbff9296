/*
 * Turns qdxd's command line, and the INI file that --config names, into one QdxdOptions, or
 * returns nullopt with an error or, for --help and --version, a text to print. The INI file is
 * read first, and each command-line option given then replaces its value. Numbers are kept as text
 * until both sources are merged, so each is checked once, with one message whatever its source.
 * Flags only switch a setting one way: on for require-session and record-users, off for the store,
 * the simulation and the directives. The server and the gateway names are checked by building QDX
 * routes from them, and each --record spec must name a gateway this process serves.
 */
#include "qdxd/qdxd_options.h"

#include "qdxd/capture_recorder.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/server/backend_protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

#include <tuple>

namespace {
// Case does not matter and blanks around the text are dropped: 1/true/yes/on give true,
// 0/false/no/off give false. An empty text, which is what an absent INI key reads as, also gives
// false, so a setting that must default to true passes "true" as its default to QSettings::value.
// Any other text sets *ok to false and returns false, and the caller must check ok, not the
// result.
bool toBool(const QString &text, bool *ok)
{
    const QString value = text.trimmed().toLower();
    *ok = true;
    if (value == u"1" || value == u"true" || value == u"yes" || value == u"on")
        return true;
    if (value == u"0" || value == u"false" || value == u"no" || value == u"off" || value.isEmpty())
        return false;
    *ok = false;
    return false;
}

// Accepts only a whole number from 1 to max after trimming, for example "5" with max 1000; "0",
// "-3", "abc" or a number too big for an int fail. On failure *out is left as it was, and every
// caller then reports an error anyway.
bool positive(const QString &text, int max, int *out)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > max)
        return false;
    *out = value;
    return true;
}
} // namespace

// The three nullopt cases differ by what they fill: a parse or value error sets *error; --help or
// --version sets *helpText and leaves *error alone. The caller tells them apart by a non-empty
// help text. error is always written through on failure and must not be null; helpText may be
// null.
std::optional<QdxdOptions> QdxdOptions::parse(const QStringList &arguments, QString *error, QString *helpText)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves QDX gateways on a NATS server.\n"
        "  qdxd --server nats://127.0.0.1:4222 --gateway QDX\n"
        "  qdxd --server nats://h1:4222,h2:4222,h3:4222 --gateway QDX   (one cluster's servers)\n"
        "  qdxd passwd FILE USER   adds or changes a user in a users file\n"
        "  qdxd keygen FILE        makes the key file (session key and the key pair logons are sealed to)\n"
        "NATS credentials come from QDX_NATS_USER and QDX_NATS_PASSWORD[_FILE], QDX_NATS_TOKEN[_FILE] or\n"
        "QDX_NATS_CREDS; the CA for tls:// from QDX_NATS_CA."));
    // A plain option, not addHelpOption, so parse() only records it and the help text is handed
    // back to the caller instead of being printed here.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows this help."));
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("INI file with the settings."),
                                    QStringLiteral("file"));
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("NATS server (nats://host:port or tls://host:port), or several "
                                                   "of one cluster: nats://h1:p1,h2:p2,h3:p3."),
                                    QStringLiteral("url"));
    // The word "auto" is accepted besides 1 to 5; it is checked at the end, where it and a blank
    // text both leave options.replicas as it is.
    const QCommandLineOption replicas(QStringLiteral("replicas"),
                                      QStringLiteral("Copies of the session bucket, 1 to 5, or auto (default: 3 on "
                                                     "a cluster that can hold them, else 1)."),
                                      QStringLiteral("count"));
    const QCommandLineOption gateway(QStringLiteral("gateway"),
                                     QStringLiteral("Gateway name to serve; repeat or separate with commas."),
                                     QStringLiteral("name"));
    const QCommandLineOption users(QStringLiteral("users"), QStringLiteral("Users file of password hashes."),
                                   QStringLiteral("file"));
    const QCommandLineOption keyFile(
        QStringLiteral("key-file"),
        QStringLiteral("Key file made by qdxd keygen (the same for every process of a gateway)."),
        QStringLiteral("file"));
    const QCommandLineOption storeMib(QStringLiteral("session-store-mib"),
                                      QStringLiteral("Size limit of the session bucket in MiB (default 64)."),
                                      QStringLiteral("mib"));
    const QCommandLineOption requireSession(QStringLiteral("require-session"),
                                            QStringLiteral("Refuse requests of clients without an open session."));
    const QCommandLineOption sessionTtl(QStringLiteral("session-ttl"),
                                        QStringLiteral("Seconds an unused session lives (default 1800)."),
                                        QStringLiteral("seconds"));
    const QCommandLineOption noStore(QStringLiteral("no-session-store"),
                                     QStringLiteral("Keep sessions in this process only (no JetStream)."));
    const QCommandLineOption lockoutFailures(QStringLiteral("lockout-failures"),
                                             QStringLiteral("Failed logons before each try must wait (default 5)."),
                                             QStringLiteral("count"));
    const QCommandLineOption lockoutSeconds(
        QStringLiteral("lockout-seconds"),
        QStringLiteral("Longest wait between tries after failed logons (default 300)."), QStringLiteral("seconds"));
    const QCommandLineOption drain(QStringLiteral("drain-seconds"),
                                   QStringLiteral("On SIGTERM, seconds delayed replies may still take (default 30)."),
                                   QStringLiteral("seconds"));
    const QCommandLineOption noSimulate(QStringLiteral("no-simulate"),
                                        QStringLiteral("Refuse SRV requests of a class no backend serves, instead of "
                                                       "answering them with the simulation."));
    const QCommandLineOption defaultServer(QStringLiteral("default-server"),
                                           QStringLiteral("The server class that Server \"*\" names."),
                                           QStringLiteral("class"));
    const QCommandLineOption noDirectives(QStringLiteral("no-directives"),
                                          QStringLiteral("Refuse requests with the simulation's test directives "
                                                         "(!delay, !size, !status, !noreply) with 4/5."));
    const QCommandLineOption maxDelay(QStringLiteral("max-delay-ms"),
                                      QStringLiteral("Longest !delay= taken, 0 to 3600000 ms (default 3600000); "
                                                     "longer ones are refused with 4/5."),
                                      QStringLiteral("ms"));
    const QCommandLineOption maxSize(QStringLiteral("max-size"),
                                     QStringLiteral("Largest !size= taken, 0 to 4194304 characters (default "
                                                    "4194304); larger ones are refused with 4/5."),
                                     QStringLiteral("characters"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version."));
    const QCommandLineOption replyPrefixes(
        QStringLiteral("reply-prefix"),
        QStringLiteral("Subject prefix replies may go to (default _INBOX.); repeat or separate with commas."),
        QStringLiteral("prefix"));
    const QCommandLineOption record(
        QStringLiteral("record"),
        QStringLiteral("Record what a gateway carries on the JetStream stream QDX_CAPTURE_<GATEWAY>: GATEWAY, "
                       "GATEWAY:KIND or GATEWAY:KIND:CLASS (as SRV:PAYROLL); repeat for more."),
        QStringLiteral("gateway[:filter]"));
    const QCommandLineOption recordUsers(
        QStringLiteral("record-users"),
        QStringLiteral("Record the user ID of requests in session (never recorded otherwise)."));
    const QCommandLineOption captureMaxAge(
        QStringLiteral("capture-max-age"),
        QStringLiteral("Seconds a capture is kept (default 86400), for a stream qdxd makes."),
        QStringLiteral("seconds"));
    const QCommandLineOption captureMaxMib(
        QStringLiteral("capture-max-mib"),
        QStringLiteral("MiB a capture stream holds, the oldest dropped first (default 1024)."), QStringLiteral("mib"));
    // Options that are all whole numbers from 1 to their own max, handled from this one table.
    // field points into QdxdOptions, so a value is stored without a branch per option, and the
    // defaults named in the help texts come from QdxdOptions itself. The INI key is the name with
    // '-' turned to '_', e.g. held-mib-total is held_mib_total.
    struct Limit
    {
        const char *name; // option; the INI key has '_' for '-'
        int max;
        int QdxdOptions::*field;
        const char *what;
    };
    static constexpr Limit limits[] = {
        {"max-clients", 1000000, &QdxdOptions::maxClients, "Clients whose state is kept (default 10000)."},
        {"held-per-client", 1000000, &QdxdOptions::heldPerClient, "Delayed replies held per client (default 10000)."},
        {"held-mib-per-client", 65536, &QdxdOptions::heldMiBPerClient,
         "MiB of delayed replies per client (default 64)."},
        {"held-total", 10000000, &QdxdOptions::heldTotal, "Delayed replies held in all (default 100000)."},
        {"held-mib-total", 65536, &QdxdOptions::heldMiBTotal, "MiB of delayed replies in all (default 256)."},
        {"logon-workers", 64, &QdxdOptions::logonWorkers, "Threads checking passwords (default 2)."},
        {"logon-queue", 100000, &QdxdOptions::logonQueue, "Logons waiting for a check; more are busy (default 64)."},
    };
    // Built in the table's order: index i of limitOptions, limitTexts and limits always refers to
    // the same option, which the loops further down rely on.
    QList<QCommandLineOption> limitOptions;
    for (const Limit &limit : limits)
        limitOptions.append(QCommandLineOption(QString::fromLatin1(limit.name), QString::fromLatin1(limit.what),
                                               QStringLiteral("count")));
    parser.addOptions({help,          version,         config,         server,         gateway,
                       users,         keyFile,         storeMib,       requireSession, sessionTtl,
                       noStore,       lockoutFailures, lockoutSeconds, drain,          noSimulate,
                       defaultServer, replicas,        replyPrefixes,  noDirectives,   maxDelay,
                       maxSize,       record,          recordUsers,    captureMaxAge,  captureMaxMib});
    parser.addOptions(limitOptions);
    // Unknown options and options missing their value fail here, before any INI file is opened.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    // Help and version share helpText; when both are given, the help wins.
    if (parser.isSet(help) || parser.isSet(version)) {
        if (helpText)
            *helpText = parser.isSet(help) ? parser.helpText()
                                           : QStringLiteral("qdxd %1\n").arg(QCoreApplication::applicationVersion());
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("Unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }

    QdxdOptions options;
    QStringList gateways;
    QString ttl, failures, lockout, drainText, replicasText, mib, maxDelayText, maxSizeText, captureAgeText,
        captureMibText;
    // One text per table row, empty meaning "not given", which keeps that field's default.
    QStringList limitTexts(std::size(limits));
    QStringList prefixes;
    if (parser.isSet(config)) {
        const QString file = parser.value(config);
        // Checked first so that a missing or unreadable file is refused by name here, before any
        // key is looked up.
        if (!QFileInfo(file).isReadable()) {
            *error = QStringLiteral("Cannot read the settings file \"%1\"").arg(file);
            return std::nullopt;
        }
        QSettings settings(file, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("The settings file \"%1\" is not a valid INI file").arg(file);
            return std::nullopt;
        }
        // QSettings reads "a, b" as a list, "a" as a text.
        const QVariant servers = settings.value(QStringLiteral("server"), options.server);
        if (servers.metaType().id() == QMetaType::QStringList) {
            QStringList entries = servers.toStringList();
            for (QString &entry : entries)
                entry = entry.trimmed();
            options.server = entries.join(u',');
        } else {
            options.server = servers.toString();
        }
        const QVariant listed = settings.value(QStringLiteral("gateways"));
        // An absent key gives a list of one empty name, which the gateway check at the end skips
        // as blank.
        gateways =
            listed.metaType().id() == QMetaType::QStringList ? listed.toStringList() : listed.toString().split(u',');
        options.usersFile = settings.value(QStringLiteral("users")).toString();
        options.keyFile = settings.value(QStringLiteral("key_file")).toString();
        mib = settings.value(QStringLiteral("session_store_mib")).toString();
        bool ok = true;
        // The booleans are checked as they are read, so an invalid INI value fails even when the
        // command line sets that option too; the numbers below are not.
        options.requireSession = toBool(settings.value(QStringLiteral("require_session")).toString(), &ok);
        if (!ok) {
            *error = QStringLiteral("require_session must be true or false");
            return std::nullopt;
        }
        // Defaults to true when the key is absent, unlike require_session and record_users, which
        // default to false.
        options.simulate = toBool(settings.value(QStringLiteral("simulate"), QStringLiteral("true")).toString(), &ok);
        if (!ok) {
            *error = QStringLiteral("simulate must be true or false");
            return std::nullopt;
        }
        options.directives =
            toBool(settings.value(QStringLiteral("directives"), QStringLiteral("true")).toString(), &ok);
        if (!ok) {
            *error = QStringLiteral("directives must be true or false");
            return std::nullopt;
        }
        // Only a present key replaces the record list; its entries are parsed and checked against
        // the served gateways at the end.
        const QVariant recorded = settings.value(QStringLiteral("record"));
        if (recorded.isValid())
            options.record = recorded.metaType().id() == QMetaType::QStringList ? recorded.toStringList()
                                                                                : recorded.toString().split(u',');
        options.recordUsers =
            toBool(settings.value(QStringLiteral("record_users"), QStringLiteral("false")).toString(), &ok);
        if (!ok) {
            *error = QStringLiteral("record_users must be true or false");
            return std::nullopt;
        }
        // Numeric settings are only read as text here and checked after the command line: an
        // invalid INI value that the command line replaces is never reported.
        captureAgeText = settings.value(QStringLiteral("capture_max_age")).toString();
        captureMibText = settings.value(QStringLiteral("capture_max_mib")).toString();
        maxDelayText = settings.value(QStringLiteral("max_delay_ms")).toString();
        maxSizeText = settings.value(QStringLiteral("max_size")).toString();
        options.defaultServer = settings.value(QStringLiteral("default_server")).toString().trimmed();
        // Each key of [routes] is a server class or zeb.WORD, lowercased, with a subject as its
        // value. For "Zeb.Pay = a.b" the key becomes "zeb.pay", "pay" must be one subject token,
        // "a.b" must be a valid subject, and the route is stored under "zeb.pay" with the subject
        // in UTF-8. The first bad route ends parsing with an error naming its key as written.
        settings.beginGroup(QStringLiteral("routes"));
        for (const QString &key : settings.childKeys()) {
            const QString from = key.trimmed().toLower();
            const QString subject = settings.value(key).toString().trimmed();
            // A class is one subject token; "zeb.WORD" names a ZEB request type word instead.
            const QString name = from.startsWith(u"zeb.") ? from.mid(4) : from;
            QString problem = Backend::tokenProblem(name, QStringLiteral("The route's name"));
            if (problem.isEmpty())
                problem = Backend::subjectProblem(subject);
            if (!problem.isEmpty()) {
                *error = QStringLiteral("[routes] %1: %2 cannot be used: give a class or zeb.WORD = a subject of "
                                        "tokens separated by dots, without blanks, control characters, '*' or '>'")
                             .arg(key, problem);
                return std::nullopt;
            }
            options.routes.insert(from, subject.toUtf8());
        }
        settings.endGroup();
        // Read as text here and checked only after the command line has had its turn.
        ttl = settings.value(QStringLiteral("session_ttl")).toString();
        failures = settings.value(QStringLiteral("lockout_failures")).toString();
        lockout = settings.value(QStringLiteral("lockout_seconds")).toString();
        replicasText = settings.value(QStringLiteral("replicas")).toString();
        // Keys follow the table: "logon-workers" is looked up as "logon_workers".
        for (size_t i = 0; i < std::size(limits); ++i)
            limitTexts[i] = settings.value(QString::fromLatin1(limits[i].name).replace(u'-', u'_')).toString();
        const QVariant listedPrefixes = settings.value(QStringLiteral("reply_prefixes"));
        if (listedPrefixes.isValid())
            prefixes = listedPrefixes.metaType().id() == QMetaType::QStringList ? listedPrefixes.toStringList()
                                                                                : listedPrefixes.toString().split(u',');
    }
    // A limit given on the command line replaces the INI text for the same row.
    for (size_t i = 0; i < std::size(limits); ++i) {
        if (parser.isSet(limitOptions.at(i)))
            limitTexts[i] = parser.value(limitOptions.at(i));
    }
    // Given prefixes replace the INI list as a whole rather than adding to it; each value may
    // itself hold several prefixes separated by commas.
    if (parser.isSet(replyPrefixes)) {
        prefixes.clear();
        for (const QString &value : parser.values(replyPrefixes))
            prefixes += value.split(u',');
    }
    // An empty text keeps the default; any other text must be 1 to that row's max, or parsing
    // stops with the option's name. For example, --logon-workers 65 fails because the row allows
    // at most 64.
    for (size_t i = 0; i < std::size(limits); ++i) {
        // The value is written straight into the QdxdOptions field that the row's member pointer
        // names.
        if (!limitTexts.at(i).isEmpty() && !positive(limitTexts.at(i), limits[i].max, &(options.*limits[i].field))) {
            *error = QStringLiteral("--%1 must be a whole number from 1 to %2")
                         .arg(QString::fromLatin1(limits[i].name))
                         .arg(limits[i].max);
            return std::nullopt;
        }
    }
    // Runs only when some prefix was given, so otherwise the default list in QdxdOptions stays.
    // Blank entries are skipped: "_INBOX.,," yields one prefix. The form Backend::replyPrefix
    // returns is what is kept.
    if (!prefixes.isEmpty()) {
        options.replyPrefixes.clear();
        for (const QString &text : std::as_const(prefixes)) {
            if (text.trimmed().isEmpty())
                continue;
            const std::optional<QString> prefix = Backend::replyPrefix(text);
            if (!prefix) {
                *error = QStringLiteral("The reply prefix \"%1\" is not a subject prefix such as _INBOX. (no blanks, "
                                        "wildcards or leading '$')")
                             .arg(text.trimmed());
                return std::nullopt;
            }
            options.replyPrefixes.append(*prefix);
        }
        // A list given but made only of blanks is an error rather than an empty set of prefixes.
        if (options.replyPrefixes.isEmpty()) {
            *error = QStringLiteral("Name at least one reply prefix (the default is _INBOX.)");
            return std::nullopt;
        }
    }
    // From here on each command-line value replaces what the INI file set; only --gateway,
    // --reply-prefix and --record take lists, and each list replaces the INI one.
    if (parser.isSet(server))
        options.server = parser.value(server);
    if (parser.isSet(gateway)) {
        gateways.clear();
        for (const QString &value : parser.values(gateway))
            gateways += value.split(u',');
    }
    if (parser.isSet(users))
        options.usersFile = parser.value(users);
    if (parser.isSet(keyFile))
        options.keyFile = parser.value(keyFile);
    if (parser.isSet(storeMib))
        mib = parser.value(storeMib);
    // A flag can only turn this on: an INI true cannot be undone from the command line, and the
    // same holds the other way for the "no-" flags below.
    if (parser.isSet(requireSession))
        options.requireSession = true;
    if (parser.isSet(noStore))
        options.sessionStore = false;
    if (parser.isSet(sessionTtl))
        ttl = parser.value(sessionTtl);
    if (parser.isSet(lockoutFailures))
        failures = parser.value(lockoutFailures);
    if (parser.isSet(lockoutSeconds))
        lockout = parser.value(lockoutSeconds);
    if (parser.isSet(drain))
        drainText = parser.value(drain);
    if (parser.isSet(noSimulate))
        options.simulate = false;
    if (parser.isSet(noDirectives))
        options.directives = false;
    if (parser.isSet(maxDelay))
        maxDelayText = parser.value(maxDelay);
    if (parser.isSet(maxSize))
        maxSizeText = parser.value(maxSize);
    // Unlike the table's limits, these two accept 0 up to max: max_delay_ms from 0 to 3600000 and
    // max_size from 0 to 4194304. Each tuple holds pointers to its text and its field, so one loop
    // checks and stores both. A blank text keeps the default.
    for (const auto &[text, field, max, what] :
         {std::tuple{&maxDelayText, &options.maxDelayMs, 3600 * 1000, "The longest delay (max_delay_ms)"},
          std::tuple{&maxSizeText, &options.maxSize, 4 * 1024 * 1024, "The largest size (max_size)"}}) {
        if (text->trimmed().isEmpty())
            continue;
        bool ok = false;
        const int value = text->trimmed().toInt(&ok);
        if (!ok || value < 0 || value > max) {
            *error = QStringLiteral("%1 must be a whole number from 0 to %2").arg(QString::fromLatin1(what)).arg(max);
            return std::nullopt;
        }
        *field = value;
    }
    if (parser.isSet(defaultServer))
        options.defaultServer = parser.value(defaultServer).trimmed();
    // The default server class, trimmed from either source, must be a single subject token; an
    // empty one is not checked.
    if (!options.defaultServer.isEmpty()) {
        const QString problem =
            Backend::tokenProblem(options.defaultServer, QStringLiteral("The default server class"));
        if (!problem.isEmpty()) {
            *error = problem + QStringLiteral(" cannot name a subject: no blanks, control characters, '.', '*' or '>'");
            return std::nullopt;
        }
    }
    if (parser.isSet(replicas))
        replicasText = parser.value(replicas);
    // Command-line specs replace the INI list; they are checked together with it at the end.
    if (parser.isSet(record)) {
        options.record.clear();
        for (const QString &value : parser.values(record))
            options.record += value.split(u',');
    }
    if (parser.isSet(recordUsers))
        options.recordUsers = true;
    if (parser.isSet(captureMaxAge))
        captureAgeText = parser.value(captureMaxAge);
    if (parser.isSet(captureMaxMib))
        captureMibText = parser.value(captureMaxMib);
    // The capture age may be 1 second to 365 days (31536000 s), its size 1 to 1048576 MiB.
    if (!captureAgeText.isEmpty() && !positive(captureAgeText, 365 * 24 * 3600, &options.captureMaxAgeSeconds)) {
        *error = QStringLiteral("The capture's age limit must be a number of seconds from 1 to 31536000");
        return std::nullopt;
    }
    if (!captureMibText.isEmpty() && !positive(captureMibText, 1024 * 1024, &options.captureMaxMiB)) {
        *error = QStringLiteral("The capture's size limit must be a number of MiB from 1 to 1048576");
        return std::nullopt;
    }
    if (!ttl.isEmpty() && !positive(ttl, 7 * 24 * 3600, &options.sessionTtlSeconds)) {
        *error = QStringLiteral("The session lifetime must be a number of seconds from 1 to 604800");
        return std::nullopt;
    }
    if (!failures.isEmpty() && !positive(failures, 1000, &options.lockoutFailures)) {
        *error = QStringLiteral("The lockout count must be a number from 1 to 1000");
        return std::nullopt;
    }
    if (!lockout.isEmpty() && !positive(lockout, 7 * 24 * 3600, &options.lockoutSeconds)) {
        *error = QStringLiteral("The lockout time must be a number of seconds from 1 to 604800");
        return std::nullopt;
    }
    // Stored as bytes in qint64: the largest value, 1048576 MiB, is 1048576 * 1048576 = 2^40
    // bytes, far beyond an int. storeMibValue is an int first so that positive() can check it.
    int storeMibValue = 0;
    if (!mib.isEmpty()) {
        if (!positive(mib, 1024 * 1024, &storeMibValue)) {
            *error = QStringLiteral("The session store size must be a number of MiB from 1 to 1048576");
            return std::nullopt;
        }
        options.sessionStoreBytes = qint64(storeMibValue) * 1024 * 1024;
    }
    if (!drainText.isEmpty() && !positive(drainText, 3600, &options.drainSeconds)) {
        *error = QStringLiteral("The drain time must be a number of seconds from 1 to 3600");
        return std::nullopt;
    }

    // Blank or "auto" in any case leaves options.replicas untouched; anything else must be 1 to 5.
    if (!replicasText.trimmed().isEmpty() && replicasText.trimmed().compare(u"auto", Qt::CaseInsensitive) != 0
        && !positive(replicasText, 5, &options.replicas)) {
        *error = QStringLiteral("The replicas must be a number from 1 to 5, or auto");
        return std::nullopt;
    }

    // The server and every gateway name must make a valid network QDX name.
    const QString serverUrl = options.server.trimmed();
    const GatewayArgs::Route serverRoute = GatewayArgs::route(serverUrl + QStringLiteral("/X"));
    if (!(serverUrl.startsWith(u"nats://", Qt::CaseInsensitive) || serverUrl.startsWith(u"tls://", Qt::CaseInsensitive))
        || serverRoute.kind != GatewayArgs::Route::Nats) {
        *error = QStringLiteral("The server \"%1\" is not of the form nats://host:port or tls://host:port (or a "
                                "comma-separated list of one cluster's servers)%2")
                     .arg(GatewayStatus::shown(options.server, 200),
                          serverRoute.problem.isEmpty() ? QString() : QStringLiteral(": ") + serverRoute.problem);
        return std::nullopt;
    }
    // The trimmed URL is what the service gets.
    options.server = serverUrl;
    // Blank names, for example from a trailing comma, are skipped. Each name must form a NATS
    // route with the server, and names keep their order; duplicates are not removed.
    for (const QString &name : std::as_const(gateways)) {
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (GatewayArgs::route(serverUrl + u'/' + trimmed).kind != GatewayArgs::Route::Nats) {
            *error = QStringLiteral("The gateway name \"%1\" may hold only letters, digits, '-' and '_'").arg(trimmed);
            return std::nullopt;
        }
        options.gateways.append(trimmed);
    }
    // Only non-blank names count, so "--gateway ," is refused here.
    if (options.gateways.isEmpty()) {
        *error = QStringLiteral("Name at least one gateway to serve (--gateway NAME)");
        return std::nullopt;
    }
    // parseSpec fills *error itself when a spec is malformed. A spec is served when a gateway
    // name, case-folded, equals its gatewayKey. Blank specs are dropped.
    QStringList specs;
    for (const QString &text : std::as_const(options.record)) {
        if (text.trimmed().isEmpty())
            continue;
        const std::optional<CaptureRecorder::Spec> spec = CaptureRecorder::parseSpec(text, error);
        if (!spec)
            return std::nullopt;
        const bool served = std::any_of(options.gateways.cbegin(), options.gateways.cend(),
                                        [&](const QString &name) { return name.toCaseFolded() == spec->gatewayKey; });
        if (!served) {
            *error = QStringLiteral("--record %1: this qdxd does not serve that gateway").arg(text.trimmed());
            return std::nullopt;
        }
        specs.append(text.trimmed());
    }
    // What is kept is the trimmed spec texts, not the parsed specs, so whatever reads
    // options.record later must parse them again.
    options.record = specs;
    return options;
}
