#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>

// What the qdx commands share in reading their command lines.
namespace QdxCommands {

// The suite's version, as --version prints it.
QString version();

// Options every command shares.
struct Common
{
    QCommandLineOption gateway{QStringList{QStringLiteral("g"), QStringLiteral("gateway")},
                               QStringLiteral("QDX name of the gateway (default: the embedded gateway)."),
                               QStringLiteral("NAME")};
    QCommandLineOption json{QStringLiteral("json"), QStringLiteral("Print one JSON object instead of text.")};
};

// A parser for one command: its own help, the suite's version, errors as exit code 2.
class CommandParser
{
public:
    CommandParser(QString command, QString usage, const QString &description);

    QCommandLineParser &parser() { return m_parser; }
    void add(const QCommandLineOption &option) { m_parser.addOption(option); }

    // Parses; returns an exit code when the command is done already (help, version or an error).
    std::optional<int> parse(const QStringList &arguments);

private:
    QString m_command;
    QString m_usage;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    QCommandLineOption m_raw;
};

qint32 startTick();
QString defaultContext();
// Seconds from --timeout, checked as the library checks it; 0 and empty mean 60.
std::optional<int> timeoutOption(const QCommandLineParser &parser, const QCommandLineOption &option,
                                 const QString &command, int &exitCode);
std::optional<qint64> wholeNumber(const QString &text, qint64 min, qint64 max);
// "90", "90s", "1500ms", "2m", "1h"
std::optional<qint64> durationMs(const QString &text);
// The exit code of a reply's status pair.
int statusExit(qint16 status, qint16 subStatus);

} // namespace QdxCommands
