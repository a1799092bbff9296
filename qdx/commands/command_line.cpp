/*
 * Holds the command-line helpers the qdx commands share. CommandParser wraps QCommandLineParser
 * with help, version and --raw options and turns the outcome into an optional exit code. The free
 * functions read durations, whole numbers and --timeout values and map a reply status to an exit
 * code. Each command builds a CommandParser, adds its options, and carries on only when parse
 * returns nothing.
 */
#include "qdx/commands/command_line.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"
#include "suite_version.h"

#include <QElapsedTimer>

#include <algorithm>

namespace QdxCommands {

using namespace QdxOutput;

QString version()
{
    return QString::fromUtf8(SuiteVersion::text);
}

CommandParser::CommandParser(QString command, QString usage, const QString &description)
    : m_command(std::move(command))
    , m_usage(std::move(usage))
    , m_help(m_parser.addHelpOption())
    , m_version(m_parser.addVersionOption())
    , m_raw(QStringLiteral("raw"),
            QStringLiteral("Print reply texts as they came, control characters too (on a terminal they\n"
                           "are shown escaped, so a reply cannot steer the terminal)."))
{
    m_parser.addOption(m_raw);
    m_parser.setApplicationDescription(description);
}

std::optional<int> CommandParser::parse(const QStringList &arguments)
{
    // QCommandLineParser treats the first item as the program name, so "qdx" is put in front of
    // the command's arguments.
    if (!m_parser.parse(QStringList{QStringLiteral("qdx")} + arguments))
        return usageError(m_command, m_parser.errorText());
    if (m_parser.isSet(m_help)) {
        QString help = m_parser.helpText();
        // Replaces only the first line of the generated help, its usage line, with one that names
        // qdx and this command.
        const qsizetype end = help.indexOf(QLatin1Char('\n'));
        help.replace(0, end, QStringLiteral("Usage: qdx ") + m_command + QLatin1Char(' ') + m_usage);
        out(help);
        return ExitCode::Ok;
    }
    if (m_parser.isSet(m_version)) {
        out(QStringLiteral("qdx ") + version() + QLatin1Char('\n'));
        return ExitCode::Ok;
    }
    // --raw takes effect here, through setRaw, before the command does its work.
    setRaw(m_parser.isSet(m_raw));
    return std::nullopt;
}

qint32 startTick()
{
    QElapsedTimer clock;
    clock.start();
    // Keeps the low 32 bits of the elapsed-timer reference, so the value wraps and may be
    // negative.
    return qint32(quint32(quint64(clock.msecsSinceReference())));
}

QString defaultContext()
{
    return QStringLiteral("qdx.") + QString::number(startTick());
}

std::optional<int> timeoutOption(const QCommandLineParser &parser, const QCommandLineOption &option,
                                 const QString &command, int &exitCode)
{
    if (!parser.isSet(option))
        return GatewayArgs::DefaultTimeoutSeconds;
    const QString text = parser.value(option);
    int seconds = 0;
    if (caughtError([&]() { seconds = GatewayArgs::timeoutSeconds(text); })) {
        exitCode = usageError(command, QStringLiteral("--timeout wants whole seconds from 0 to %1, not \"%2\"")
                                           .arg(GatewayArgs::MaxTimeoutSeconds)
                                           .arg(text));
        return std::nullopt;
    }
    // A --timeout of 0 gives DefaultTimeoutSeconds, the same as leaving the option out.
    return seconds == 0 ? GatewayArgs::DefaultTimeoutSeconds : seconds;
}

std::optional<qint64> wholeNumber(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<qint64> durationMs(const QString &text)
{
    QString t = text.trimmed().toLower();
    double factor = 1000;
    // "ms" is checked before "s" because it also ends in s. A bare number counts as seconds, so
    // "90" gives 90000 ms.
    if (t.endsWith(QLatin1String("ms"))) {
        factor = 1;
        t.chop(2);
    } else if (t.endsWith(QLatin1Char('s'))) {
        t.chop(1);
    } else if (t.endsWith(QLatin1Char('m'))) {
        factor = 60'000;
        t.chop(1);
    } else if (t.endsWith(QLatin1Char('h'))) {
        factor = 3'600'000;
        t.chop(1);
    }
    bool ok = false;
    const double value = t.toDouble(&ok);
    // Rejects zero, negative values, NaN and anything over 1e12 ms. The max keeps small values at
    // least 1 ms, so "0.1ms" gives 1.
    if (!ok || !(value > 0) || value * factor > 1e12)
        return std::nullopt;
    return std::max<qint64>(1, qint64(value * factor));
}

int statusExit(qint16 status, qint16 subStatus)
{
    // Status 3 with sub-status 19 gives the timeout exit code; any other nonzero status gives
    // GatewayStatus.
    if (status == 3 && subStatus == 19)
        return ExitCode::TimedOut;
    return status == 0 ? ExitCode::Ok : ExitCode::GatewayStatus;
}

} // namespace QdxCommands
