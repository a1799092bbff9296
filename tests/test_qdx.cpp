// The built qdx program, run as a process on the embedded gateway: exit codes, reply blocks, JSON,
// bad input and the run summary.
#include "suite_version.h"
#include "tests/support/nats_server_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Outcome of one qdx run; the default code of -1 marks a run that did not start, timed out or
// crashed.
struct Result
{
    int code = -1;
    QString out;
    QString err;
};

// Runs the qdx binary found at build time with the given arguments and input. The input goes to
// standard input, which is then closed: empty input means qdx sees end of file at once, which the
// password tests rely on.
Result qdx(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.setProgram(QStringLiteral(QDX_BINARY));
    process.setArguments(arguments);
    process.start();
    // Start or finish failures return a default Result: code -1 and empty output, which then fails
    // every comparison in the caller.
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    Result result;
    // A crash counts as -1, so it can never pass for any of qdx's own exit codes 0 to 4.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Parses standard output as a single JSON object. Invalid JSON or a non-object gives an empty
// object, so a later value() yields Qt's defaults; the tests pass -1 or true as defaults where a
// missing key must not read as 0 or false.
QJsonObject json(const Result &result)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

// Matches the hh:mm:ss time stamp and its blank that begin the text output; the ^ anchors it to
// the start of the string it is applied to.
const QRegularExpression TimeHead(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
} // namespace

// Each slot starts qdx afresh, so each run has its own embedded gateway. The only shared state is
// m_dir, where request and password files are written by name.
class TestQdx final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void help();
    void sendReplyBlock_data();
    void sendReplyBlock();
    void sendJson_data();
    void sendJson();
    void sendErrorStatus_data();
    void sendErrorStatus();
    void sendTimeout_data();
    void sendTimeout();
    void sendRefused();
    void badInput_data();
    void badInput();
    void runFileWithBadLine();
    void runBalances_data();
    void runBalances();
    void runErrorsAndMaxErrors();
    void runTimeoutsAreCancelled();
    void runStopOnError();
    void runStopOnErrorWaited();
    void runDuration();
    void runRate_data();
    void runRate();
    void sessionPassword();
    void statusAndCancel();
    void overTheNetworkGateway();
    void sessionWorkflowOverTheNetwork();
    void controlCharactersEscapedOnATerminal();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QTemporaryDir m_dir;
};

void TestQdx::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A missing binary fails here with its path as the message, rather than as a code of -1 in
    // every later test.
    QVERIFY2(QFile::exists(QStringLiteral(QDX_BINARY)), QDX_BINARY);
}

// Writes content to a file in the test's temporary directory, replacing any earlier file of that
// name, and returns its path; it returns an empty string if the file cannot be opened or the write
// is short.
QString TestQdx::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return {};
    return path;
}

