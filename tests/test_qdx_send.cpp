// The built qdx program, run as a process on the embedded gateway: help, one request sent with its
// exit code, reply block and JSON, bad input, and what reaches a terminal.
#include "suite_version.h"
#include "tests/support/qdx_process_test.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {
// Matches an "HH:MM:SS " time stamp at the start of a line.
const QRegularExpression TimeHead(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
} // namespace

// Runs the qdx program through QdxProcessTest. Each check looks at the exit code, stdout, stderr
// or the JSON that json() parses from a Result.
class TestQdxSend final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestQdxSend()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    // Slots ending in _data supply the rows for the slot of the same name without the suffix.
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
    void controlCharactersEscapedOnATerminal();
};

void TestQdxSend::help()
{
    // The general help must name each command with its argument form, plus the "Exit codes:"
    // section.
    const Result general = qdx({QStringLiteral("--help")});
    QCOMPARE(general.code, 0);
    for (const char *command :
         {"send LINE", "run FILE", "status", "session start|stop", "cancel ID|--all", "Exit codes:"})
        QVERIFY2(general.out.contains(QLatin1String(command)), command);

    // Each command's own help starts "Usage: qdx <command> " and lists --gateway.
    for (const char *command : {"send", "run", "status", "session", "cancel"}) {
        const Result help = qdx({QLatin1String(command), QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        QVERIFY2(help.out.startsWith(QStringLiteral("Usage: qdx ") + QLatin1String(command) + QLatin1Char(' ')),
                 qPrintable(help.out.left(80)));
        QVERIFY(help.out.contains(QLatin1String("--gateway")));
    }

    const Result version = qdx({QStringLiteral("--version")});
    QCOMPARE(version.code, 0);
    // The version line is exactly "qdx ", the suite version and one newline.
    QCOMPARE(version.out, QStringLiteral("qdx ") + QLatin1String(SuiteVersion::text) + QLatin1Char('\n'));
    // --version after a command prints the same text as on its own.
    QCOMPARE(qdx({QStringLiteral("run"), QStringLiteral("--version")}).out, version.out);
}

void TestQdxSend::sendReplyBlock_data()
{
    // options are appended after the request line, and expected is the head of stdout line by
    // line, with the time stamp already removed.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("expected");
    // A waited send opens with the ...Wait operation and includes a Key line.
    QTest::newRow("waited PRIVATE") << QStringList{}
                                    << QStringList{QStringLiteral("ZEBSendPrivateWait Complete "),
                                                   QStringLiteral(" ReplyStatus= 0"),
                                                   QStringLiteral(" ReplySubStatus = 0"),
                                                   QStringLiteral(" CI = HOV"),
                                                   QStringLiteral(" CacheIndex = 1"),
                                                   QStringLiteral(" Tag = Tag"),
                                                   QStringLiteral(" Term = @@TERM"),
                                                   QStringLiteral(" Vondrel = VONDREL"),
                                                   QStringLiteral(" Server = KASTRUM"),
                                                   QStringLiteral(" Key = KEY0.1"),
                                                   QStringLiteral(" Reply = "),
                                                   QStringLiteral("HOV CPU *")};
    // A no-wait reply opens with ZEBReplyPrivate and has no Key line; the rest of the block
    // matches.
    QTest::newRow("no-wait PRIVATE") << QStringList{QStringLiteral("--no-wait")}
                                     << QStringList{QStringLiteral("ZEBReplyPrivate Complete "),
                                                    QStringLiteral(" ReplyStatus= 0"),
                                                    QStringLiteral(" ReplySubStatus = 0"),
                                                    QStringLiteral(" CI = HOV"),
                                                    QStringLiteral(" CacheIndex = 1"),
                                                    QStringLiteral(" Tag = Tag"),
                                                    QStringLiteral(" Term = @@TERM"),
                                                    QStringLiteral(" Vondrel = VONDREL"),
                                                    QStringLiteral(" Server = KASTRUM"),
                                                    QStringLiteral(" Reply = "),
                                                    QStringLiteral("HOV CPU *")};
}

void TestQdxSend::sendReplyBlock()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, expected);
    const Result result = qdx(QStringList{QStringLiteral("send"), QStringLiteral("ZEB PRIVATE HOV CPU *")} + options);
    QCOMPARE(result.code, 0);
    QVERIFY(result.err.isEmpty());
    QStringList lines = result.out.split(QLatin1Char('\n'));
    // Only the first line carries the time stamp, and removing it lets the whole block be compared
    // exactly.
    QVERIFY(TimeHead.match(lines.first()).hasMatch());
    lines.first().remove(TimeHead);
    // The block, line for line, then the reply text's own lines.
    QVERIFY2(lines.size() > expected.size(), qPrintable(result.out));
    QCOMPARE(lines.mid(0, expected.size()), expected);
    // Line ends are plain '\n', with no CR.
    QVERIFY(!result.out.contains(QLatin1Char('\r')));
}

