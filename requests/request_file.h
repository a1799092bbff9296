#pragma once

#include "requests/data_files.h"
#include "requests/expectations.h"
#include "requests/placeholders.h"
#include "requests/request_send.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A request file as qdx and Kelvo read it: request lines, each with the expectation lines under it
// ("expect …") and what it allows ("allow controls"), `{{name}}` placeholders filled from variables,
// an --env file, a --data table and the built-ins. Everything is checked when the file is read: a
// problem is "FILE:LINE:COLUMN: what" (or "FILE:LINE: what" for a request line the console would not
// send), and nothing is sent. docs/request-files.md is the reference.
namespace RequestFile {

// What fills the placeholders.
struct Inputs
{
    QHash<QString, QString> variables;    // --env first, then --var over it
    std::optional<DataFiles::Table> data; // --data
    QString dataName;                     // its file, for messages
    bool placeholders = true;             // false: a placeholder is refused (Kelvo sends lines as they stand)
    bool checkRequests = true;            // false: the caller checks the fields itself (qdx send's --ci may
                                          // complete a line)
};

struct Line
{
    int number = 0;                                   // 1-based line in the file
    QString text;                                     // the request line as written
    Placeholders::Template request;                   // the same, cut at its placeholders
    RequestSend::Fields fields;                       // the line's fields when it has no placeholders
    std::shared_ptr<const Expect::List> expectations; // never null; empty when the line has none
    bool allowControls = false;    // "allow controls": values may hold line breaks and control characters
    QStringList extraLines;        // the expect and allow lines as written (trimmed), in order
    QList<int> expectationNumbers; // the file's line of each expectation
};

struct File
{
    QString name;
    QList<Line> lines;
    Inputs inputs;
};

// Reads and checks a request file.
std::optional<File> read(const QString &path, const Inputs &inputs, QString &error);
// The same from text; `name` stands for the file in messages.
std::optional<File> parse(const QString &name, const QString &text, const Inputs &inputs, QString &error);
// One request line with expectation lines of its own (qdx send); `name` stands for where they came from.
std::optional<File> single(const QString &name, const QString &line, const QStringList &extraLines,
                           const Inputs &inputs, QString &error);

// Reads the expect and allow lines of an entry again (they were checked when the file was read).
struct Extras
{
    std::shared_ptr<const Expect::List> expectations;
    bool allowControls = false;
};
std::optional<Extras> readExtras(const QStringList &extraLines, QString &error);

// One request of a run: the line, its placeholders' values and the fields they give.
struct Prepared
{
    const Line *line = nullptr;
    QString text; // the request line after substitution
    RequestSend::Fields fields;
    Placeholders::Values values;

    bool hasExpectations() const { return line && !line->expectations->isEmpty(); }
    Expect::Result check(const Expect::Reply &reply) const { return line->expectations->check(reply, values); }
};

// The request at `index` of a run over the file: line index % lines, pass index / lines, whose data row
// is pass % rows; {{seq}} is index + 1.
Prepared prepare(const File &file, qint64 index);

// A failed expectation's report: "FILE:LINE: LINE TEXT" and the failures under it, indented.
QString failureReport(const Prepared &request, const QString &fileName, const Expect::Result &result);

// Writing a list back (Kelvo's custom list): each entry's request line, then its extra lines indented
// by two blanks. An entry that would not read back as the same request line is a problem, named by
// its position (1-based) and text.
struct Entry
{
    QString text;
    QStringList extraLines;
};
QString entryProblem(const Entry &entry);
QString write(const QList<Entry> &entries);

} // namespace RequestFile