void TestQdx::help()
{
    // The general help must list each command's synopsis and the section on exit codes.
    const Result general = qdx({QStringLiteral("--help")});
    QCOMPARE(general.code, 0);
    for (const char *command : {"send LINE", "run FILE", "status", "session start|stop", "cancel ID|--all", "Exit codes:"})
        QVERIFY2(general.out.contains(QLatin1String(command)), command);

    // Each subcommand has its own help, starting "Usage: qdx COMMAND " and naming the --gateway
    // option.
    for (const char *command : {"send", "run", "status", "session", "cancel"}) {
        const Result help = qdx({QLatin1String(command), QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        QVERIFY2(help.out.startsWith(QStringLiteral("Usage: qdx ") + QLatin1String(command) + QLatin1Char(' ')),
                 qPrintable(help.out.left(80)));
        QVERIFY(help.out.contains(QLatin1String("--gateway")));
    }

    const Result version = qdx({QStringLiteral("--version")});
    QCOMPARE(version.code, 0);
    QCOMPARE(version.out, QStringLiteral("qdx ") + QLatin1String(SuiteVersion::text) + QLatin1Char('\n'));
    // --version after a subcommand prints the same line as on its own.
    QCOMPARE(qdx({QStringLiteral("run"), QStringLiteral("--version")}).out, version.out);
}

void TestQdx::sendReplyBlock_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("expected");
    // The lines of the text reply block for a waited PRIVATE request, compared exactly, spacing
    // included, with the time stamp already removed from the first line.
    QTest::newRow("waited PRIVATE") << QStringList{}
                                    << QStringList{QStringLiteral("ZEBSendPrivateWait Complete "),
                                                   QStringLiteral(" ReplyStatus= 0"), QStringLiteral(" ReplySubStatus = 0"),
                                                   QStringLiteral(" CI = HOV"), QStringLiteral(" CacheIndex = 1"),
                                                   QStringLiteral(" Tag = Tag"), QStringLiteral(" Term = @@TERM"),
                                                   QStringLiteral(" Vondrel = VONDREL"), QStringLiteral(" Server = KASTRUM"),
                                                   QStringLiteral(" Key = KEY0.1"), QStringLiteral(" Reply = "),
                                                   QStringLiteral("HOV CPU *")};
    // The no-wait block differs from the waited one only in its first line and in having no Key
    // line.
    QTest::newRow("no-wait PRIVATE") << QStringList{QStringLiteral("--no-wait")}
                                     << QStringList{QStringLiteral("ZEBReplyPrivate Complete "),
                                                    QStringLiteral(" ReplyStatus= 0"), QStringLiteral(" ReplySubStatus = 0"),
                                                    QStringLiteral(" CI = HOV"), QStringLiteral(" CacheIndex = 1"),
                                                    QStringLiteral(" Tag = Tag"), QStringLiteral(" Term = @@TERM"),
                                                    QStringLiteral(" Vondrel = VONDREL"),
                                                    QStringLiteral(" Server = KASTRUM"), QStringLiteral(" Reply = "),
                                                    QStringLiteral("HOV CPU *")};
}

void TestQdx::sendReplyBlock()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, expected);
    const Result result = qdx(QStringList{QStringLiteral("send"), QStringLiteral("ZEB PRIVATE HOV CPU *")} + options);
    QCOMPARE(result.code, 0);
    QVERIFY(result.err.isEmpty());
    // Splitting the output into lines lets the block be compared line by line after the time stamp
    // is removed from the first one.
    QStringList lines = result.out.split(QLatin1Char('\n'));
    QVERIFY(TimeHead.match(lines.first()).hasMatch());
    lines.first().remove(TimeHead);
    // The block, line for line, then the reply text's own lines.
    QVERIFY2(lines.size() > expected.size(), qPrintable(result.out));
    QCOMPARE(lines.mid(0, expected.size()), expected);
    // Lines end in a bare newline only; a carriage return anywhere fails the test.
    QVERIFY(!result.out.contains(QLatin1Char('\r')));
}

void TestQdx::sendJson_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdx::sendJson()
{
    QFETCH(QString, mode);
    // --vondrel LUMORA is passed with a LISTDEV request so that option is exercised in both modes.
    const Result result = qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), QStringLiteral("--vondrel"),
                               QStringLiteral("LUMORA"), QStringLiteral("ZEB LISTDEV TYPE 51")});
    QCOMPARE(result.code, 0);
    const QJsonObject object = json(result);
    QVERIFY2(!object.isEmpty(), qPrintable(result.out));
    // toInt(-1) makes a missing status fail the check instead of reading as 0.
    QCOMPARE(object.value(QLatin1String("status")).toInt(-1), 0);
    QCOMPARE(object.value(QLatin1String("substatus")).toInt(-1), 0);
    // The request field holds only the text after the two words that name the request kind and
    // type: "ZEB LISTDEV TYPE 51" gives "TYPE 51".
    QCOMPARE(object.value(QLatin1String("request")).toString(), QStringLiteral("TYPE 51"));
    // The operation name depends on the mode: the waited form ends in Wait, the no-wait form does
    // not.
    QCOMPARE(object.value(QLatin1String("operation")).toString(),
             mode == QLatin1String("--wait") ? QStringLiteral("ZEBSendListdevWait") : QStringLiteral("ZEBSendListdev"));
    const QJsonObject fields = object.value(QLatin1String("fields")).toObject();
    QCOMPARE(fields.value(QLatin1String("Tag")).toString(), QStringLiteral("Tag"));
    QCOMPARE(fields.value(QLatin1String("Term")).toString(), QStringLiteral("@@TERM"));
    QVERIFY(fields.contains(QLatin1String("CacheIndex")));
    QVERIFY(!object.value(QLatin1String("reply")).toString().isEmpty());
    // Defaults of -1 and true make a missing latencyMs or timedOut fail the check.
    QVERIFY(object.value(QLatin1String("latencyMs")).toDouble(-1) >= 0);
    QCOMPARE(object.value(QLatin1String("timedOut")).toBool(true), false);
}