void TestQdxSend::sendJson_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdxSend::sendJson()
{
    QFETCH(QString, mode);
    // --vondrel is passed to check that a named vondrel still gives a normal reply.
    const Result result = qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), QStringLiteral("--vondrel"),
                               QStringLiteral("LUMORA"), QStringLiteral("ZEB LISTDEV TYPE 51")});
    QCOMPARE(result.code, 0);
    const QJsonObject object = json(result);
    QVERIFY2(!object.isEmpty(), qPrintable(result.out));
    // A default of -1 makes an absent field fail rather than read as 0.
    QCOMPARE(object.value(QLatin1String("status")).toInt(-1), 0);
    QCOMPARE(object.value(QLatin1String("substatus")).toInt(-1), 0);
    // request is what follows the kind and type words, here "TYPE 51" from "ZEB LISTDEV TYPE 51".
    QCOMPARE(object.value(QLatin1String("request")).toString(), QStringLiteral("TYPE 51"));
    // The operation name depends on the mode: waited sends end in "Wait".
    QCOMPARE(object.value(QLatin1String("operation")).toString(),
             mode == QLatin1String("--wait") ? QStringLiteral("ZEBSendListdevWait") : QStringLiteral("ZEBSendListdev"));
    const QJsonObject fields = object.value(QLatin1String("fields")).toObject();
    QCOMPARE(fields.value(QLatin1String("Tag")).toString(), QStringLiteral("Tag"));
    QCOMPARE(fields.value(QLatin1String("Term")).toString(), QStringLiteral("@@TERM"));
    QVERIFY(fields.contains(QLatin1String("CacheIndex")));
    QVERIFY(!object.value(QLatin1String("reply")).toString().isEmpty());
    QVERIFY(object.value(QLatin1String("latencyMs")).toDouble(-1) >= 0);
    // A default of true makes an absent timedOut fail.
    QCOMPARE(object.value(QLatin1String("timedOut")).toBool(true), false);
}

void TestQdxSend::sendErrorStatus_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdxSend::sendErrorStatus()
{
    QFETCH(QString, mode);
    const QString line = QStringLiteral("ZEB PRIVATE NOPE CPU *");
    const Result text = qdx({QStringLiteral("send"), mode, line});
    // A reply with a non-zero status gives exit code 1.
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

    // The "!status=-2,7" suffix sets the reply's status and substatus. Any non-zero status,
    // negative included, still gives exit code 1 and shows in the JSON.
    const Result directed =
        qdx({QStringLiteral("send"), mode, QStringLiteral("--json"), QStringLiteral("QDX INFO !status=-2,7")});
    QCOMPARE(directed.code, 1);
    QCOMPARE(json(directed).value(QLatin1String("status")).toInt(), -2);
    QCOMPARE(json(directed).value(QLatin1String("substatus")).toInt(), 7);
}

void TestQdxSend::sendTimeout_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("waited") << QStringLiteral("--wait");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
}

void TestQdxSend::sendTimeout()
{
    QFETCH(QString, mode);
    // "!noreply" makes the gateway stay silent, so the 1 s timeout ends the send with exit code 4.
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
    // A 1 s timeout, with 100 ms allowed for timer slack.
    QVERIFY(json(object).value(QLatin1String("latencyMs")).toDouble() >= 900);
}

void TestQdxSend::sendRefused()
{
    // A QDX name with a blank is refused by the library: return code, not a reply.
    const Result waited = qdx(
        {QStringLiteral("send"), QStringLiteral("--gateway"), QStringLiteral("no such"), QStringLiteral("QDX INFO")});
    // Exit code 3 marks a send the library refused, as opposed to an error status in a reply (code
    // 1).
    QCOMPARE(waited.code, 3);
    const Result noWait = qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("--gateway"),
                               QStringLiteral("no such"), QStringLiteral("QDX INFO")});
    QCOMPARE(noWait.code, 3);
    // The refusal block shows "Error Status", not the ReplyStatus lines of a reply.
    QVERIFY2(noWait.out.contains(QRegularExpression(QStringLiteral("Error Status = \\d+\n Error Text = \n"))),
             qPrintable(noWait.out));
}

