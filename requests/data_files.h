#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The files that give a request file's placeholders their values: a small NAME=VALUE file (--env)
// and a CSV table with one row a pass (--data). Both are read whole, within the bounds below, before
// anything is sent; a problem names the file and the line.
namespace DataFiles {

// --env: one NAME=VALUE a line; blank lines and lines starting with # are skipped; blanks around the
// name and the value are dropped; a value in double quotes keeps its blanks (no escapes inside).
inline constexpr qint64 MaxEnvBytes = 1 << 20;
inline constexpr int MaxEnvEntries = 10000;
std::optional<QHash<QString, QString>> readEnv(const QString &path, QString &error);

// --data: RFC 4180 (fields separated by commas, records by CRLF or LF, a field in double quotes may
// hold commas, line breaks and "" for a quote); the first record names the columns.
inline constexpr qint64 MaxDataBytes = qint64(64) << 20;
inline constexpr int MaxDataRows = 1'000'000;
inline constexpr int MaxDataColumns = 256;
inline constexpr int MaxFieldChars = 65536;

struct Table
{
    QStringList columns;
    QList<QHash<QString, QString>> rows; // by column name
    QList<int> rowLines;                 // the line each row starts on, for messages
};
std::optional<Table> readCsv(const QString &path, QString &error);
// The same from text already read; `name` is the file's name in messages.
std::optional<Table> parseCsv(const QString &name, const QString &text, QString &error);

} // namespace DataFiles