void TestQdx::sendErrorStatus_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdx::sendErrorStatus()
{
    QFETCH(QString, mode);
    // The embedded gateway answers this CI name with status 4 and substatus 1, and qdx exits with
    // 1 for an error reply.
    const QString line = QStringLiteral("ZEB PRIVATE NOPE CPU *");
    const Result text = qdx({QStringLiteral("send"), mode, line});
    QCOMPARE(text.code, 1);
    if (mode == QLatin1String("--wait")) {
        // The console's error block for a waited send.
        QVERIFY2(text.out.contains(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d Error ReplyStatus = 4\n"
                                                                     " ReplySubStatus = 1\n Error Text = \n.*NOPE"))),
                 qPrintable(text.out));
    } else {
        // A no-wait reply shows its block with the status in it.
        QVERIFY2(text.out.contains(QStringLiteral(" ReplyStatus= 4\n ReplySubStatus = 1\n")), qPrintable(text.out));
    }
    const Result object = qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), line});
    QCOMPARE(object.code, 1);
    QCOMPARE(json(object).value(QLatin1String("status")).toInt(), 4);
    QVERIFY(json(object).value(QLatin1String("errorText")).toString().contains(QLatin1String("NOPE")));

    // The !status=-2,7 directive sets the reply's status to -2 and substatus to 7; a negative
    // status is also an error reply and gives exit code 1.
    const Result directed = qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), QStringLiteral("QDX INFO !status=-2,7")});
    QCOMPARE(directed.code, 1);
    QCOMPARE(json(directed).value(QLatin1String("status")).toInt(), -2);
    QCOMPARE(json(directed).value(QLatin1String("substatus")).toInt(), 7);
}

void TestQdx::sendTimeout_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdx::sendTimeout()
{
    QFETCH(QString, mode);
    // !noreply leaves the request unanswered, so the one-second timeout ends it: exit code 4 and
    // an error block with status 3 and substatus 19.
    const Result text = qdx({QStringLiteral("send"), mode, QStringLiteral("--timeout"), QStringLiteral("1"),
                             QStringLiteral("ZEB VERSION !noreply")});
    QCOMPARE(text.code, 4);
    QVERIFY2(text.out.contains(QStringLiteral(" Error ReplyStatus = 3\n ReplySubStatus = 19\n Error Text = \n")),
             qPrintable(text.out));
    // -t is the short form of --timeout.
    const Result object = qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), QStringLiteral("-t"),
                               QStringLiteral("1"), QStringLiteral("ZEB VERSION !noreply")});
    QCOMPARE(object.code, 4);
    QCOMPARE(json(object).value(QLatin1String("timedOut")).toBool(), true);
    QCOMPARE(json(object).value(QLatin1String("substatus")).toInt(), 19);
    // With a one-second timeout, at least 900 ms must have passed, leaving 100 ms of slack for
    // timing.
    QVERIFY(json(object).value(QLatin1String("latencyMs")).toDouble() >= 900);
}

void TestQdx::sendRefused()
{
    // A QDX name with a blank is refused by the library: return code, not a reply.
    const Result waited = qdx({QStringLiteral("send"), QStringLiteral("--gateway"), QStringLiteral("no such"),
                               QStringLiteral("QDX INFO")});
    // Exit code 3 marks a call the library refused, as opposed to 1 for an error reply and 4 for a
    // timeout.
    QCOMPARE(waited.code, 3);
    const Result noWait = qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("--gateway"),
                               QStringLiteral("no such"), QStringLiteral("QDX INFO")});
    QCOMPARE(noWait.code, 3);
    // The no-wait refusal prints an error block with the numeric return status and error text.
    QVERIFY2(noWait.out.contains(QRegularExpression(QStringLiteral("Error Status = \\d+\n Error Text = \n"))),
             qPrintable(noWait.out));
}