void TestQdxSend::badInput_data()
{
    // Each row must end with exit code 2, the message on stderr and nothing on stdout.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString send = QStringLiteral("send");
    QTest::newRow("no command") << QStringList{} << QStringLiteral("Usage: qdx COMMAND");
    QTest::newRow("unknown command") << QStringList{QStringLiteral("fly")} << QStringLiteral("unknown command 'fly'");
    QTest::newRow("unknown option") << QStringList{send, QStringLiteral("--bogus"), QStringLiteral("QDX INFO")}
                                    << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("timeout abc") << QStringList{send, QStringLiteral("--timeout"), QStringLiteral("abc"),
                                                QStringLiteral("QDX INFO")}
                                 << QStringLiteral("--timeout wants whole seconds");
    // The "--timeout=-1" form checks a negative number attached with '='.
    QTest::newRow("timeout negative") << QStringList{send, QStringLiteral("--timeout=-1"), QStringLiteral("QDX INFO")}
                                      << QStringLiteral("--timeout wants whole seconds");
    QTest::newRow("no line") << QStringList{send} << QStringLiteral("no request line");
    QTest::newRow("blank line") << QStringList{send, QStringLiteral("   ")} << QStringLiteral("empty request line");
    // The request line must be one argument; two words given separately are refused.
    QTest::newRow("two lines") << QStringList{send, QStringLiteral("ZEB"), QStringLiteral("VERSION")}
                               << QStringLiteral("one request line only");
    QTest::newRow("unknown kind") << QStringList{send, QStringLiteral("FOO BAR BAZ")}
                                  << QStringLiteral("unknown request kind \"FOO\"");
    QTest::newRow("no type word") << QStringList{send, QStringLiteral("zeb")}
                                  << QStringLiteral("ZEB needs a request type word");
    QTest::newRow("PRIVATE without CI") << QStringList{send, QStringLiteral("ZEB PRIVATE")}
                                        << QStringLiteral("ZEB PRIVATE needs a CI name");
    QTest::newRow("wait and no-wait") << QStringList{send, QStringLiteral("--wait"), QStringLiteral("--no-wait"),
                                                     QStringLiteral("QDX INFO")}
                                      << QStringLiteral("exclude each other");
    // The password cannot be given on the command line, so --password is an unknown option.
    QTest::newRow("password on argv") << QStringList{QStringLiteral("session"),    QStringLiteral("start"),
                                                     QStringLiteral("--user"),     QStringLiteral("U"),
                                                     QStringLiteral("--password"), QStringLiteral("secret")}
                                      << QStringLiteral("Unknown option 'password'");
    QTest::newRow("session what") << QStringList{QStringLiteral("session"), QStringLiteral("open")}
                                  << QStringLiteral("say start or stop");
    QTest::newRow("cancel without context")
        << QStringList{QStringLiteral("cancel"), QStringLiteral("--all")} << QStringLiteral("--context CTX is needed");
    QTest::newRow("run missing file") << QStringList{QStringLiteral("run"), QStringLiteral("/nonexistent/requests.txt")}
                                      << QStringLiteral("cannot read");
    QTest::newRow("run concurrency 0") << QStringList{QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("0"),
                                                      QStringLiteral("x")}
                                       << QStringLiteral("--concurrency wants");
    QTest::newRow("run duration abc") << QStringList{QStringLiteral("run"), QStringLiteral("--duration"),
                                                     QStringLiteral("abc"), QStringLiteral("x")}
                                      << QStringLiteral("--duration wants");
}

// Arguments are passed as they are, with no request file, so every refusal comes from the command
// line alone.
void TestQdxSend::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Result result = qdx(arguments);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
}

// A reply's escape sequences never reach a terminal as they are (a rogue responder could retitle
// or clear it); --raw keeps them. The terminal is a pseudo-terminal made by script(1).
void TestQdxSend::controlCharactersEscapedOnATerminal()
{
    // An empty path means script(1) was not found on PATH, and the test is skipped rather than
    // failed.
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    // Runs qdx inside script(1): -q quiet, -e keeps the child's exit code, -c gives the command,
    // and the typescript goes to /dev/null. What the pseudo-terminal showed comes back on script's
    // stdout.
    const auto onTerminal = [&script](const QString &options) {
        QProcess process;
        // The shell's printf turns \033 and \007 into real ESC and BEL bytes, so the request line
        // carries them. options goes between "send" and the line.
        process.start(script, {QStringLiteral("-qec"),
                               QStringLiteral("%1 send %2 \"$(printf 'ZEB ECHO \\033]0;pwned\\007 \\033[2J end')\"")
                                   .arg(QStringLiteral(QDX_BINARY), options),
                               QStringLiteral("/dev/null")});
        // The result is not checked. Output from a run that did not finish simply fails the checks
        // that follow.
        process.waitForFinished(30000);
        return process.readAllStandardOutput();
    };
    const QByteArray escaped = onTerminal(QString());
    // On a terminal, BEL and ESC are shown as the text \x07 and \x1b.
    QVERIFY2(escaped.contains("pwned\\x07 \\x1b[2J end"), escaped.constData());
    QVERIFY(!escaped.contains('\x1b'));
    QVERIFY(!escaped.contains('\x07'));
    const QByteArray raw = onTerminal(QStringLiteral("--raw"));
    // With --raw, the ESC and BEL bytes reach the terminal unchanged.
    QVERIFY2(raw.contains("pwned\x07 \x1b[2J end"), raw.constData());
}

// QTest's main with no GUI application. The .moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestQdxSend)
#include "test_qdx_send.moc"
