/*
 * Turns request-file text into checked Lines and hands out the requests of a run. Lines that are
 * blank or start with # are skipped. Every other line is either a request line, cut at its
 * placeholders, or an expect/allow line that joins the nearest request line above it. readLines
 * collects every line first and only then checks each one, because a line's expectations and
 * allowances come after it. The checks cover unset names, forbidden or directive-forming values,
 * and rendered lines that would not parse. read, parse and single all feed readLines. prepare,
 * entryProblem and write work on the File or entries afterwards.
 */
#include "requests/request_file.h"

#include "requests/request_lines.h"

#include <QFile>

namespace RequestFile {

namespace {
// 16 << 20 is 16777216 bytes, so 16 MiB.
constexpr qint64 MaxFileBytes = qint64(16) << 20;

// Trims the line, cuts it at the first blank or tab and lowercases the result, so "  Expect
// status=0" gives "expect" and an empty line gives an empty text.
QString firstWord(const QString &line)
{
    const QString trimmed = line.trimmed();
    qsizetype end = 0;
    while (end < trimmed.size() && trimmed[end] != u' ' && trimmed[end] != u'\t')
        ++end;
    return trimmed.left(end).toLower();
}

// The 1-based column of the first character that is not a blank or tab: "\t  x" gives 4, and an
// all-blank line gives its length plus one.
int firstColumn(const QString &line)
{
    qsizetype at = 0;
    while (at < line.size() && (line[at] == u' ' || line[at] == u'\t'))
        ++at;
    return int(at) + 1;
}

// Reads an "allow …" line; returns its problem or an empty text.
QString readAllow(const QString &line, int &column, bool &allowControls)
{
    // Only exactly two words, the second being "controls" in any case, set the allowance; on
    // success the column stays at the line's first word.
    const QStringList words = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    column = firstColumn(line);
    if (words.size() == 2 && words[1].compare(QLatin1String("controls"), Qt::CaseInsensitive) == 0) {
        allowControls = true;
        return {};
    }
    if (words.size() >= 2)
        column = int(line.indexOf(words[1], column - 1 + words[0].size())) + 1;
    return words.size() < 2 ? QStringLiteral("allow what? only \"allow controls\" is known")
                            : QStringLiteral("unknown allowance \"%1\" (only \"allow controls\" is known)")
                                  .arg(words.mid(1).join(u' ').left(40));
}

// Formats a problem as "NAME:LINE:COLUMN: what", or "NAME:LINE: what" when the column is 0 or
// less, e.g. Where{"a.req", 3}(5, "x") gives "a.req:3:5: x".
struct Where
{
    QString name;
    int line = 0;
    QString operator()(int column, const QString &what) const
    {
        return column > 0 ? QStringLiteral("%1:%2:%3: %4").arg(name).arg(line).arg(column).arg(what)
                          : QStringLiteral("%1:%2: %3").arg(name).arg(line).arg(what);
    }
};

// Adds an expect or allow line (line `number` of the file) to the line above; returns the problem or
// an empty text.
QString addExtra(Line &line, Expect::List &expectations, const QString &text, int number, int &column)
{
    // Any line that is not an allow line is handed to the expectation parser; on failure the
    // column and message come from its problem.
    const QString word = firstWord(text);
    if (word == QLatin1String("allow"))
        return readAllow(text, column, line.allowControls);
    Expect::Problem problem;
    std::optional<Expect::Expectation> expectation = Expect::parse(text, problem);
    if (!expectation) {
        column = problem.column;
        return problem.message;
    }
    expectations.append(std::move(*expectation));
    // The number is appended with each expectation, so index i of expectationNumbers is always the
    // file line of expectation i; checkLine relies on this pairing.
    line.expectationNumbers.append(number);
    return {};
}

bool isExtra(const QString &text)
{
    // Since firstWord lowercases and cuts at a blank, "EXPECT x" counts, but "expected x" does
    // not.
    const QString word = firstWord(text);
    return word == QLatin1String("expect") || word == QLatin1String("allow");
}

// The value of {{name}} in the pieces of the run, and where it came from, for the checks below.
struct Source
{
    QString value;
    QString from; // "" for a variable, "row N of FILE (line L)" for a data row
};

// A data column shadows a variable of the same name: every row then gives one Source and the
// variables are not consulted. A name set nowhere gives an empty list.
QList<Source> sourcesOf(const Inputs &inputs, const QString &name)
{
    QList<Source> found;
    if (inputs.data && inputs.data->columns.contains(name)) {
        // Rows are numbered from 1 in messages, with the row's own line in the data file beside
        // it.
        for (qsizetype i = 0; i < inputs.data->rows.size(); ++i)
            found.append({inputs.data->rows[i].value(name), QStringLiteral(" in row %1 of %2 (line %3)")
                                                                .arg(i + 1)
                                                                .arg(inputs.dataName)
                                                                .arg(inputs.data->rowLines.value(i))});
        return found;
    }
    if (const auto value = inputs.variables.constFind(name); value != inputs.variables.cend())
        found.append({*value, QString()});
    return found;
}

bool isSet(const Inputs &inputs, const QString &name)
{
    // A name counts as set when it is a variable or a column of the data table, even if a row
    // leaves it empty.
    return inputs.variables.contains(name) || (inputs.data && inputs.data->columns.contains(name));
}

// Every placeholder names something set; the request's values hold nothing they may not, every
// data row gives a line the console would send. Returns the problem or an empty text.
QString checkLine(const File &file, const Line &line, const Where &where)
{
    // Checks run in a fixed order and stop at the first problem: unset names in the request, then
    // in each expectation, then each value the placeholders can take, then the rendered line of
    // each row.
    const Inputs &inputs = file.inputs;
    auto unset = [&](const Placeholders::Part &part) {
        return where(part.column,
                     QStringLiteral("{{%1}} is never set (give --var %1=VALUE, an --env file or a --data column)")
                         .arg(part.text));
    };
    for (const Placeholders::Part &part : line.request.parts) {
        if (part.kind == Placeholders::Part::Kind::Variable && !isSet(inputs, part.text))
            return unset(part);
    }
    for (qsizetype i = 0; i < line.expectations->size(); ++i) {
        for (const Placeholders::Part &part : line.expectations->items()[i].value.parts) {
            if (part.kind == Placeholders::Part::Kind::Variable && !isSet(inputs, part.text))
                return Where{where.name, line.expectationNumbers.value(i)}(
                    part.column,
                    QStringLiteral("{{%1}} is never set (give --var %1=VALUE, an --env file or a --data column)")
                        .arg(part.text));
        }
    }
    // A line without placeholders has no values to check, and its fields were already parsed while
    // it was read.
    if (!line.request.hasPlaceholders())
        return {};

    const QList<Placeholders::Part> &parts = line.request.parts;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const Placeholders::Part &part = parts[i];
        if (part.kind != Placeholders::Part::Kind::Variable)
            continue;
        // A value next to a '!' of the line could finish a directive; so could the text after it.
        const bool afterBang =
            i > 0 && parts[i - 1].kind == Placeholders::Part::Kind::Text && parts[i - 1].text.endsWith(u'!');
        QString after;
        if (i + 1 < parts.size() && parts[i + 1].kind == Placeholders::Part::Kind::Text)
            after = parts[i + 1].text.section(u' ', 0, 0);
        for (const Source &source : sourcesOf(inputs, part.text)) {
            // Control characters are refused only without "allow controls"; a NUL is refused on
            // the next check either way.
            if (!line.allowControls) {
                if (const QString bad = Placeholders::forbiddenCharacter(source.value); !bad.isEmpty())
                    return where(part.column,
                                 QStringLiteral("the value of {{%1}}%2 holds %3; write \"allow controls\" under "
                                                "the request line to send it")
                                     .arg(part.text, source.from, bad));
            }
            if (source.value.contains(QChar(0)))
                return where(part.column,
                             QStringLiteral("the value of {{%1}}%2 holds a NUL character, which no request may carry")
                                 .arg(part.text, source.from));
            if (Placeholders::holdsDirective((afterBang ? QStringLiteral("!") : QString()) + source.value + after))
                return where(part.column,
                             QStringLiteral("the value of {{%1}}%2 would read as a gateway directive (!delay, "
                                            "!noreply, !status, !size); values are sent as text only")
                                 .arg(part.text, source.from));
        }
    }
    // The line each row gives is one the console would send.
    if (!inputs.checkRequests)
        return {};
    // Without a data table, one line is rendered from the variables alone; with one, a line is
    // rendered for each row. The built-ins take fresh values with seq 1.
    const qint64 rows = inputs.data ? inputs.data->rows.size() : 1;
    for (qint64 row = 0; row < rows; ++row) {
        Placeholders::Values values;
        values.variables = &inputs.variables;
        values.row = inputs.data ? &inputs.data->rows[row] : nullptr;
        const QString text = Placeholders::render(line.request, values);
        const RequestLines::Parsed parsed = RequestLines::parse(text);
        if (!parsed.error.isEmpty())
            return where(0,
                         inputs.data
                             ? QStringLiteral("%1 (row %2 of %3 gives \"%4\")")
                                   .arg(parsed.error)
                                   .arg(row + 1)
                                   .arg(inputs.dataName, Expect::shortened(text))
                             : QStringLiteral("%1 (the line reads \"%2\")").arg(parsed.error, Expect::shortened(text)));
    }
    return {};
}

// Reads the lines of a file's text. `numbers` carries the file's line numbers of `lines`.
std::optional<File> readLines(const QString &name, const QStringList &texts, const Inputs &inputs, QString &error)
{
    File file;
    file.name = name;
    file.inputs = inputs;
    // Points into file.lines and is reset right after each append, since appending may move the
    // list's elements.
    Line *current = nullptr;
    // A writable handle on the list that the current Line holds as const, so later expect lines
    // can be added to it.
    std::shared_ptr<Expect::List> currentExpectations;
    Where where{name, 0};

    for (qsizetype i = 0; i < texts.size(); ++i) {
        where.line = int(i) + 1;
        const QString &text = texts[i];
        const QString trimmed = text.trimmed();
        // Blank and comment lines are skipped before the NUL check, so a NUL only matters on a
        // line that is read.
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        if (text.contains(QChar(0))) {
            error = where(0, QStringLiteral("the line holds a NUL character"));
            return std::nullopt;
        }
        if (isExtra(text)) {
            int column = firstColumn(text);
            if (!current) {
                error = where(column, QStringLiteral("\"%1\" needs a request line above it").arg(firstWord(text)));
                return std::nullopt;
            }
            if (const QString problem = addExtra(*current, *currentExpectations, text, where.line, column);
                !problem.isEmpty()) {
                error = where(column, problem);
                return std::nullopt;
            }
            // The trimmed text is kept so write can put the line back indented under its request.
            current->extraLines.append(trimmed);
            continue;
        }
        Line line;
        line.number = where.line;
        line.text = text;
        Placeholders::Problem problem;
        // Column 1: the whole line is parsed, so its first character is column 1.
        std::optional<Placeholders::Template> request = Placeholders::parse(text, 1, problem);
        if (!request) {
            error = where(problem.column, problem.message);
            return std::nullopt;
        }
        line.request = std::move(*request);
        if (!line.request.hasPlaceholders()) {
            RequestLines::Parsed parsed = RequestLines::parse(text);
            // With checkRequests off, a parse error is let through and the line keeps whatever
            // fields the parse gave.
            if (!parsed.error.isEmpty() && inputs.checkRequests) {
                error = where(0, parsed.error);
                return std::nullopt;
            }
            line.fields = std::move(parsed.fields);
        }
        // Each request line gets a new, empty list, which keeps expectations from running on into
        // the next request.
        currentExpectations = std::make_shared<Expect::List>();
        line.expectations = currentExpectations;
        file.lines.append(std::move(line));
        current = &file.lines.last();
    }
    if (file.lines.isEmpty()) {
        error = QStringLiteral("%1: no request lines (blank lines and # comments are skipped)").arg(name);
        return std::nullopt;
    }
    // Checked once all lines are in: a line's expectations and allowances come after it.
    for (const Line &line : std::as_const(file.lines)) {
        where.line = line.number;
        // With placeholders turned off, the first placeholder of any kind in the request or its
        // expectations is refused.
        if (!inputs.placeholders) {
            auto used = [&](const Placeholders::Template &t) -> const Placeholders::Part * {
                for (const Placeholders::Part &part : t.parts) {
                    if (part.kind != Placeholders::Part::Kind::Text)
                        return &part;
                }
                return nullptr;
            };
            const Placeholders::Part *part = used(line.request);
            for (qsizetype i = 0; !part && i < line.expectations->size(); ++i)
                part = used(line.expectations->items()[i].value);
            if (part) {
                error = where(part->column, QStringLiteral("Kelvo sends lines as they stand; placeholders such as "
                                                           "\"{{%1}}\" are filled by qdx")
                                                .arg(Placeholders::Template{{*part}}.source().mid(2).chopped(2)));
                return std::nullopt;
            }
        }
        if (const QString problem = checkLine(file, line, where); !problem.isEmpty()) {
            error = problem;
            return std::nullopt;
        }
    }
    return file;
}
} // namespace