void TestQdx::badInput_data()
{
    // Each row is a set of arguments and a part of the error message expected on standard error;
    // badInput checks them all the same way.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString send = QStringLiteral("send");
    QTest::newRow("no command") << QStringList{} << QStringLiteral("Usage: qdx COMMAND");
    QTest::newRow("unknown command") << QStringList{QStringLiteral("fly")} << QStringLiteral("unknown command 'fly'");
    QTest::newRow("unknown option") << QStringList{send, QStringLiteral("--bogus"), QStringLiteral("QDX INFO")}
                                    << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("timeout abc") << QStringList{send, QStringLiteral("--timeout"), QStringLiteral("abc"), QStringLiteral("QDX INFO")}
                                 << QStringLiteral("--timeout wants whole seconds");
    // The --name=value form is checked as well as the separate-argument form above.
    QTest::newRow("timeout negative") << QStringList{send, QStringLiteral("--timeout=-1"), QStringLiteral("QDX INFO")}
                                      << QStringLiteral("--timeout wants whole seconds");
    QTest::newRow("no line") << QStringList{send} << QStringLiteral("no request line");
    QTest::newRow("blank line") << QStringList{send, QStringLiteral("   ")} << QStringLiteral("empty request line");
    QTest::newRow("two lines") << QStringList{send, QStringLiteral("ZEB"), QStringLiteral("VERSION")}
                               << QStringLiteral("one request line only");
    QTest::newRow("unknown kind") << QStringList{send, QStringLiteral("FOO BAR BAZ")}
                                  << QStringLiteral("unknown request kind \"FOO\"");
    QTest::newRow("no type word") << QStringList{send, QStringLiteral("zeb")} << QStringLiteral("ZEB needs a request type word");
    QTest::newRow("PRIVATE without CI") << QStringList{send, QStringLiteral("ZEB PRIVATE")}
                                        << QStringLiteral("ZEB PRIVATE needs a CI name");
    QTest::newRow("wait and no-wait") << QStringList{send, QStringLiteral("--wait"), QStringLiteral("--no-wait"), QStringLiteral("QDX INFO")}
                                      << QStringLiteral("exclude each other");
    // A password on the command line is refused as an unknown option, so passwords can only come
    // from a file or standard input.
    QTest::newRow("password on argv") << QStringList{QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                                     QStringLiteral("U"), QStringLiteral("--password"), QStringLiteral("secret")}
                                      << QStringLiteral("Unknown option 'password'");
    QTest::newRow("session what") << QStringList{QStringLiteral("session"), QStringLiteral("open")}
                                  << QStringLiteral("say start or stop");
    QTest::newRow("cancel without context") << QStringList{QStringLiteral("cancel"), QStringLiteral("--all")}
                                            << QStringLiteral("--context CTX is needed");
    QTest::newRow("run missing file") << QStringList{QStringLiteral("run"), QStringLiteral("/nonexistent/requests.txt")}
                                      << QStringLiteral("cannot read");
    // Each row that passes a value of 0 or a non-number also names a file "x"; the check only
    // needs the option's message somewhere on standard error.
    QTest::newRow("run concurrency 0") << QStringList{QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("0"), QStringLiteral("x")}
                                       << QStringLiteral("--concurrency wants");
    QTest::newRow("run duration abc") << QStringList{QStringLiteral("run"), QStringLiteral("--duration"), QStringLiteral("abc"), QStringLiteral("x")}
                                      << QStringLiteral("--duration wants");
}

// Every bad input must exit with 2, give the expected message on standard error and print nothing
// on standard output.
void TestQdx::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Result result = qdx(arguments);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
}

void TestQdx::runFileWithBadLine()
{
    const QString path = writeFile(QStringLiteral("bad.txt"), "# requests\n\nZEB VERSION !delay=0\n  \nZEB PRIVATE\nQDX INFO\n");
    const Result result = qdx({QStringLiteral("run"), path});
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(path + QStringLiteral(":5: ZEB PRIVATE needs a CI name")), qPrintable(result.err));
    QVERIFY(result.out.isEmpty()); // nothing was sent, nothing is summarised

    // A file with only comments and empty lines is bad input (exit 2), not an empty run.
    const QString empty = writeFile(QStringLiteral("empty.txt"), "# only a comment\n\n");
    const Result none = qdx({QStringLiteral("run"), empty});
    QCOMPARE(none.code, 2);
    QVERIFY(none.err.contains(QLatin1String("no request lines")));
}

void TestQdx::runBalances_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

