/*
 * Reads the two files that give placeholders their values. readEnv and readCsv both load the whole
 * file through readText, which enforces a byte bound, refuses text that is not UTF-8 and drops a
 * leading byte order mark. readEnv then splits the text into NAME=VALUE lines and checks each name
 * with Placeholders. parseCsv runs a character-by-character state machine whose endField and
 * endRecord lambdas take the header from the first record and turn every later record into a row
 * keyed by column name. Any refusal fills `error` with the file name and, where known, the line,
 * and returns nullopt, so a caller gets a complete result or none.
 */
#include "requests/data_files.h"

#include "requests/placeholders.h"

#include <QFile>
#include <QStringDecoder>

namespace DataFiles {

namespace {
// Reads a whole file of at most `limit` bytes as UTF-8 (a leading byte order mark dropped).
std::optional<QString> readText(const QString &path, qint64 limit, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // One byte past the limit tells a file that is too large from one that just fits.
    const QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: read error: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    if (bytes.size() > limit) {
        // limit >> 20 shows the bound in MiB: MaxDataBytes, 64 << 20, prints as 64, and
        // MaxEnvBytes, 1 << 20, prints as 1.
        error = QStringLiteral("%1: larger than %2 MiB; such a file is refused").arg(path).arg(limit >> 20);
        return std::nullopt;
    }
    // The whole file is decoded in one call with no state kept between calls, so hasError speaks
    // for all of its bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        error = QStringLiteral("%1: not UTF-8 text").arg(path);
        return std::nullopt;
    }
    // The mark is tested after decoding, so it is matched as the single character U+FEFF and not
    // as its encoded bytes.
    if (text.startsWith(QChar(0xfeff)))
        text.remove(0, 1);
    return text;
}

// Strips one pair of surrounding double quotes and nothing more; a lone quote, or a quote at only
// one end, is left unchanged, and nothing inside is unescaped.
QString unquoted(const QString &value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}
} // namespace

std::optional<QHash<QString, QString>> readEnv(const QString &path, QString &error)
{
    const std::optional<QString> text = readText(path, MaxEnvBytes, error);
    if (!text)
        return std::nullopt;
    QHash<QString, QString> values;
    const QStringList lines = text->split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Chopping the CR lets CRLF files work, while line numbers still count the LF-separated
        // pieces from 1.
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        const QString where = QStringLiteral("%1:%2").arg(path).arg(i + 1);
        // The first '=' splits, so a value may itself hold '=': A=b=c gives A the value b=c.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) {
            error = where + QStringLiteral(": NAME=VALUE wanted, not \"%1\"").arg(trimmed.left(40));
            return std::nullopt;
        }
        const QString name = line.left(equals).trimmed();
        if (!Placeholders::isName(name)) {
            error = where
                    + QStringLiteral(": \"%1\" is no name (letters, digits, _, - and ., starting with a letter or _)")
                          .arg(name.left(40));
            return std::nullopt;
        }
        if (Placeholders::isBuiltIn(name)) {
            error = where + QStringLiteral(": %1 is a built-in and cannot be set").arg(name);
            return std::nullopt;
        }
        // The bound applies only to new names; a repeated name replaces its earlier value even
        // when MaxEnvEntries names are already stored.
        if (values.size() >= MaxEnvEntries && !values.contains(name)) {
            error = where + QStringLiteral(": more than %1 names").arg(MaxEnvEntries);
            return std::nullopt;
        }
        // The value is trimmed before unquoting, so blanks outside the quotes go and blanks inside
        // stay: X = " a " gives " a ".
        values.insert(name, unquoted(line.mid(equals + 1).trimmed()));
    }
    return values;
}

std::optional<Table> readCsv(const QString &path, QString &error)
{
    const std::optional<QString> text = readText(path, MaxDataBytes, error);
    if (!text)
        return std::nullopt;
    return parseCsv(path, *text, error);
}