std::optional<File> parse(const QString &name, const QString &text, const Inputs &inputs, QString &error)
{
    // A final newline leaves an empty last element, which is dropped so it is not counted as a
    // line. The \r of CRLF endings is chopped, so "a\r\nb\r\n" gives "a" and "b".
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return readLines(name, lines, inputs, error);
}

std::optional<File> read(const QString &path, const Inputs &inputs, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Reads one byte more than the limit, so an oversized file is caught without reading it whole,
    // while exactly 16 MiB still passes.
    const QByteArray bytes = file.read(MaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: read error: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    if (bytes.size() > MaxFileBytes) {
        error =
            QStringLiteral("%1: larger than %2 MiB; such a request file is refused").arg(path).arg(MaxFileBytes >> 20);
        return std::nullopt;
    }
    return parse(path, QString::fromUtf8(bytes), inputs, error);
}

std::optional<File> single(const QString &name, const QString &line, const QStringList &extraLines,
                           const Inputs &inputs, QString &error)
{
    // The line is taken whole, as it came, also with line breaks in it.
    if (line.trimmed().isEmpty() || line.trimmed().startsWith(u'#') || isExtra(line)) {
        const RequestLines::Parsed parsed = RequestLines::parse(line);
        error = parsed.error.isEmpty() ? QStringLiteral("%1: not a request line").arg(name) : parsed.error;
        return std::nullopt;
    }
    return readLines(name, QStringList{line} + extraLines, inputs, error);
}

std::optional<Extras> readExtras(const QStringList &extraLines, QString &error)
{
    // A scratch Line only collects the allowance. Errors carry "(column N)" instead of a file
    // position, as these lines have no file.
    Line line;
    auto expectations = std::make_shared<Expect::List>();
    for (qsizetype i = 0; i < extraLines.size(); ++i) {
        int column = 0;
        if (!isExtra(extraLines[i])) {
            error = QStringLiteral("\"%1\" is no expect or allow line").arg(Expect::shortened(extraLines[i]));
            return std::nullopt;
        }
        if (const QString problem = addExtra(line, *expectations, extraLines[i], int(i) + 1, column);
            !problem.isEmpty()) {
            error = QStringLiteral("%1 (column %2)").arg(problem).arg(column);
            return std::nullopt;
        }
    }
    return Extras{expectations, line.allowControls};
}

Prepared prepare(const File &file, qint64 index)
{
    const qint64 count = file.lines.size();
    const Line &line = file.lines[qsizetype(index % count)];
    Prepared request;
    // Prepared keeps pointers into file, so it is valid only while that File lives unchanged.
    request.line = &line;
    request.values.variables = &file.inputs.variables;
    if (file.inputs.data)
        request.values.row = &file.inputs.data->rows[qsizetype((index / count) % file.inputs.data->rows.size())];
    request.values.seq = index + 1;
    if (line.request.hasPlaceholders()) {
        // Rendering fills the built-in caches of request.values, so check later sees the same
        // uuid, time and random values the request was sent with.
        request.text = Placeholders::render(line.request, request.values);
        request.fields = RequestLines::parse(request.text).fields;
    } else {
        request.text = line.text;
        request.fields = line.fields;
    }
    return request;
}

QString failureReport(const Prepared &request, const QString &fileName, const Expect::Result &result)
{
    // The report opens with the request's file line and its shortened text after substitution.
    QString report =
        QStringLiteral("%1:%2: %3").arg(fileName).arg(request.line->number).arg(Expect::shortened(request.text));
    for (const Expect::Failure &failure : result.failures)
        report += QStringLiteral("\n  %1: expected %2, got %3").arg(failure.expectation, failure.expected, failure.got);
    return report;
}

QString entryProblem(const Entry &entry)
{
    const QString trimmed = entry.text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("it is empty");
    if (trimmed.startsWith(u'#'))
        return QStringLiteral("it starts with # and would read as a comment");
    // write puts each entry on one line, so a line break would split it into several lines when
    // read back.
    if (entry.text.contains(u'\n') || entry.text.contains(u'\r'))
        return QStringLiteral("it holds a line break");
    QString error;
    Inputs inputs;
    // Placeholders are refused here, so an entry must read back as exactly the line stored.
    inputs.placeholders = false;
    if (!single(QStringLiteral("entry"), entry.text, entry.extraLines, inputs, error))
        return error.startsWith(QLatin1String("entry:")) ? error.section(QLatin1String(": "), 1) : error;
    return {};
}

QString write(const QList<Entry> &entries)
{
    QString text;
    for (const Entry &entry : entries) {
        text += entry.text + QLatin1Char('\n');
        // The two-blank indent reads back as an extra line, since isExtra and readLines both look
        // at the trimmed text.
        for (const QString &extra : entry.extraLines)
            text += QStringLiteral("  ") + extra.trimmed() + QLatin1Char('\n');
    }
    return text;
}

} // namespace RequestFile