// Worked numbers: three request lines repeated 7 times give 21 sends, and the balance line must
// add up exactly with nothing timed out, cancelled or failed.
void TestQdx::runBalances()
{
    QFETCH(QString, mode);
    const QString path = writeFile(QStringLiteral("good.txt"),
                                   "# three requests\nZEB VERSION !delay=0\nQDX INFO !delay=0\nZEB PRIVATE HOV CPU * !delay=0\n");
    const Result text = qdx({QStringLiteral("run"), mode, QStringLiteral("--repeat"), QStringLiteral("7"),
                             QStringLiteral("--concurrency"), QStringLiteral("4"), path});
    QCOMPARE(text.code, 0);
    QVERIFY2(text.out.contains(QStringLiteral(
                 "  balance     ok: sent 21 = replied 21 + timed out 0 + cancelled 0 + failed 0\n")),
             qPrintable(text.out));
    // The latency line gives min, p50, p90, p99 and max in milliseconds, in that order.
    QVERIFY(text.out.contains(QRegularExpression(QStringLiteral("latency ms  min [0-9.]+  p50 [0-9.]+  p90 [0-9.]+  "
                                                                "p99 [0-9.]+  max [0-9.]+"))));

    // -n and -c are the short forms of --repeat and --concurrency: 3 lines × 5 = 15 sent and
    // replied.
    const Result object = qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("-n"),
                               QStringLiteral("5"), QStringLiteral("-c"), QStringLiteral("2"), path});
    QCOMPARE(object.code, 0);
    const QJsonObject summary = json(object);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 15);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 15);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    const QJsonObject latency = summary.value(QLatin1String("latency")).toObject();
    // Percentiles must keep their order; only the two ends of the chain are checked.
    QVERIFY(latency.value(QLatin1String("minMs")).toDouble() <= latency.value(QLatin1String("p50Ms")).toDouble());
    QVERIFY(latency.value(QLatin1String("p99Ms")).toDouble() <= latency.value(QLatin1String("maxMs")).toDouble());
    QVERIFY(summary.value(QLatin1String("throughput")).toDouble() > 0);
}

void TestQdx::runErrorsAndMaxErrors()
{
    const QString path = writeFile(QStringLiteral("errors.txt"), "QDX INFO !delay=0\nZEB PRIVATE NOPE X !delay=0\n");
    // Worked numbers: 2 lines × 3 repeats = 6 replies, 3 of them errors. Any error reply gives
    // exit 1 unless --max-errors allows it, and firstError names the file line and the status.
    const Result strict = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("3"), path});
    QCOMPARE(strict.code, 1);
    const QJsonObject summary = json(strict);
    QCOMPARE(summary.value(QLatin1String("errorReplies")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 6);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    QVERIFY(summary.value(QLatin1String("firstError")).toString().startsWith(QLatin1String("line 2: status 4/1")));

    // A limit of 3 with exactly 3 errors gives exit 0, so the limit includes its own value.
    const Result allowed = qdx({QStringLiteral("run"), QStringLiteral("--max-errors"), QStringLiteral("3"),
                                QStringLiteral("-n"), QStringLiteral("3"), path});
    QCOMPARE(allowed.code, 0);
    QVERIFY(allowed.out.contains(QLatin1String("errors      3 (allowed 3)")));
}

void TestQdx::runTimeoutsAreCancelled()
{
    const QString path = writeFile(QStringLiteral("silent.txt"), "ZEB VERSION !noreply\nQDX INFO !delay=0\n");
    // Worked numbers: 2 lines × 2 repeats = 4 sends, and -c 4 puts them all in flight together.
    // The two unanswered ones time out after one second while the other two are answered; late 0
    // means no reply came after its request was counted as timed out.
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--timeout"),
                               QStringLiteral("1"), QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-c"),
                               QStringLiteral("4"), path});
    // A run with timeouts exits with 1, not the 4 a single timed-out send gets.
    QCOMPARE(result.code, 1);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("timedOut")).toInt(), 2);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 2);
    QCOMPARE(summary.value(QLatin1String("late")).toInt(), 0);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
}

void TestQdx::runStopOnError()
{
    // The error comes first; the slow ones still in flight are cancelled, never answered.
    const QString path = writeFile(QStringLiteral("stop.txt"), "ZEB PRIVATE NOPE X !delay=50\nZEB VERSION !delay=3000\n"
                                                               "ZEB VERSION !delay=3000\nZEB VERSION !delay=3000\n");
    // The 50 repeats could make 200 sends, but -c 4 starts only the first four lines. The quick
    // error stops the run, and the three slow requests are cancelled: 4 sent, 1 replied, 3
    // cancelled.
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--stop-on-error"),
                               QStringLiteral("-n"), QStringLiteral("50"), QStringLiteral("-c"), QStringLiteral("4"), path});
    QCOMPARE(result.code, 1);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("stoppedOnError")).toBool(), true);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("cancelled")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    // The slow lines carry !delay=3000, so ending in under 2.5 seconds shows the run did not wait
    // for them.
    QVERIFY(summary.value(QLatin1String("elapsedS")).toDouble() < 2.5);
}