// `line` counts every newline seen, including those inside quoted fields, while recordLine keeps
// the line the current record began on, so messages and rowLines point at a record's start even
// when it spans several lines.
std::optional<Table> parseCsv(const QString &name, const QString &input, QString &error)
{
    // A byte order mark is no part of the first column's name.
    const QStringView text = QStringView(input).mid(input.startsWith(QChar(0xfeff)) ? 1 : 0);
    Table table;
    QStringList record;
    QString field;
    bool inQuotes = false;
    bool quotedField = false;  // the current field was quoted; only a separator may follow its close
    bool fieldStarted = false; // anything read for the current record
    int line = 1;
    int recordLine = 1;
    int quoteLine = 1;
    auto fail = [&](int at, const QString &what) { error = QStringLiteral("%1:%2: %3").arg(name).arg(at).arg(what); };

    // Tests the column bound before appending, so a record holds at most MaxDataColumns fields;
    // clearing quotedField lets the next field open its own quote.
    auto endField = [&]() -> bool {
        if (record.size() >= MaxDataColumns) {
            fail(recordLine, QStringLiteral("more than %1 fields in a record").arg(MaxDataColumns));
            return false;
        }
        record.append(field);
        field.clear();
        quotedField = false;
        return true;
    };
    auto endRecord = [&]() -> bool {
        // A record with no characters and no finished field is a blank line; recordLine moves past
        // it so the next record reports its own line.
        if (!fieldStarted && record.isEmpty()) {
            recordLine = line + 1;
            return true; // an empty line is no record
        }
        if (!endField())
            return false;
        // The first real record is the header: each name is trimmed and must be neither empty nor
        // a repeat.
        if (table.columns.isEmpty()) {
            for (qsizetype i = 0; i < record.size(); ++i) {
                const QString column = record[i].trimmed();
                if (column.isEmpty()) {
                    fail(recordLine, QStringLiteral("column %1 of the header has no name").arg(i + 1));
                    return false;
                }
                if (table.columns.contains(column)) {
                    fail(recordLine, QStringLiteral("the header names column \"%1\" twice").arg(column));
                    return false;
                }
                table.columns.append(column);
            }
        } else {
            // Every later record needs exactly the header's field count; a trailing comma adds one
            // empty field and so counts.
            if (record.size() != table.columns.size()) {
                fail(recordLine,
                     QStringLiteral("%1 fields, the header has %2").arg(record.size()).arg(table.columns.size()));
                return false;
            }
            if (table.rows.size() >= MaxDataRows) {
                fail(recordLine, QStringLiteral("more than %1 rows").arg(MaxDataRows));
                return false;
            }
            QHash<QString, QString> row;
            row.reserve(record.size());
            for (qsizetype i = 0; i < record.size(); ++i)
                row.insert(table.columns[i], record[i]);
            table.rows.append(std::move(row));
            table.rowLines.append(recordLine);
        }
        record.clear();
        fieldStarted = false;
        // line + 1 because the caller increments `line` only after endRecord returns.
        recordLine = line + 1;
        return true;
    };

    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == u'"') {
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                if (c == u'\n')
                    ++line;
                field += c;
            }
        } else if (c == u',') {
            fieldStarted = true;
            if (!endField())
                return std::nullopt;
            continue;
        } else if (c == u'\n' || (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')) {
            if (c == u'\r')
                ++i;
            if (!endRecord())
                return std::nullopt;
            ++line;
            continue;
        } else if (c == u'"') {
            // Outside quotes, a quote is accepted only as a field's first character; anywhere else
            // it is refused with a hint on how to write it.
            if (!field.isEmpty() || quotedField) {
                fail(line, quotedField
                               ? QStringLiteral("a quote right after a quoted field (write \"\" inside quotes for one)")
                               : QStringLiteral("a quote inside an unquoted field (quote the whole field and "
                                                "write \"\" for the quote)"));
                return std::nullopt;
            }
            inQuotes = true;
            quotedField = true;
            quoteLine = line;
        } else if (quotedField) {
            fail(line, QStringLiteral("text after the closing quote of a field"));
            return std::nullopt;
        } else {
            field += c;
        }
        // Set for any character other than a separator, so a line holding only "" still counts as
        // a record with one empty field.
        fieldStarted = true;
        if (field.size() > MaxFieldChars) {
            fail(line, QStringLiteral("a field longer than %1 characters").arg(MaxFieldChars));
            return std::nullopt;
        }
    }
    // An unclosed quote is reported at the line where it opened, not at the end of the text.
    if (inQuotes) {
        fail(quoteLine, QStringLiteral("the quoted field opened here is not closed"));
        return std::nullopt;
    }
    // The last record needs no final newline; an empty tail after one is skipped as a blank line.
    if (!endRecord())
        return std::nullopt;
    if (table.columns.isEmpty()) {
        error = QStringLiteral("%1: empty; the first record names the columns").arg(name);
        return std::nullopt;
    }
    if (table.rows.isEmpty()) {
        error = QStringLiteral("%1: no rows under the header").arg(name);
        return std::nullopt;
    }
    return table;
}

} // namespace DataFiles
