/*
 * Implements the replay command. It checks the options, loads capture records from a JSON-lines
 * file or from a gateway's capture stream, resends each request record to the gateway named by
 * --gateway, and compares every reply with the recorded one. Session-marker records are never
 * sent. Requests recorded in session go through a second client, which opens a fresh session with
 * --user and --password-file. A single loop paces the sends by the recorded times scaled by
 * --speed, caps the no-wait requests in flight, cancels those past their deadline and takes
 * replies in one event-loop pass at a time. The report lambda is the one place where verdicts are
 * counted, shown and kept; after the loop the optional reports and the printed summary are built
 * from what it kept.
 */
#include "qdx/commands/commands.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/gateway_settings.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/secret_wipe.h"
#include "qdx/capture_stream.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"
#include "qdx/replay_compare.h"
#include "qdx/reply_collector.h"
#include "reports/run_report.h"
#include "requests/capture_records.h"
#include "requests/request_send.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
// Used only when --timeout is absent; a record with its own positive deadline overrides it for
// that request.
constexpr int DefaultTimeoutMs = 60 * 1000;

// The call the console would make for a recorded request, on the gateway replayed against.
RequestSend::Call callOf(const CaptureRecords::Record &record, const QString &gateway, const QString &context,
                         int timeoutMs)
{
    RequestSend::Call call;
    // Indexed directly by the record's kindCode and holds seven entries. Codes 0 and 6 also pick
    // the Qdx and Srv kinds below; any other code sends a Zeb call.
    static constexpr RequestSend::ZebType zebTypes[] = {RequestSend::ZebType::Generic, RequestSend::ZebType::Generic,
                                                        RequestSend::ZebType::Private, RequestSend::ZebType::Share,
                                                        RequestSend::ZebType::Status,  RequestSend::ZebType::Listdev,
                                                        RequestSend::ZebType::Generic};
    call.kind = record.kindCode == 0   ? RequestSend::Kind::Qdx
                : record.kindCode == 6 ? RequestSend::Kind::Srv
                                       : RequestSend::Kind::Zeb;
    call.zebType = zebTypes[record.kindCode];
    call.waited = record.waited;
    // Both are computed from the call as filled so far, so they must stay after kind, zebType and
    // waited.
    call.operation = RequestSend::operationOf(call);
    call.replyMethod = RequestSend::replyMethodOf(call);
    call.clientContext = context;
    call.request = record.request;
    call.ci = record.ci;
    // The request goes to the gateway being replayed against, whichever gateway the capture was
    // taken from.
    call.qdxName = gateway;
    call.key = record.key;
    call.vondrel = record.vondrel;
    call.server = record.server;
    call.cacheIndex = 0;
    call.tag = record.tag.isEmpty() ? QStringLiteral("Tag") : record.tag;
    call.term = record.term.isEmpty() ? QStringLiteral("@@TERM") : record.term;
    call.ageGen = 0;
    call.optional = QString();
    // The timeout is whole seconds rounded up, at least one: 1500 ms gives "2", 60000 ms gives
    // "60" and 1 ms gives "1".
    call.timeout = QString::number(std::max(1, (timeoutMs + 999) / 1000));
    return call;
}

// Lower-case names used in the JSON differences and the report failure text, and upper-cased in
// the terminal headings. Any value outside the four cases gives an empty string.
QString verdictName(ReplayCompare::Verdict verdict)
{
    switch (verdict) {
    case ReplayCompare::Verdict::Same:
        return QStringLiteral("same");
    case ReplayCompare::Verdict::Different:
        return QStringLiteral("different");
    case ReplayCompare::Verdict::Missing:
        return QStringLiteral("missing");
    case ReplayCompare::Verdict::NewError:
        return QStringLiteral("new error");
    }
    return {};
}