void TestQdx::runStopOnErrorWaited()
{
    // Waiting workers cannot be cancelled: those already waiting finish, no further request starts.
    const QString path = writeFile(QStringLiteral("stopwait.txt"), "ZEB PRIVATE NOPE X !delay=300\nZEB VERSION !delay=1500\n"
                                                                   "ZEB VERSION !delay=1500\n");
    // -c 3 starts three waiting workers, one per file line. The error after 300 ms stops new
    // requests, but the two 1500 ms requests already waiting still finish, so all three sent are
    // replied.
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--wait"), QStringLiteral("--json"),
                               QStringLiteral("--stop-on-error"), QStringLiteral("-n"), QStringLiteral("50"),
                               QStringLiteral("-c"), QStringLiteral("3"), path});
    QCOMPARE(result.code, 1);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("stoppedOnError")).toBool(), true);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("errorReplies")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
}

void TestQdx::runDuration()
{
    const QString path = writeFile(QStringLiteral("short.txt"), "QDX INFO !delay=1\n");
    // --duration takes a unit suffix; here the run lasts 300 ms.
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--duration"),
                               QStringLiteral("300ms"), QStringLiteral("-c"), QStringLiteral("2"), path});
    QCOMPARE(result.code, 0);
    const QJsonObject summary = json(result);
    // More than 10 sends in 300 ms with two workers shows the run kept sending for its whole
    // length; replied equal to sent means nothing was left in flight at the end.
    QVERIFY(summary.value(QLatin1String("sent")).toInt() > 10);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), summary.value(QLatin1String("sent")).toInt());
    // Under five seconds shows the duration, not the default repeat count, ended the run.
    QVERIFY(summary.value(QLatin1String("elapsedS")).toDouble() < 5);
}

void TestQdx::runRate_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

void TestQdx::runRate()
{
    // Twelve requests at 40 a second: the last one starts 11/40 s after the first.
    QFETCH(QString, mode);
    const QString path = writeFile(QStringLiteral("rate.txt"), "QDX INFO !delay=0\n");
    const Result result = qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("--rate"),
                               QStringLiteral("40"), QStringLiteral("-n"), QStringLiteral("12"), QStringLiteral("-c"),
                               QStringLiteral("4"), path});
    QCOMPARE(result.code, 0);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 12);
    // 11/40 s is 0.275 s; the check allows down to 0.27 to cover timer granularity.
    QVERIFY2(summary.value(QLatin1String("elapsedS")).toDouble() >= 0.27, qPrintable(result.out));
    // A rate of 0 is bad input, exit 2.
    QCOMPARE(qdx({QStringLiteral("run"), QStringLiteral("--rate"), QStringLiteral("0"), path}).code, 2);
}

void TestQdx::sessionPassword()
{
    // The trailing newline in the file is not part of the password, since the start succeeds with
    // the same file contents that stdin gets below.
    const QString passwordFile = writeFile(QStringLiteral("password"), "s3cret\n");
    const Result fromFile = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                 QStringLiteral("OPER"), QStringLiteral("--password-file"), passwordFile});
    QCOMPARE(fromFile.code, 0);
    QVERIFY2(fromFile.out.startsWith(QLatin1String("Session started for OPER")), qPrintable(fromFile.out + fromFile.err));

    // Without --password-file the password is read from standard input.
    const Result fromStdin = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--json"),
                                  QStringLiteral("-u"), QStringLiteral("OPER")},
                                 "s3cret\n");
    QCOMPARE(fromStdin.code, 0);
    QCOMPARE(json(fromStdin).value(QLatin1String("status")).toInt(-1), 0);

    // An empty password is the gateway's to refuse: status 5/2.
    const Result empty = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--json"),
                              QStringLiteral("-u"), QStringLiteral("OPER"), QStringLiteral("--password-file"), QStringLiteral("-")},
                             "\n");
    QCOMPARE(empty.code, 1);
    QCOMPARE(json(empty).value(QLatin1String("status")).toInt(), 5);
    QCOMPARE(json(empty).value(QLatin1String("substatus")).toInt(), 2);

    // Empty standard input gives no password at all, which qdx rejects itself with exit 2 before
    // any gateway is asked.
    const Result noInput = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("-u"), QStringLiteral("OPER")});
    QCOMPARE(noInput.code, 2);
    QVERIFY(noInput.err.contains(QLatin1String("no password")));

    // Each qdx process has its own embedded gateway, so there is no session to stop.
    const Result stop = qdx({QStringLiteral("session"), QStringLiteral("stop")});
    // The refusal goes to standard error and gives exit 1, like other error replies.
    QCOMPARE(stop.code, 1);
    QVERIFY(stop.err.contains(QLatin1String("refused with status 5/4")));
}

