/*
 * Turns the options qdx send and qdx run share into request-file inputs and expect lines.
 * readInputs gathers placeholder values from --env files, then --var settings, then an optional
 * --data CSV; expectLines rewrites each --expect-* option into the request file's expect syntax
 * and parses it before keeping it. Any problem is reported on stderr through usageError and ends
 * the function with an empty optional, leaving the exit code to the caller. resultJson shapes an
 * expectation result for JSON output.
 */
#include "qdx/request_inputs.h"

#include "qdx/output.h"

#include <QJsonArray>

namespace RequestInputs {

namespace {
// Drops usageError's exit code; callers signal the failure by returning nullopt.
void refuse(const QString &command, const QString &message)
{
    QdxOutput::usageError(command, message);
}

// Quotes a value for an expect line, escaping backslashes first so the quote, newline and tab
// escapes added after are not doubled: a"b becomes "a\"b".
QString quoted(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('"'), QLatin1String("\\\""));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    return QLatin1Char('"') + text + QLatin1Char('"');
}
} // namespace

std::optional<RequestFile::Inputs> readInputs(const QCommandLineParser &parser, const VariableOptions &options,
                                              bool withData, const QString &command)
{
    RequestFile::Inputs inputs;
    QString error;
    // --env files are read in the order given, a later file overwriting an earlier name; --var
    // settings come after all of them, so they win.
    for (const QString &path : parser.values(options.env)) {
        const auto values = DataFiles::readEnv(path, error);
        if (!values) {
            refuse(command, error);
            return std::nullopt;
        }
        for (auto it = values->cbegin(); it != values->cend(); ++it)
            inputs.variables.insert(it.key(), it.value());
    }
    for (const QString &setting : parser.values(options.var)) {
        // Only the first '=' splits, so A=b=c sets A to "b=c"; without any '=', left(-1) returns
        // the whole setting and equals < 0 rejects it.
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        const QString name = setting.left(equals);
        if (equals < 0 || !Placeholders::isName(name)) {
            refuse(command,
                   QStringLiteral("--var wants NAME=VALUE with a name of letters, digits, _, - and ., not \"%1\"")
                       .arg(Expect::shortened(setting)));
            return std::nullopt;
        }
        // Built-in placeholder names are refused rather than overwritten.
        if (Placeholders::isBuiltIn(name)) {
            refuse(command, QStringLiteral("--var %1: %1 is a built-in and cannot be set").arg(name));
            return std::nullopt;
        }
        inputs.variables.insert(name, setting.mid(equals + 1));
    }
    // When withData is false, --data is not looked at even if given.
    if (withData && parser.isSet(options.data)) {
        const QStringList paths = parser.values(options.data);
        if (paths.size() > 1) {
            refuse(command, QStringLiteral("one --data file only"));
            return std::nullopt;
        }
        inputs.data = DataFiles::readCsv(paths.first(), error);
        if (!inputs.data) {
            refuse(command, error);
            return std::nullopt;
        }
        // Columns are checked against built-in names just as --var names are; one bad column fails
        // the whole read.
        for (const QString &column : std::as_const(inputs.data->columns)) {
            if (Placeholders::isBuiltIn(column)) {
                refuse(command, QStringLiteral("%1: column \"%2\" is a built-in's name and cannot be set")
                                    .arg(paths.first(), column));
                return std::nullopt;
            }
        }
        // Kept with the table so reports can name the CSV file.
        inputs.dataName = paths.first();
    }
    return inputs;
}

std::optional<QStringList> expectLines(const QCommandLineParser &parser, const ExpectOptions &options,
                                       const QString &command)
{
    QStringList lines;
    // Each line is parsed as built so a problem is reported under the option's name, e.g.
    // "--expect-status abc: …"; only lines that parse are kept.
    auto add = [&](const QCommandLineOption &option, const QString &value, const QString &line) {
        Expect::Problem problem;
        if (!Expect::parse(line, problem)) {
            refuse(command, QStringLiteral("--%1 %2: %3").arg(option.names().constFirst(), value, problem.message));
            return false;
        }
        lines.append(line);
        return true;
    };
    // Options are taken by kind, not in command-line order: all status lines come first, then
    // text, match, within, field and any.
    for (const QString &value : parser.values(options.status)) {
        if (!add(options.status, value, QStringLiteral("expect status ") + value))
            return std::nullopt;
    }
    for (const QString &value : parser.values(options.text)) {
        if (!add(options.text, value, QStringLiteral("expect text contains ") + quoted(value)))
            return std::nullopt;
    }
    for (const QString &value : parser.values(options.match)) {
        // A bare pattern gets its slashes; /RE/FLAGS is taken as written.
        const bool slashed = value.startsWith(QLatin1Char('/')) && value.lastIndexOf(QLatin1Char('/')) > 0;
        if (!add(options.match, value,
                 QStringLiteral("expect text matches ")
                     + (slashed ? value : QLatin1Char('/') + value + QLatin1Char('/'))))
            return std::nullopt;
    }
    for (const QString &value : parser.values(options.within)) {
        if (!add(options.within, value, QStringLiteral("expect within ") + value))
            return std::nullopt;
    }
    for (const QString &value : parser.values(options.field)) {
        const qsizetype equals = value.indexOf(QLatin1Char('='));
        // Without '=' the value goes through as a bare field name; with '=' the name is trimmed
        // and the value quoted: Server=PAYROLL becomes expect field Server = "PAYROLL".
        const QString line = equals < 0 ? QStringLiteral("expect field ") + value
                                        : QStringLiteral("expect field %1 = %2")
                                              .arg(value.left(equals).trimmed(), quoted(value.mid(equals + 1)));
        if (!add(options.field, value, line))
            return std::nullopt;
    }
    for (const QString &value : parser.values(options.any)) {
        if (!add(options.any, value, QStringLiteral("expect ") + value))
            return std::nullopt;
    }
    // This line is appended without going through Expect::parse.
    if (parser.isSet(options.allowControls))
        lines.append(QStringLiteral("allow controls"));
    return lines;
}

// failures keeps the order of result.failures; passed comes from result.passed().
QJsonObject resultJson(const Expect::Result &result)
{
    QJsonArray failures;
    for (const Expect::Failure &failure : result.failures)
        failures.append(QJsonObject{{QStringLiteral("expectation"), failure.expectation},
                                    {QStringLiteral("expected"), failure.expected},
                                    {QStringLiteral("got"), failure.got}});
    return QJsonObject{{QStringLiteral("checked"), result.checked},
                       {QStringLiteral("passed"), result.passed()},
                       {QStringLiteral("failures"), failures}};
}

} // namespace RequestInputs
