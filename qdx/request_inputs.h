#pragma once

#include "requests/expectations.h"
#include "requests/request_file.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The options qdx send and qdx run share for a request file's placeholders (--var, --env, --data)
// and for expectations given on the command line (--expect-status, --expect-text, …).
namespace RequestInputs {

struct VariableOptions
{
    QCommandLineOption var{QStringLiteral("var"),
                           QStringLiteral("Set a placeholder: {{NAME}} becomes VALUE (repeatable; wins over --env)."),
                           QStringLiteral("NAME=VALUE")};
    QCommandLineOption env{QStringLiteral("env"),
                           QStringLiteral("Read NAME=VALUE lines for the placeholders from FILE."),
                           QStringLiteral("FILE")};
    QCommandLineOption data{QStringLiteral("data"),
                            QStringLiteral("CSV table with a header: one pass over the request file per row,\n"
                                           "{{COLUMN}} the row's value (run only)."),
                            QStringLiteral("FILE.csv")};
};

// The placeholders' values from the options (and --data when `withData`). On a problem says it on
// standard error and returns nothing; the command then exits 2.
std::optional<RequestFile::Inputs> readInputs(const QCommandLineParser &parser, const VariableOptions &options,
                                              bool withData, const QString &command);

struct ExpectOptions
{
    QCommandLineOption status{QStringLiteral("expect-status"),
                              QStringLiteral("Expect this status, or STATUS/SUBSTATUS (4/6: that error is expected)."),
                              QStringLiteral("S[/SUB]")};
    QCommandLineOption text{QStringLiteral("expect-text"), QStringLiteral("Expect the reply text to contain TEXT."),
                            QStringLiteral("TEXT")};
    QCommandLineOption match{QStringLiteral("expect-match"),
                             QStringLiteral("Expect the reply text to match a regular expression: RE or /RE/FLAGS\n"
                                            "(flags i, m, s, x)."),
                             QStringLiteral("RE")};
    QCommandLineOption within{QStringLiteral("expect-within"), QStringLiteral("Expect the reply within D: 200ms, 2s."),
                              QStringLiteral("D")};
    QCommandLineOption field{QStringLiteral("expect-field"),
                             QStringLiteral("Expect a reply field's value: Server=PAYROLL."),
                             QStringLiteral("NAME=VALUE")};
    QCommandLineOption any{QStringLiteral("expect"),
                           QStringLiteral("Any expectation of a request file, without its \"expect\" word."),
                           QStringLiteral("EXPECTATION")};
    QCommandLineOption allowControls{QStringLiteral("allow-controls"),
                                     QStringLiteral("Let placeholder values hold line breaks and control characters.")};
};

// The expect lines the options give, each checked; all options repeat. On a problem says it on
// standard error (naming the option) and returns nothing.
std::optional<QStringList> expectLines(const QCommandLineParser &parser, const ExpectOptions &options,
                                       const QString &command);

// An expectation result for JSON: {"checked", "passed", "failures": [{"expectation", "expected", "got"}]}.
QJsonObject resultJson(const Expect::Result &result);

} // namespace RequestInputs