void TestQdx::statusAndCancel()
{
    const Result status = qdx({QStringLiteral("status"), QStringLiteral("--json")});
    QCOMPARE(status.code, 0);
    // Defaults of true and an exact "Off" make a missing field fail the check on a fresh gateway.
    QCOMPARE(json(status).value(QLatin1String("inSession")).toBool(true), false);
    QCOMPARE(json(status).value(QLatin1String("recordReplay")).toString(), QStringLiteral("Off"));
    const Result text = qdx({QStringLiteral("status")});
    // The text form aligns its values in a column after the labels.
    QVERIFY(text.out.contains(QLatin1String("In session     no\n")));

    const Result cancel = qdx({QStringLiteral("cancel"), QStringLiteral("--context"), QStringLiteral("Kelvo.1"),
                               QStringLiteral("--all")});
    QCOMPARE(cancel.code, 0);
    // Cancelling everything for a context with nothing pending succeeds and reports zero.
    QCOMPARE(cancel.out, QStringLiteral("Cancelled 0 request(s)\n"));
}

void TestQdx::overTheNetworkGateway()
{
    // Nothing special for a network name: the gateway factory routes it to qdxd.
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QdxdProcess qdxd;
    // --no-session-store is added to the fixture's own qdxd arguments.
    QVERIFY2(qdxd.start(server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")},
                        &error),
             qPrintable(error));
    // The network gateway name for QDX comes from the fixture and is passed to qdx with --gateway
    // like any other name.
    const QString name = server.qdxName(QStringLiteral("QDX"));

    const Result waited = qdx({QStringLiteral("send"), QStringLiteral("--gateway"), name, QStringLiteral("ZEB VERSION")});
    QCOMPARE(waited.code, 0);
    // The waited block and the reply text must both come back through qdxd.
    QVERIFY2(waited.out.contains(QLatin1String(" ZEBSendWait Complete \n")) && waited.out.contains(QLatin1String("ZEB 4.1.7")),
             qPrintable(waited.out + waited.err));

    const Result noWait = qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("--json"),
                               QStringLiteral("--gateway"), name, QStringLiteral("ZEB PRIVATE HOV CPU *")});
    QCOMPARE(noWait.code, 0);
    QCOMPARE(json(noWait).value(QLatin1String("fields")).toObject().value(QLatin1String("CI")).toString(), QStringLiteral("HOV"));

    // The timeout exit code 4 holds over the network as well.
    const Result silent = qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("-t"), QStringLiteral("1"),
                               QStringLiteral("--gateway"), name, QStringLiteral("ZEB VERSION !noreply")});
    QCOMPARE(silent.code, 4);

    const QString path = writeFile(QStringLiteral("network.txt"), "QDX INFO !delay=0\nZEB LISTDEV TYPE 51 !delay=0\n");
    // Worked numbers: 2 lines × 25 repeats = 50 replies, with eight in flight at a time.
    const Result run = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--gateway"), name,
                            QStringLiteral("-n"), QStringLiteral("25"), QStringLiteral("-c"), QStringLiteral("8"), path});
    QCOMPARE(run.code, 0);
    QCOMPARE(json(run).value(QLatin1String("replied")).toInt(), 50);
    QCOMPARE(json(run).value(QLatin1String("balanced")).toBool(), true);
    // qdxd is stopped and given up to 40 seconds to exit before the test ends.
    qdxd.terminate();
    QVERIFY(qdxd.waitForExit(40000));
}