// Returns the first line of the file, read up to 4096 bytes, with trailing CR and LF removed, so
// "pw\r\n" yields "pw". An empty file gives an empty password. On an open failure it fills *error
// and returns nothing.
std::optional<QString> readPassword(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    const QString password = QString::fromUtf8(line);
    // The raw bytes are wiped as soon as they are copied into the QString; the caller blanks that
    // copy right after StartSession.
    Secret::wipe(line);
    return password;
}
} // namespace

// Returns an ExitCode. Usage is for bad options or input, SendFailed for a failed send or an
// unreadable stream, and GatewayStatus for a refused session. ReplayDiffers is returned when any
// reply is not the same; otherwise Ok, unless a report could not be written.
int replay(const QStringList &arguments)
{
    const QString command = QStringLiteral("replay");
    const Common common;
    const QCommandLineOption fromStream(QStringLiteral("from-stream"),
                                        QStringLiteral("Read the records from the capture stream of --source."));
    const QCommandLineOption source(
        QStringLiteral("source"),
        QStringLiteral("With --from-stream: the gateway whose capture is read (default: --gateway)."),
        QStringLiteral("NAME"));
    const QCommandLineOption speed(QStringLiteral("speed"),
                                   QStringLiteral("The recorded pace times this (1x, 2x, 0.5x), or max: as fast as "
                                                  "--concurrency allows (default 1x)."),
                                   QStringLiteral("S"));
    const QCommandLineOption concurrency(QStringLiteral("concurrency"),
                                         QStringLiteral("No-wait requests in flight at once, 1..10000 (default 16)."),
                                         QStringLiteral("N"));
    const QCommandLineOption ignore(QStringLiteral("ignore"),
                                    QStringLiteral("A regular expression whose matches are taken out of both reply "
                                                   "texts before they are compared; repeat for more."),
                                    QStringLiteral("REGEX"));
    const QCommandLineOption ignoreField(QStringLiteral("ignore-field"),
                                         QStringLiteral("A reply field not compared: status, substatus or text; repeat "
                                                        "for more."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Seconds a reply may take when the record names no deadline "
                                                    "(default 60)."),
                                     QStringLiteral("S"));
    const QCommandLineOption user(
        QStringLiteral("user"),
        QStringLiteral("For a capture with requests in session: the user of the fresh session."),
        QStringLiteral("USER"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("The first line of FILE is that user's password."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption maxDiffs(QStringLiteral("max-diffs"),
                                      QStringLiteral("Differences shown in full (default 100); the rest are counted."),
                                      QStringLiteral("N"));
    const QCommandLineOption reportOption(
        QStringLiteral("report"), QStringLiteral("Write reports: junit=FILE,json=FILE,html=FILE (any of them)."),
        QStringLiteral("LIST"));
    CommandParser p(
        command, QStringLiteral("FILE.jsonl|--from-stream --gateway NAME [options]"),
        QStringLiteral("Sends each recorded request of a capture (qdx capture export) to the gateway\n"
                       "--gateway names, waited or no-wait as recorded, and compares every reply with\n"
                       "the recorded one: same, different, missing (no reply in time), new errors.\n"
                       "Each difference is shown as a unified diff of the reply texts.\n"
                       "Exit code: 0 when every reply is the same; 8 when any differs, is missing or\n"
                       "is a new error; 2 for bad input; 3 when a send fails or the capture cannot be read."));
    // Only the options in this list are registered with the parser; an option built above but left
    // out here is never read.
    for (const auto *option : {&common.gateway, &fromStream, &source, &speed, &concurrency, &ignore, &ignoreField,
                               &timeout, &user, &passwordFile, &maxDiffs, &reportOption, &common.json})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A capture's JSON lines."));
    // A value here means parsing finished the command itself, and that code is returned before
    // anything is checked or sent.
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    const QStringList positional = parser.positionalArguments();
    // Demands exactly one source. The test is true when --from-stream and a file are both given,
    // when neither is, or when more than one file is given.
    if (parser.isSet(fromStream) == (positional.size() == 1) || positional.size() > 1)
        return usageError(command, QStringLiteral("give one capture file or --from-stream"));
    if (!parser.isSet(common.gateway))
        return usageError(command, QStringLiteral("--gateway names the gateway replayed against"));
    const QString gateway = parser.value(common.gateway);
    QList<QPair<QString, QString>> reports;
    if (parser.isSet(reportOption)) {
        QString error;
        reports = RunReports::parseReportList(parser.value(reportOption), error);
        // An empty list means the text did not parse; parseReportList left the reason in error.
        if (reports.isEmpty())
            return usageError(command, error);
        // Checked before anything is sent: a report that cannot be written after a long replay is lost.
        for (const auto &[kind, path] : reports) {
            const QFileInfo info(path);
            // Rejects a path that is a folder, or whose parent folder is missing or not writable.
            // The file itself need not exist yet.
            if (info.isDir() || !QFileInfo(info.absolutePath()).isDir() || !QFileInfo(info.absolutePath()).isWritable())
                return usageError(command,
                                  QStringLiteral("cannot write %1: not a file in a writable folder").arg(path));
        }
    }

    double factor = 1;
    bool asFastAsAllowed = false;
    if (parser.isSet(speed)) {
        // Trimmed and lower-cased, so " 2X " reads like "2x".
        QString text = parser.value(speed).trimmed().toLower();
        if (text == u"max") {
            asFastAsAllowed = true;
        } else {
            // "2x" and "2" both give factor 2, which halves every recorded gap; "max" ignores the
            // recorded times and sends whenever a slot is free.
            if (text.endsWith(u'x'))
                text.chop(1);
            bool ok = false;
            factor = text.toDouble(&ok);
            // The negated range also rejects NaN, which fails both comparisons.
            if (!ok || !(factor >= 0.01 && factor <= 1000))
                return usageError(command, QStringLiteral("--speed takes 0.01x to 1000x or max, not \"%1\"")
                                               .arg(parser.value(speed).left(40)));
        }
    }
    int inFlightLimit = 16;
    if (parser.isSet(concurrency)) {
        // The limit applies to no-wait requests only; waited ones are answered inside the send and
        // never occupy a slot.
        const std::optional<qint64> n = wholeNumber(parser.value(concurrency), 1, 10000);
        if (!n)
            return usageError(command, QStringLiteral("--concurrency takes 1 to 10000"));
        inFlightLimit = int(*n);
    }
    int timeoutMs = DefaultTimeoutMs;
    if (parser.isSet(timeout)) {
        const std::optional<qint64> n = wholeNumber(parser.value(timeout), 1, 32767);
        if (!n)
            return usageError(command, QStringLiteral("--timeout takes 1 to 32767 seconds"));
        // At most 32767 s, so at most 32767000 ms, which fits an int.
        timeoutMs = int(*n) * 1000;
    }
    int diffsShown = 100;
    if (parser.isSet(maxDiffs)) {
        // Zero is allowed: then no difference is shown in full, but all are still counted, and
        // with --report they are still recorded.
        const std::optional<qint64> n = wholeNumber(parser.value(maxDiffs), 0, 1000000);
        if (!n)
            return usageError(command, QStringLiteral("--max-diffs takes 0 to 1000000"));
        diffsShown = int(*n);
    }
    ReplayCompare::Rules rules;
    for (const QString &pattern : parser.values(ignore)) {
        // MultilineOption lets ^ and $ match at every line of a reply text, not just at its ends.
        QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
        if (!expression.isValid())
            return usageError(command, QStringLiteral("--ignore \"%1\": %2 at offset %3")
                                           .arg(pattern.left(80), expression.errorString())
                                           .arg(expression.patternErrorOffset()));
        rules.ignore.append(expression);
    }
    for (const QString &name : parser.values(ignoreField)) {
        // ignoreField returns false for any name it does not know, which ends the command with a
        // usage error.
        if (!ReplayCompare::ignoreField(rules, name))
            return usageError(
                command, QStringLiteral("--ignore-field \"%1\" is none of status, substatus, text").arg(name.left(40)));
    }

    // The records, from the file or the stream.
    QList<CaptureRecords::Record> records;
    // Shared by the file and stream branches and later by the password read; it holds the message
    // of whichever step failed last.
    QString problem;
    if (parser.isSet(fromStream)) {
        CaptureStream::Query query;
        // The capture comes from --source when given, else from the gateway being replayed
        // against.
        query.qdxName = parser.isSet(source) ? parser.value(source) : gateway;
        bool bad = false;
        const std::optional<qint64> read = CaptureStream::read(
            query,
            [&](const QByteArray &line) {
                // Each line is parsed with the previous record as context, or with none for the
                // first line. Returning false from this callback stops the read.
                std::optional<CaptureRecords::Record> record =
                    CaptureRecords::parse(line, &problem, records.isEmpty() ? nullptr : &records.constLast());
                // A parse failure or a record beyond MaxRecords stops the stream. problem keeps
                // the parse reason, or the count reason when the record itself parsed.
                if (!record || records.size() >= CaptureRecords::MaxRecords) {
                    bad = true;
                    if (record)
                        problem = QStringLiteral("more than %1 records").arg(CaptureRecords::MaxRecords);
                    return false;
                }
                records.append(std::move(*record));
                return true;
            },
            &problem);
        if (!read || bad) {
            err(QStringLiteral("qdx replay: %1\n").arg(problem));
            // A read that returned but was stopped by a bad record is bad input; a read that
            // failed outright counts as a failed send.
            return read ? ExitCode::Usage : ExitCode::SendFailed;
        }
    } else {
        std::optional<QList<CaptureRecords::Record>> read = CaptureRecords::readFile(positional.first(), &problem);
        if (!read)
            return usageError(command, problem);
        records = std::move(*read);
    }
    // Both session markers and requests recorded in session need the fresh session, so either one
    // requires --user and --password-file.
    const bool needsSession = std::any_of(records.cbegin(), records.cend(), [](const CaptureRecords::Record &record) {
        return record.session || record.inSession;
    });
    std::optional<QString> password;
    if (needsSession) {
        if (!parser.isSet(user) || !parser.isSet(passwordFile))
            return usageError(command, QStringLiteral("the capture holds session markers or requests in session: give "
                                                      "--user and --password-file for a fresh session"));
        password = readPassword(parser.value(passwordFile), &problem);
        if (!password)
            return usageError(command, problem);
    }

    // Kept per record only when reports are asked for. A default Outcome is Same with a default
    // Reply.
    struct Outcome
    {
        ReplayCompare::Verdict verdict = ReplayCompare::Verdict::Same;
        ReplayCompare::Reply replayed;
    };
    QList<int> order; // indexes of the request records, in the order sent
    // Records with session set are left out of sending and of every count; the total below is the
    // size of this list.
    for (int i = 0; i < records.size(); ++i) {
        if (!records.at(i).session)
            order.append(i);
    }
    QHash<int, Outcome> outcomes;
    // shown counts the differences printed or put into the JSON list, and is bounded by
    // diffsShown.
    int sameCount = 0, differentCount = 0, missingCount = 0, newErrorCount = 0, shown = 0;
    const bool json = parser.isSet(common.json);
    QJsonArray differences;
    QHash<int, QString> failures; // by record: the verdict, both status pairs and the diff, for the reports

    // Judges one request against its record and is called once per request: for a waited reply,
    // for a no-wait reply, or for a time-out with an empty Reply. It updates the counts, keeps the
    // outcome and failure text only when reports are asked for, and shows at most diffsShown
    // differences.
    const auto report = [&](int index, const ReplayCompare::Reply &replayed) {
        const CaptureRecords::Record &record = records.at(index);
        ReplayCompare::Reply recorded{record.replied, record.status, record.subStatus, record.text};
        const ReplayCompare::Verdict verdict = ReplayCompare::judge(rules, recorded, replayed);
        // Same verdicts are stored too, because the reports build one line for every sent request.
        if (!reports.isEmpty())
            outcomes.insert(index, {verdict, replayed}); // only the reports look back at them
        switch (verdict) {
        case ReplayCompare::Verdict::Same:
            ++sameCount;
            return;
        case ReplayCompare::Verdict::Different:
            ++differentCount;
            break;
        case ReplayCompare::Verdict::Missing:
            ++missingCount;
            break;
        case ReplayCompare::Verdict::NewError:
            ++newErrorCount;
            break;
        }
        // Past the display limit and with no reports, nothing else needs the diff, so it is not
        // built.
        if (shown >= diffsShown && reports.isEmpty())
            return;
        // The --ignore matches are removed from both texts before diffing, so they never show in
        // the diff. When rules.text is false the diff is empty.
        const QString diff = rules.text ? ReplayCompare::unifiedDiff(ReplayCompare::applyIgnores(rules, record.text),
                                                                     ReplayCompare::applyIgnores(rules, replayed.text))
                                        : QString();
        // A status pair reads as status/substatus; a side without a reply reads "no reply".
        const QString recordedStatus = record.replied ? QStringLiteral("%1/%2").arg(record.status).arg(record.subStatus)
                                                      : QStringLiteral("no reply");
        const QString replayedStatus = replayed.replied
                                           ? QStringLiteral("%1/%2").arg(replayed.status).arg(replayed.subStatus)
                                           : QStringLiteral("no reply");
        // The first line of this text becomes the run's first error in the reports when this is
        // the earliest failure.
        if (!reports.isEmpty())
            failures.insert(index, QStringLiteral("%1: status recorded %2, replayed %3\n%4")
                                       .arg(verdictName(verdict), recordedStatus, replayedStatus, diff));
        // Reports get every failure; only the display stops at diffsShown.
        if (shown >= diffsShown)
            return;
        ++shown;
        if (json) {
            // In JSON mode each shown difference becomes an object here and nothing is printed
            // until the final summary.
            differences.append(QJsonObject{{QStringLiteral("seq"), record.seq},
                                           {QStringLiteral("index"), index},
                                           {QStringLiteral("verdict"), verdictName(verdict)},
                                           {QStringLiteral("request"), CaptureRecords::requestLine(record)},
                                           {QStringLiteral("recordedStatus"), recordedStatus},
                                           {QStringLiteral("replayedStatus"), replayedStatus},
                                           {QStringLiteral("diff"), diff}});
            return;
        }
        // Record numbers are 1-based positions in the capture, session markers included. The
        // request text is cut to 200 characters and flattened onto one line.
        out(QStringLiteral("== %1: record %2%3: %4\n   status recorded %5, replayed %6\n")
                .arg(verdictName(verdict).toUpper())
                .arg(index + 1)
                .arg(record.seq ? QStringLiteral(" (seq %1)").arg(record.seq) : QString())
                .arg(CaptureRecords::requestLine(record).left(200).replace(u'\r', u' ').replace(u'\n', u' '),
                     recordedStatus, replayedStatus));
        if (!diff.isEmpty())
            out(forTerminal(diff));
    };

    // The session kept between runs (qdx session start) is neither used nor touched: the requests
    // recorded outside a session go outside one, and the fresh session's token is not written over
    // the kept one (nor removed with it at the end).
    GatewaySettings::setSessionTokensKeptBetweenRuns(false);
    QElapsedTimer clock;
    // Wall-clock start in UTC, used only as the reports' start time.
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    // An early return inside this lambda ends the replay with that code, and the summary and
    // reports are skipped.
    const int exit = exitOrLibraryError(command, [&]() -> int {
        // Requests recorded outside a session, and every request when no session is needed, go
        // through this client.
        const std::unique_ptr<GatewayClient> plain = GatewayFactory::createClient();
        std::unique_ptr<GatewayClient> inSession;
        if (needsSession) {
            inSession = GatewayFactory::createClient();
            QString userId = parser.value(user);
            QString none;
            qint16 sub = 0;
            QVariant name = gateway;
            const qint16 status = inSession->StartSession(userId, *password, none, none, sub, name);
            // The password is blanked and cleared straight after StartSession, whether or not the
            // session was granted.
            password->fill(QChar(0));
            password->clear();
            if (status != 0) {
                err(QStringLiteral("qdx replay: the session for %1 was refused: %2\n")
                        .arg(parser.value(user), inSession->ErrorText(status, sub)));
                return ExitCode::GatewayStatus;
            }
        }
        // One client context for every send and cancel of this replay.
        const QString context = defaultContext();
        struct InFlight
        {
            // index is the record's position in records. deadlineMs is on the clock below: the
            // elapsed time at sending plus the request's timeout.
            int index;
            qint64 deadlineMs;
        };
        // By client and request identifier: each client numbers its requests on its own.
        QHash<std::pair<GatewayClient *, QString>, InFlight> inFlight;
        QEventLoop loop;
        // One callback object a client, so that a reply is found by its own client's identifier.
        ReplyCollector plainCollector, sessionCollector;
        // Each collector is bound to its own client, so a reply is looked up under that client and
        // the reply's identifier. Without a session the second pair holds a null client, and its
        // collector is never passed to a send.
        for (const auto &[collector, client] :
             {std::pair{&plainCollector, plain.get()}, std::pair{&sessionCollector, inSession.get()}}) {
            collector->onReply = [&, client = client](CollectedReply &&reply) {
                const auto found = inFlight.constFind({client, reply.requestId});
                if (found == inFlight.cend())
                    return; // after its time-out: already counted as missing
                const int index = found->index;
                // Erased before reporting, so a second callback for the same identifier finds
                // nothing and is not counted twice.
                inFlight.erase(found);
                report(index, {true, reply.status, reply.subStatus, reply.text});
            };
        }
        // Pacing is measured from the first request's recorded send time, so the first request is
        // due at once.
        const qint64 firstSentMs = order.isEmpty() ? 0 : records.at(order.first()).sentMs;
        // Started just before sending, so the summary's seconds cover sending and waiting, not
        // loading or the session start.
        clock.start();
        qsizetype next = 0;
        // Bounds the wait for replies, for the time-outs and the recorded pace; firing is all it does.
        QTimer wake;
        wake.setSingleShot(true);
        // Runs until every request is sent and every no-wait request has replied or timed out.
        while (next < order.size() || !inFlight.isEmpty()) {
            // Time-outs first: a no-wait reply not in by its deadline is missing, and cancelled.
            const qint64 now = clock.elapsed();
            // Each expired entry is cancelled on the client that sent it and reported with an
            // empty Reply, which counts as no reply. Erasing through the iterator keeps the walk
            // valid.
            for (auto it = inFlight.begin(); it != inFlight.end();) {
                if (it->deadlineMs > now) {
                    ++it;
                    continue;
                }
                QVariant id = it.key().second;
                QVariant name = gateway;
                QString cancelled = context;
                it.key().first->CancelRequest(cancelled, id, name);
                const int index = it->index;
                it = inFlight.erase(it);
                report(index, {});
            }
            // Passes are at most 50 ms apart, so deadlines are checked at least that often; the
            // wait is shortened to the next request's due time.
            qint64 waitMs = 50;
            while (next < order.size() && inFlight.size() < inFlightLimit) {
                const CaptureRecords::Record &record = records.at(order.at(next));
                if (!asFastAsAllowed) {
                    // Example: a record sent 3000 ms after the first one, at --speed 0.5x, is due
                    // 6000 ms into the replay.
                    const qint64 dueMs = qint64(double(record.sentMs - firstSentMs) / factor);
                    if (dueMs > clock.elapsed()) {
                        waitMs = std::min<qint64>(waitMs, dueMs - clock.elapsed());
                        break;
                    }
                }
                // The index is taken only once the record is actually going out, so a record not
                // yet due is retried on the next pass.
                const int index = order.at(next++);
                const int requestTimeoutMs =
                    record.deadlineMs > 0 ? int(std::min<qint64>(record.deadlineMs, 32767000)) : timeoutMs;
                // Requests recorded in session go on the session client; the inSession test also
                // keeps a null client from being used.
                GatewayClient &client = record.inSession && inSession ? *inSession : *plain;
                RequestSend::Call call = callOf(record, gateway, context, requestTimeoutMs);
                // A waited send returns with its reply or error status already in the call, so the
                // outcome is reported here and the next record is tried at once.
                if (call.waited) {
                    const qint16 code = RequestSend::send(client, call);
                    if (code != 0) {
                        err(QStringLiteral("qdx replay: record %1 was not sent (return code %2)\n")
                                .arg(index + 1)
                                .arg(code));
                        return ExitCode::SendFailed;
                    }
                    // A waited reply's text comes back in the request argument, an error's only as its status.
                    report(index, {true, call.replyStatus, call.replySubStatus,
                                   call.replyStatus == 0 ? call.request : QString()});
                    continue;
                }
                // The collector must be the one bound to this client; with the other one the reply
                // would be looked up under the wrong client.
                QObject *callback = &client == plain.get() ? &plainCollector : &sessionCollector;
                const qint16 code = RequestSend::send(client, call, callback);
                if (code != 0) {
                    err(QStringLiteral("qdx replay: record %1 was not sent (return code %2)\n")
                            .arg(index + 1)
                            .arg(code));
                    return ExitCode::SendFailed;
                }
                // The identifier is stored as text, which is the form the collector looks
                // reply.requestId up in.
                inFlight.insert({&client, ReplyBlock::variantText(call.requestId)},
                                {index, clock.elapsed() + requestTimeoutMs});
            }
            // Leaving here skips a final wait of up to waitMs once nothing is left.
            if (next >= order.size() && inFlight.isEmpty())
                break;
            // The timer is restarted only when it would fire later than needed, so an earlier
            // wake-up is never pushed back.
            if (!wake.isActive() || wake.remainingTime() > waitMs)
                wake.start(int(std::max<qint64>(1, waitMs)));
            // One pass of the event loop takes every reply that has come, then the next are sent. Not an
            // exec() left by a quit() from each reply: a quit wakes the loop through a system call, a
            // reply's worth of time again.
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
        // The session opened above is closed once the loop has drained.
        if (inSession) {
            qint16 sub = 0;
            QVariant name = gateway;
            inSession->StopSession(sub, name);
        }
        return ExitCode::Ok;
    });
    if (exit != ExitCode::Ok)
        return exit;
    const int total = int(order.size());
    // With no request records the total is 0, so the run counts as all same.
    const bool allSame = sameCount == total;
    const qint64 elapsedMs = clock.elapsed();
    // The same object is printed with --json and attached to the JSON report as "replay".
    const QJsonObject summary{
        {QStringLiteral("requests"), total},           {QStringLiteral("same"), sameCount},
        {QStringLiteral("different"), differentCount}, {QStringLiteral("missing"), missingCount},
        {QStringLiteral("newErrors"), newErrorCount},  {QStringLiteral("seconds"), double(elapsedMs) / 1000}};
    // Counted so that a failed report write turns an otherwise passing replay into a usage exit.
    int writeFailures = 0;
    if (!reports.isEmpty()) {
        // The run's report shape: one line (one JUnit test case) a replayed request, failed unless same.
        RunReport run;
        // A stream replay has no file, so its title names the capture source instead.
        run.file = positional.isEmpty() ? QString() : positional.first();
        run.title = positional.isEmpty() ? QStringLiteral("qdx replay --from-stream %1")
                                               .arg(parser.isSet(source) ? parser.value(source) : gateway)
                                         : QStringLiteral("qdx replay %1").arg(run.file);
        run.startedAt = startedAt;
        run.parameters = {{QStringLiteral("gateway"), gateway},
                          {QStringLiteral("speed"), parser.isSet(speed) ? parser.value(speed) : QStringLiteral("1x")},
                          {QStringLiteral("concurrency"), QString::number(inFlightLimit)}};
        // The report takes nanoseconds: 1500 ms becomes 1500000000 ns.
        run.elapsedNs = elapsedMs * 1000000;
        for (qsizetype k = 0; k < order.size(); ++k) {
            const int index = order.at(k);
            // After a completed loop every request in order has been reported, so each one here
            // has a stored outcome.
            const Outcome outcome = outcomes.value(index);
            RunReport::Line line;
            // Lines are numbered in send order from 1, not by record position.
            line.number = int(k + 1);
            line.text =
                CaptureRecords::requestLine(records.at(index)).left(200).replace(u'\r', u' ').replace(u'\n', u' ');
            line.sent = 1;
            ++run.sent;
            // Any reply, even one with an error status, counts as replied; a non-zero status also
            // counts as an error reply.
            if (outcome.replayed.replied) {
                line.replied = 1;
                ++run.replied;
                if (outcome.replayed.status != 0)
                    ++run.errorReplies;
            } else if (outcome.verdict == ReplayCompare::Verdict::Missing) {
                ++run.timedOut;
            } else {
                ++run.cancelled; // recorded without a reply, and none came now
            }
            // Every verdict but Same marks the line as failed, with its verdict, statuses and diff
            // as the failure text.
            if (outcome.verdict != ReplayCompare::Verdict::Same) {
                line.errors = 1;
                line.firstFailure = failures.value(index);
                if (run.firstError.isEmpty())
                    run.firstError = line.firstFailure.section(u'\n', 0, 0);
            }
            run.lines.append(line);
        }
        // In a replay every request is both scheduled and sent.
        run.scheduled = run.sent;
        for (const auto &[kind, path] : reports) {
            QString error;
            bool written = false;
            if (kind == u"json") {
                // The run's JSON with the replay's own summary beside it.
                QJsonObject object = RunReports::toJson(run);
                object.insert(QStringLiteral("replay"), summary);
                const QByteArray bytes = QJsonDocument(object).toJson();
                // QSaveFile writes to a temporary file and commit replaces the target, so a failed
                // write leaves any earlier file in place.
                QSaveFile file(path);
                written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
                if (!written)
                    error = QStringLiteral("cannot write the json report %1: %2").arg(path, file.errorString());
            } else {
                // The other kinds accepted by parseReportList go through the shared writer.
                written = RunReports::write(kind, path, run, error);
            }
            if (!written) {
                err(QStringLiteral("qdx replay: ") + error + QLatin1Char('\n'));
                ++writeFailures;
            }
        }
    }
    if (json) {
        QJsonObject object = summary;
        object.insert(QStringLiteral("differences"), differences);
        printJson(object);
    } else {
        out(QStringLiteral("qdx replay against %1: %2 request(s) in %3 s\n"
                           "  same        %4\n  different   %5\n  missing     %6\n  new errors  %7\n")
                .arg(gateway)
                .arg(total)
                .arg(double(elapsedMs) / 1000, 0, 'f', 3)
                .arg(sameCount)
                .arg(differentCount)
                .arg(missingCount)
                .arg(newErrorCount));
        // The hidden differences are all non-same requests beyond those printed: 40 non-same with
        // --max-diffs 10 prints a note of 30.
        if (shown < total - sameCount)
            out(QStringLiteral("  (%1 difference(s) not shown; --max-diffs)\n").arg(total - sameCount - shown));
    }
    // A differing replay takes precedence over a failed report write in the exit code.
    if (!allSame)
        return ExitCode::ReplayDiffers;
    return writeFailures > 0 ? ExitCode::Usage : ExitCode::Ok;
}

} // namespace QdxCommands
