/*
 * Implements qdx capture. It checks the action, gateway, time and filter options, then reads the
 * capture stream through CaptureStream::read. Each JSON line goes either to an export sink (the
 * --out file or stdout) or, for list, through CaptureRecords::parse and listLine. Bad input exits
 * with the usage code before the stream is touched, a failed read or write exits with SendFailed,
 * and the record count goes to stderr at the end.
 */
#include "qdx/commands/commands.h"

#include "qdx/capture_stream.h"
#include "qdx/commands/command_line.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"
#include "requests/capture_records.h"

#include <QFile>
#include <QSaveFile>

namespace QdxCommands {

using namespace QdxOutput;

namespace {
// One line of the list: sequence and part (as export numbers a record), time, kind/class, waited,
// status and the request line, shortened.
QString listLine(const CaptureRecords::Record &record)
{
    // Sequence is right-aligned in 8 columns and part in 3, so lines stay aligned for usual sizes.
    const QString place = QStringLiteral("%1 %2").arg(record.seq, 8).arg(record.part, 3);
    // A session record shows start or stop in place of request details.
    if (record.session)
        return QStringLiteral("%1  %2  session %3\n").arg(place, record.sent, record.sessionStart ? u"start" : u"stop");
    QString line = CaptureRecords::requestLine(record);
    // Escapes CR and LF so that a request spanning several lines stays on one list line.
    line.replace(u'\r', QLatin1String("\\r")).replace(u'\n', QLatin1String("\\n"));
    // A line over 60 characters is cut to 57 plus "...", which is exactly 60.
    if (line.size() > 60)
        line = line.left(57) + QStringLiteral("...");
    // A record without a reply shows "none"; otherwise it shows status/subStatus, padded to 6
    // columns.
    const QString outcome =
        record.replied ? QStringLiteral("%1/%2").arg(record.status).arg(record.subStatus) : QStringLiteral("none");
    return QStringLiteral("%1  %2  %3  %4  %5  %6\n")
        .arg(place, record.sent, QStringLiteral("%1.%2").arg(record.kind, record.serverClass),
             record.waited ? u"wait   " : u"no-wait", outcome.leftJustified(6), line);
}
} // namespace

int capture(const QStringList &arguments)
{
    const QString command = QStringLiteral("capture");
    const Common common;
    const QCommandLineOption since(QStringLiteral("since"),
                                   QStringLiteral("Records stored from this time: ISO 8601 (UTC unless it says) or a "
                                                  "duration ago (15m, 2h)."),
                                   QStringLiteral("T"));
    const QCommandLineOption until(QStringLiteral("until"),
                                   QStringLiteral("Records stored up to this time, as --since."), QStringLiteral("T"));
    const QCommandLineOption filter(
        QStringLiteral("filter"),
        QStringLiteral("Only this kind, or kind and server class: srv, srv:payroll, *:payroll."),
        QStringLiteral("KIND[:CLASS]"));
    const QCommandLineOption outFile(QStringLiteral("out"), QStringLiteral("Write the JSON lines to FILE (export)."),
                                     QStringLiteral("FILE"));
    CommandParser p(command, QStringLiteral("list|export --gateway nats://HOST:PORT/GATEWAY [options]"),
                    QStringLiteral("Reads what qdxd --record captured of a gateway (the JetStream stream\n"
                                   "QDX_CAPTURE_<GATEWAY>) with an ordered, ephemeral consumer.\n"
                                   "  list    one line a record: sequence, part, time, kind.class, mode, status,\n"
                                   "          request\n"
                                   "  export  the records as JSON lines (docs/capture.md), to --out or stdout\n"
                                   "Exit code 0; 2 for bad input; 3 when the stream cannot be read."));
    for (const auto *option : {&common.gateway, &since, &until, &filter, &outFile})
        p.add(*option);
    p.parser().addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("list or export"));
    if (const auto done = p.parse(arguments))
        return *done;
    const QCommandLineParser &parser = p.parser();
    const QStringList positional = parser.positionalArguments();
    // Exactly one positional argument, either list or export.
    if (positional.size() != 1 || (positional.first() != u"list" && positional.first() != u"export"))
        return usageError(command, QStringLiteral("say list or export, as in: qdx capture export --gateway "
                                                  "nats://127.0.0.1:4222/QDX --out capture.jsonl"));
    const bool exporting = positional.first() == u"export";
    if (!parser.isSet(common.gateway))
        return usageError(command, QStringLiteral("--gateway names the gateway whose capture is read"));
    if (parser.isSet(outFile) && !exporting)
        return usageError(command, QStringLiteral("--out goes with export"));
    CaptureStream::Query query;
    query.qdxName = parser.value(common.gateway);
    query.filter = parser.value(filter);
    // Both time options parse the same way, and a failure names the option by its first name.
    for (const auto &[option, field] : {std::pair{&since, &query.sinceMs}, std::pair{&until, &query.untilMs}}) {
        if (!parser.isSet(*option))
            continue;
        *field = CaptureStream::timeMs(parser.value(*option));
        if (!*field)
            return usageError(command,
                              QStringLiteral("--%1 \"%2\" is neither an ISO 8601 time nor a duration ago (15m)")
                                  .arg(option->names().constFirst(), parser.value(*option).left(64)));
    }
    QString problem;
    // Checks the filter up front with a throwaway key, so a bad filter exits with the usage code
    // rather than as a read failure; the key does not affect whether the filter is valid.
    if (CaptureStream::filterSubject(QStringLiteral("x"), query.filter, &problem).isEmpty())
        return usageError(command, problem);

    std::unique_ptr<QSaveFile> file;
    if (parser.isSet(outFile)) {
        // QSaveFile writes to a temporary file and replaces FILE only on commit, so a failed read
        // leaves any existing FILE as it was.
        file = std::make_unique<QSaveFile>(parser.value(outFile));
        if (!file->open(QIODevice::WriteOnly))
            return usageError(command,
                              QStringLiteral("cannot write %1: %2").arg(parser.value(outFile), file->errorString()));
    }
    bool writeFailed = false;
    const std::optional<qint64> read = CaptureStream::read(
        query,
        [&](const QByteArray &line) {
            if (exporting) {
                if (file)
                    writeFailed = writeFailed || file->write(line + '\n') < 0;
                else
                    out(QString::fromUtf8(line) + u'\n');
                return !writeFailed;
            }
            QString ignored;
            // A line that does not parse as a record is left out of the list without a message.
            if (const std::optional<CaptureRecords::Record> record = CaptureRecords::parse(line, &ignored))
                out(listLine(*record));
            return true;
        },
        &problem);
    if (!read) {
        err(QStringLiteral("qdx capture: %1\n").arg(problem));
        return ExitCode::SendFailed;
    }
    // After a failed write, commit is never called, and the file is discarded.
    if (file && (writeFailed || !file->commit())) {
        err(QStringLiteral("qdx capture: cannot write %1: %2\n").arg(parser.value(outFile), file->errorString()));
        return ExitCode::SendFailed;
    }
    // The summary goes to stderr, so stdout holds only the records when exporting there.
    err(QStringLiteral("qdx capture: %1 record(s)%2\n")
            .arg(*read)
            .arg(file ? QStringLiteral(" written to ") + parser.value(outFile) : QString()));
    return ExitCode::Ok;
}

} // namespace QdxCommands