// Each qdx run is a new client: the session token kept between runs makes start, send, status and
// stop one workflow, also where the gateway serves only clients in session.
void TestQdx::sessionWorkflowOverTheNetwork()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QdxdProcess qdxd;
    // --require-session makes qdxd serve only clients in session.
    QVERIFY2(qdxd.start(server.qdxdArguments() + QStringList{QStringLiteral("--require-session")}, &error),
             qPrintable(error));
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // Sessions are kept under XDG_RUNTIME_DIR, which points at a temporary folder for this test.
    // Each qdx process inherits it, so no session file reaches the user's real runtime folder.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // The guard puts the variable back, or removes it if it was empty, on every way out of this
    // function, including a failed check.
    const auto restore = qScopeGuard([&savedRuntime] {
        if (savedRuntime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
    });
    const QString name = server.qdxName(QStringLiteral("QDX"));
    const QStringList gateway{QStringLiteral("--gateway"), name};

    Result send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    QCOMPARE(send.code, 1); // 5/7: no session yet
    // The password goes in on standard input.
    const Result start = qdx(QStringList{QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                         QStringLiteral("wanda")} + gateway,
                             "pw-wanda\n");
    QVERIFY2(start.code == 0, qPrintable(start.out + start.err));
    // Starting a session leaves exactly one file in qdx/sessions.
    const QDir sessions(runtime.filePath(QStringLiteral("qdx/sessions")));
    const QStringList files = sessions.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    // The session file must grant no read or write rights to group or others.
    QCOMPARE(QFileInfo(sessions.filePath(files.first())).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());

    // The same send that was refused before now succeeds because the session token from the file
    // is used.
    send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    QVERIFY2(send.code == 0, qPrintable(send.out + send.err));
    const Result status = qdx(QStringList{QStringLiteral("status"), QStringLiteral("--json")} + gateway);
    QCOMPARE(status.code, 0);
    QVERIFY2(status.out.contains(QLatin1String("wanda")), qPrintable(status.out));
    const Result stop = qdx(QStringList{QStringLiteral("session"), QStringLiteral("stop")} + gateway);
    QVERIFY2(stop.code == 0, qPrintable(stop.out + stop.err));
    // Stopping removes the session file, and the send after it is refused again with exit 1.
    QVERIFY(sessions.entryList(QDir::Files).isEmpty());
    send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    QCOMPARE(send.code, 1);
    qdxd.terminate();
    QVERIFY(qdxd.waitForExit(40000));
}

// A reply's escape sequences never reach a terminal as they are (a rogue responder could retitle
// or clear it); --raw keeps them. The terminal is a pseudo-terminal made by script(1).
void TestQdx::controlCharactersEscapedOnATerminal()
{
    // script(1) is needed to give qdx a terminal.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    // Runs qdx send under script -qec so its standard output is a pseudo-terminal; -e passes on
    // qdx's exit code and the typescript goes to /dev/null. The request line is built by printf
    // and holds an ESC ] 0; … BEL title sequence and an ESC [2J sequence.
    const auto onTerminal = [&script](const QString &options) {
        QProcess process;
        process.start(script, {QStringLiteral("-qec"),
                               QStringLiteral("%1 send %2 \"$(printf 'ZEB ECHO \\033]0;pwned\\007 \\033[2J end')\"")
                                   .arg(QStringLiteral(QDX_BINARY), options),
                               QStringLiteral("/dev/null")});
        // Only the output is checked; the exit code and any timeout are not.
        process.waitForFinished(30000);
        return process.readAllStandardOutput();
    };
    const QByteArray escaped = onTerminal(QString());
    // On a terminal the BEL and ESC bytes appear as the text \x07 and \x1b.
    QVERIFY2(escaped.contains("pwned\\x07 \\x1b[2J end"), escaped.constData());
    // No raw ESC or BEL byte may reach the terminal, including the ESC that opens the title
    // sequence before pwned.
    QVERIFY(!escaped.contains('\x1b'));
    QVERIFY(!escaped.contains('\x07'));
    const QByteArray raw = onTerminal(QStringLiteral("--raw"));
    // With --raw the same bytes pass through unchanged.
    QVERIFY2(raw.contains("pwned\x07 \x1b[2J end"), raw.constData());
}

// Uses a Qt core application with no GUI, since every test here runs qdx or helper programs as
// separate processes.
QTEST_GUILESS_MAIN(TestQdx)

#include "test_qdx.moc"
