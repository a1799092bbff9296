/*
 * Turns text lines into request fields and refuses those that cannot be sent. readFile reads a
 * file line by line, skips blanks and # comments, and passes each remaining line to parse. parse
 * fills the fields through selectRequestLine and then runs check. The first line with a problem
 * stops the whole read with a message that names the file and line.
 */
#include "requests/request_lines.h"

#include "requests/line_selection.h"

#include <QFile>

namespace RequestLines {

QString check(const RequestSend::Fields &fields)
{
    const RequestSend::Kind kind = RequestSend::kindOf(fields.requestKind);
    // Tested before the kind, because an empty kind also maps to Kind::Other and would otherwise
    // get the less helpful unknown-kind message.
    if (fields.requestKind.isEmpty())
        return QStringLiteral("empty request line");
    if (kind == RequestSend::Kind::Other)
        return QStringLiteral("unknown request kind \"%1\" (expected QDX, ZEB or SRV)").arg(fields.requestKind);
    // The example word follows the kind: a bare "zeb" gives "ZEB needs a request type word, as in
    // "ZEB VERSION"".
    if (fields.zebCommand.trimmed().isEmpty())
        return QStringLiteral("%1 needs a request type word, as in \"%1 %2\"")
            .arg(fields.requestKind.toUpper(), kind == RequestSend::Kind::Zeb   ? QStringLiteral("VERSION")
                                               : kind == RequestSend::Kind::Qdx ? QStringLiteral("INFO")
                                                                                : QStringLiteral("VARS"));
    if (kind == RequestSend::Kind::Zeb) {
        const RequestSend::ZebType type = RequestSend::zebTypeOf(fields.zebCommand);
        // zebTypeOf ignores case, so "zeb private" with no CI is refused as "ZEB PRIVATE needs a
        // CI name".
        if ((type == RequestSend::ZebType::Private || type == RequestSend::ZebType::Share)
            && fields.ci.trimmed().isEmpty())
            return QStringLiteral("ZEB %1 needs a CI name, as in \"ZEB %1 HOV CPU *\"")
                .arg(fields.zebCommand.toUpper());
    }
    return {};
}

Parsed parse(const QString &line)
{
    Parsed parsed;
    const LineSelectionResult selected = selectRequestLine(line, QString());
    parsed.fields.requestKind = selected.RequestKind;
    // Parts the selection did not find become empty strings, which check then reports as missing.
    parsed.fields.zebCommand = selected.ZEBCommand.value_or(QString());
    parsed.fields.ci = selected.CI.value_or(QString());
    parsed.fields.request = selected.REQUEST.value_or(QString());
    parsed.error = check(parsed.fields);
    return parsed;
}

std::optional<QList<FileLine>> readFile(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QList<FileLine> lines;
    int number = 0;
    while (!file.atEnd()) {
        // Counted before the skip below, so numbers in messages match physical lines of the file,
        // blank and comment lines included.
        ++number;
        QByteArray raw = file.readLine();
        // Chopping the newline and then the carriage return handles both LF and CRLF endings.
        if (raw.endsWith('\n'))
            raw.chop(1);
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString text = QString::fromUtf8(raw);
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (text.contains(QChar(0))) {
            error = QStringLiteral("%1:%2: the line holds a NUL character").arg(path).arg(number);
            return std::nullopt;
        }
        Parsed parsed = parse(text);
        if (!parsed.error.isEmpty()) {
            error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(parsed.error);
            return std::nullopt;
        }
        lines.append({number, std::move(parsed.fields)});
    }
    // Checked after the loop so that a failed read is not taken for a complete file.
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: read error: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // A file holding only blanks and comments is a failure, not an empty success.
    if (lines.isEmpty()) {
        error = QStringLiteral("%1: no request lines (blank lines and # comments are skipped)").arg(path);
        return std::nullopt;
    }
    return lines;
}

} // namespace RequestLines
