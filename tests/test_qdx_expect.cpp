// The built qdx program judging replies on the embedded gateway: qdx send's --expect-* options and
// their exit codes, placeholders from --var and --env, and qdx run over a request file with expect
// lines and a --data table, in either load model, with the verdicts in the report and samples file.
#include "tests/support/qdx_process_test.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QTest>

// Each slot starts the built qdx binary through the base class's qdx(), which hands back a Result
// with the exit code, stdout and stderr. Files come from writeFile(), and runRefused shows they
// land directly under m_dir. The exit codes under test are 0 for met or absent expectations, 1 for
// an unexpected error status, 2 for refused input, 4 for a time-out, 6 for a broken threshold and
// 7 for a failed expectation.
class TestQdxExpect final : public QdxProcessTest
{
    Q_OBJECT
public:
    // QDX_BINARY must be defined at compile time as the path of the program under test, because
    // QStringLiteral needs a string literal.
    TestQdxExpect()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    // Each *_data slot fills the table that Qt Test runs its namesake slot over, once per row.
    void sendVerdict_data();
    void sendVerdict();
    void sendJson();
    void sendRefused_data();
    void sendRefused();
    void sendEnvFile();
    void runVerdict_data();
    void runVerdict();
    void runStopOnFailure_data();
    void runStopOnFailure();
    void runDataPasses();
    void runOpenModelJudged_data();
    void runOpenModelJudged();
    void runRefused_data();
    void runRefused();
};

void TestQdxExpect::sendVerdict_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    // The verdict is checked as a suffix because the reply text is printed before it.
    QTest::addColumn<QString>("verdict"); // what stdout ends with; empty: no verdict printed
    const QString ping = QStringLiteral("ZEB PING");
    const QString badType = QStringLiteral("ZEB LISTDEV TYPE 9999");
    // Two expectations are met, so the count is plural; the "field met" row checks the singular "1
    // expectation met".
    QTest::newRow("met") << QStringList{"--expect-status", "0", "--expect-text", "PONG", ping} << 0
                         << "PASSED: 2 expectations met\n";
    QTest::newRow("text missed")
        << QStringList{"--expect-text", "PANG", ping} << 7
        << "FAILED: ZEB PING\n  expect text contains \"PANG\": expected a text containing \"PANG\", got \"PONG\"\n";
    // Even with --no-wait the reply carries a Server field, and here it reads KASTRUM, so
    // demanding PAYROLL fails.
    QTest::newRow("field missed, no-wait") << QStringList{"--no-wait", "--expect-field", "Server=PAYROLL", ping} << 7
                                           << "FAILED: ZEB PING\n  expect field Server = \"PAYROLL\": expected Server "
                                              "= \"PAYROLL\", got Server = \"KASTRUM\"\n";
    QTest::newRow("field met, no-wait") << QStringList{"--no-wait", "--expect-field", "Server=KASTRUM", ping} << 0
                                        << "PASSED: 1 expectation met\n";
    // A bare pattern and a /…/mi form with flags are both accepted; the second matches "cpu busy%"
    // case-insensitively at any line start of the reply.
    QTest::newRow("match") << QStringList{"--expect-match", "^HOV CPU", "--expect-match", "/^cpu +busy%/mi",
                                          "ZEB PRIVATE HOV CPU *"}
                           << 0 << "PASSED: 2 expectations met\n";
    // An expect-status of STATUS/SUBSTATUS that matches the error the gateway returns for type
    // 9999 turns exit 1 into 0.
    QTest::newRow("expected error") << QStringList{"--expect-status", "4/6", badType} << 0
                                    << "PASSED: 1 expectation met\n";
    // The same command without an expectation exits 1 and prints no verdict.
    QTest::newRow("same error, not expected") << QStringList{badType} << 1 << "";
    // A different error status than the one expected gives 7; the verdict is left empty, so only
    // the FAILED check in sendVerdict applies.
    QTest::newRow("other error than expected")
        << QStringList{"--expect-status", "4/6", "ZEB PRIVATE NOPE CPU *"} << 7 << "";
    // Only a status expectation turns an error status into success; a text expectation leaves it 1.
    QTest::newRow("error text met, status not judged")
        << QStringList{"--expect-text", "out of range", badType} << 1 << "PASSED: 1 expectation met\n";
    // The placeholder inside the --expect text is filled from --var before the reply is judged.
    QTest::newRow("placeholder in expectation")
        << QStringList{"--var", "answer=PONG", "--expect", "text equals \"{{answer}}\"", ping} << 0
        << "PASSED: 1 expectation met\n";
    // A one-second time-out on a request the gateway never answers keeps exit 4 even though a text
    // expectation is present.
    QTest::newRow("time-out stays 4") << QStringList{"-t", "1", "--expect-text", "x", "ZEB VERSION !noreply"} << 4
                                      << "";
    // Expecting exactly the status the time-out yields makes the same request a pass.
    QTest::newRow("time-out expected") << QStringList{"-t",        "1",
                                                      "--no-wait", "--expect-status",
                                                      "3/19",      "ZEB VERSION !noreply"}
                                       << 0 << "PASSED: 1 expectation met\n";
    // A 200 ms delay misses a 50 ms limit, so the run exits 7.
    QTest::newRow("within missed") << QStringList{"--expect-within", "50ms", "ZEB PING !delay=200"} << 7 << "";
    QTest::newRow("no expectations, no verdict") << QStringList{ping} << 0 << "";
}

// Runs "qdx send" with the row's arguments and checks the exit code, then the verdict suffix, then
// the two rules below that hold for every row.
void TestQdxExpect::sendVerdict()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, verdict);
    const Result result = qdx(QStringList{QStringLiteral("send")} + arguments);
    QCOMPARE(result.code, code);
    // An empty verdict column only skips the suffix check; the two rules below still apply.
    if (!verdict.isEmpty())
        QVERIFY2(result.out.endsWith(verdict), qPrintable(result.out));
    // A failed expectation always shows its verdict, and without expectations there is none.
    if (code == 7)
        QVERIFY2(result.out.contains(QLatin1String("\nFAILED: ")), qPrintable(result.out));
    // Joining with spaces lets one substring test catch every --expect-* option, including values
    // and ordering.
    if (!arguments.join(u' ').contains(QLatin1String("--expect")))
        QVERIFY(!result.out.contains(QLatin1String("PASSED")) && !result.out.contains(QLatin1String("FAILED")));
}

// With --json, one status expectation passes and one text expectation fails, so the object shows 2
// checked, one failure and exit 7.
void TestQdxExpect::sendJson()
{
    const Result result =
        qdx({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("--expect-status"), QStringLiteral("0"),
             QStringLiteral("--expect-text"), QStringLiteral("PANG"), QStringLiteral("ZEB PING")});
    QCOMPARE(result.code, 7);
    const QJsonObject verdict = json(result).value(QLatin1String("expectations")).toObject();
    QCOMPARE(verdict.value(QLatin1String("checked")).toInt(), 2);
    // The default of true makes a missing "passed" member fail this comparison instead of reading
    // as false.
    QCOMPARE(verdict.value(QLatin1String("passed")).toBool(true), false);
    const QJsonArray failures = verdict.value(QLatin1String("failures")).toArray();
    QCOMPARE(failures.size(), 1);
    const QJsonObject failure = failures.first().toObject();
    QCOMPARE(failure.value(QLatin1String("expectation")).toString(), QStringLiteral("expect text contains \"PANG\""));
    QCOMPARE(failure.value(QLatin1String("expected")).toString(), QStringLiteral("a text containing \"PANG\""));
    // The got value keeps its quotes, just like the text verdict in sendVerdict_data.
    QCOMPARE(failure.value(QLatin1String("got")).toString(), QStringLiteral("\"PONG\""));
    // Without expectations the object has no such member.
    QVERIFY(!json(qdx({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("ZEB PING")}))
                 .contains(QLatin1String("expectations")));
}

void TestQdxExpect::sendRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Matched as a prefix of stderr, so trailing detail may follow.
    QTest::addColumn<QString>("message");
    // The range -32768 to 32767 is that of a signed 16-bit number.
    QTest::newRow("status") << QStringList{"--expect-status", "abc", "ZEB PING"}
                            << "qdx send: --expect-status abc: expect status wants a whole number from -32768 to "
                               "32767, or STATUS/SUBSTATUS, not \"abc\"";
    QTest::newRow("regular expression") << QStringList{
        "--expect-match", "/a(/",
        "ZEB PING"} << "qdx send: --expect-match /a(/: bad regular expression: missing closing parenthesis";
    QTest::newRow("within") << QStringList{"--expect-within", "soon", "ZEB PING"}
                            << "qdx send: --expect-within soon: expect within wants a time above 0 and up to 1 h such "
                               "as 200ms, 2s or 1.5s, not \"soon\"";
    QTest::newRow("field") << QStringList{"--expect-field", "Colour=red", "ZEB PING"}
                           << "qdx send: --expect-field Colour=red: unknown reply field \"Colour\"";
    QTest::newRow("any") << QStringList{"--expect", "colour red", "ZEB PING"}
                         << "qdx send: --expect colour red: unknown expectation \"colour\"";
    QTest::newRow("var without =") << QStringList{
        "--var", "who",
        "ZEB PING"} << "qdx send: --var wants NAME=VALUE with a name of letters, digits, _, - and ., not \"who\"";
    QTest::newRow("var built-in") << QStringList{"--var", "seq=1", "ZEB PING"}
                                  << "qdx send: --var seq: seq is a built-in and cannot be set";
    // LINE names the request given on the command line; column 10 is where "{{" begins, after the
    // nine characters of "ZEB ECHO ".
    QTest::newRow("never set")
        << QStringList{"ZEB ECHO {{who}}"}
        << "qdx send: LINE:1:10: {{who}} is never set (give --var who=VALUE, an --env file or a --data column)";
    // Substituted as-is, this value would break the request into a second line that reads as an
    // expect line, so it is refused.
    QTest::newRow("line break in a value")
        << QStringList{"--var", "v=a\nexpect status 0", "ZEB ECHO {{v}}"}
        << "qdx send: LINE:1:10: the value of {{v}} holds a line break; write \"allow controls\"";
    // A value starting with "!" would be taken as a gateway directive such as !noreply, so it is
    // refused.
    QTest::newRow("directive in a value")
        << QStringList{"--var", "v=!noreply", "ZEB ECHO {{v}}"}
        << "qdx send: LINE:1:10: the value of {{v}} would read as a gateway directive";
    QTest::newRow("env missing") << QStringList{"--env", "/nonexistent/ci.env", "ZEB PING"}
                                 << "qdx send: /nonexistent/ci.env: cannot read";
}

// Every refusal exits 2 with the message on stderr and nothing on stdout.
void TestQdxExpect::sendRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Result result = qdx(QStringList{QStringLiteral("send")} + arguments);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.startsWith(message), qPrintable(result.err));
    QVERIFY(result.out.isEmpty());
}

void TestQdxExpect::sendEnvFile()
{
    // The env file has a comment line, spaces around "=" and a quoted value with a double space,
    // which the ECHO reply must show intact.
    const QString env = writeFile(QStringLiteral("ci.env"), "# for CI\nword = ECHO\ntext=\"two  words\"\n");
    const Result result = qdx({QStringLiteral("send"), QStringLiteral("--env"), env, QStringLiteral("--var"),
                               QStringLiteral("word=ECHO"), QStringLiteral("--expect"),
                               QStringLiteral("text equals \"{{text}}\""), QStringLiteral("ZEB {{word}} {{text}}")});
    QCOMPARE(result.code, 0);
    // The echoed reply ends in the unquoted value with both spaces, and the expectation built from
    // the same placeholder passes.
    QVERIFY2(result.out.endsWith(QLatin1String("two  words\nPASSED: 1 expectation met\n")), qPrintable(result.out));
    // A value with a line break goes out only where the line allows it.
    const Result allowed = qdx({QStringLiteral("send"), QStringLiteral("--var"), QStringLiteral("v=a\nb"),
                                QStringLiteral("--allow-controls"), QStringLiteral("--expect-text"),
                                QStringLiteral("a\nb"), QStringLiteral("ZEB ECHO {{v}}")});
    QCOMPARE(allowed.code, 0);
    QVERIFY2(allowed.out.endsWith(QLatin1String("PASSED: 1 expectation met\n")), qPrintable(allowed.out));
}

void TestQdxExpect::runVerdict_data()
{
    QTest::addColumn<QString>("mode");
    // Reused by runStopOnFailure and runOpenModelJudged, so each runs once in each wait mode.
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

void TestQdxExpect::runVerdict()
{
    QFETCH(QString, mode);
    // Three requests; {{seq}} is a built-in, and the match shows it expands to digits.
    const QString good = writeFile(QStringLiteral("good.txt"), "ZEB PING\n  expect text equals \"PONG\"\n"
                                                               "ZEB LISTDEV TYPE 9999\n  expect status 4/6\n"
                                                               "ZEB ECHO n{{seq}}\n  expect text matches /^n\\d+$/\n");
    // -n 4 over three lines gives 12 replies; -c 3 lets three run in parallel.
    const Result passed = qdx({QStringLiteral("run"), mode, QStringLiteral("-n"), QStringLiteral("4"),
                               QStringLiteral("-c"), QStringLiteral("3"), good});
    // The expected error status is no error of the run: exit 0 with --max-errors 0.
    QCOMPARE(passed.code, 0);
    // Each of the 4 passes has one LISTDEV error, and all 4 are counted as expected.
    QVERIFY2(passed.out.contains(QLatin1String("  replied     12 (4 with an error status, 4 of them expected)\n")),
             qPrintable(passed.out));
    QVERIFY2(passed.out.contains(QLatin1String("  expectations 12 replies checked, 0 failed\n")),
             qPrintable(passed.out));

    const QString bad = writeFile(QStringLiteral("bad.txt"), "QDX INFO\nZEB PING\n  expect text equals \"PANG\"\n");
    const Result failed = qdx({QStringLiteral("run"), mode, QStringLiteral("-n"), QStringLiteral("15"), bad});
    QCOMPARE(failed.code, 7);
    QVERIFY2(failed.out.contains(
                 QLatin1String("  expectations 15 replies checked, 15 failed\n    FAILED ") + bad
                 + QLatin1String(":2: ZEB PING\n      expect text equals \"PANG\": expected \"PANG\", got \"PONG\"\n")),
             qPrintable(failed.out));
    // Of the 15 failures, 10 are listed and the other 5 are folded into this line.
    QVERIFY2(failed.out.contains(QStringLiteral("    … and 5 more\n")), qPrintable(failed.out));
    const Result object =
        qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("2"), bad});
    QCOMPARE(object.code, 7);
    const QJsonObject expectations = json(object).value(QLatin1String("expectations")).toObject();
    QCOMPARE(expectations.value(QLatin1String("checked")).toInt(), 2);
    QCOMPARE(expectations.value(QLatin1String("failed")).toInt(), 2);
    QCOMPARE(expectations.value(QLatin1String("failures")).toArray().size(), 2);
    // In JSON each failure is one string that starts with the path, line number and request.
    QVERIFY(expectations.value(QLatin1String("failures"))
                .toArray()
                .first()
                .toString()
                .startsWith(bad + QStringLiteral(":2: ZEB PING\n")));
}

void TestQdxExpect::runStopOnFailure_data()
{
    runVerdict_data();
}

void TestQdxExpect::runStopOnFailure()
{
    QFETCH(QString, mode);
    // The third line fails; with a slow reply in flight beside it, the run stops and cancels that.
    const QString path = writeFile(QStringLiteral("stop.txt"),
                                   "ZEB PING\nZEB PING !delay=3000\nZEB ECHO x\n  expect text equals \"y\"\n");
    // With -c 2 the slow PING is still in flight when ECHO fails; -n 200 over three lines would be
    // 600 requests.
    const Result result =
        qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("--stop-on-failure"),
             QStringLiteral("-n"), QStringLiteral("200"), QStringLiteral("-c"), QStringLiteral("2"), path});
    QCOMPARE(result.code, 7);
    const QJsonObject summary = json(result);
    QVERIFY2(summary.value(QLatin1String("stoppedOnFailure")).toBool(), qPrintable(result.out));
    // balanced must hold after the stop, as the in-flight request is cancelled.
    QVERIFY(summary.value(QLatin1String("balanced")).toBool());
    // Sending fewer than the 600 planned requests shows the run ended early.
    QVERIFY(summary.value(QLatin1String("sent")).toInt() < 600);
    QVERIFY(summary.value(QLatin1String("expectations")).toObject().value(QLatin1String("failed")).toInt() >= 1);
}

void TestQdxExpect::runDataPasses()
{
    // The CSV uses CRLF endings, a quoted field with a comma and doubled quotes; two data rows
    // follow the header.
    const QString data =
        writeFile(QStringLiteral("people.csv"), "name,greeting\r\nalice,hello\r\n\"bob, jr\",\"say \"\"hi\"\"\"\r\n");
    const QString path = writeFile(QStringLiteral("greet.txt"), "ZEB ECHO {{greeting}} {{name}}\n"
                                                                "  expect text equals \"{{greeting}} {{name}}\"\n"
                                                                "QDX INFO\n");
    // One pass over the file per row.
    const Result rows = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--data"), data, path});
    QCOMPARE(rows.code, 0);
    QCOMPARE(json(rows).value(QLatin1String("sent")).toInt(), 4);
    QCOMPARE(json(rows).value(QLatin1String("expectations")).toObject().value(QLatin1String("checked")).toInt(), 2);
    // --repeat walks the rows again.
    const Result repeated = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--data"), data,
                                 QStringLiteral("-n"), QStringLiteral("5"), path});
    QCOMPARE(repeated.code, 0);
    QCOMPARE(json(repeated).value(QLatin1String("sent")).toInt(), 10);
    QCOMPARE(json(repeated).value(QLatin1String("expectations")).toObject().value(QLatin1String("checked")).toInt(), 5);
}

void TestQdxExpect::runOpenModelJudged_data()
{
    runVerdict_data();
}

void TestQdxExpect::runOpenModelJudged()
{
    // Scheduled requests are judged like closed-model ones: the verdicts reach the summary, the
    // line's tally and every samples row; a broken threshold outranks a failed expectation (6 before 7).
    QFETCH(QString, mode);
    const QString path =
        writeFile(QStringLiteral("open.txt"), "ZEB PING\n  expect text equals \"PANG\"\n"
                                              "ZEB ECHO ok\n  expect text contains \"ok\"\nQDX INFO\n");
    // A path only; qdx writes this file.
    const QString samples = m_dir.filePath(QStringLiteral("open.csv"));
    // An arrival rate selects the open model; the same arguments are reused for the threshold run
    // below.
    const QStringList common{QStringLiteral("run"),    mode,
                             QStringLiteral("--json"), QStringLiteral("--arrival-rate"),
                             QStringLiteral("200/s"),  QStringLiteral("--max-in-flight"),
                             QStringLiteral("4"),      QStringLiteral("-n"),
                             QStringLiteral("4")};
    const Result result = qdx(common + QStringList{QStringLiteral("--samples"), samples, path});
    QCOMPARE(result.code, 7);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("model")).toString(), QStringLiteral("open"));
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 12);
    // A failed expectation is not counted as an error.
    QCOMPARE(summary.value(QLatin1String("errors")).toInt(), 0);
    QCOMPARE(summary.value(QLatin1String("failedExpectations")).toInt(), 4);
    const QJsonObject expectations = summary.value(QLatin1String("expectations")).toObject();
    QCOMPARE(expectations.value(QLatin1String("checked")).toInt(), 8);
    QCOMPARE(expectations.value(QLatin1String("failed")).toInt(), 4);
    const QJsonArray lines = summary.value(QLatin1String("lines")).toArray();
    // The lines array has one entry per request line, so QDX INFO is the third entry.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].toObject().value(QLatin1String("failedExpectations")).toInt(), 4);
    QVERIFY2(lines[0].toObject().value(QLatin1String("firstFailure")).toString().contains(QLatin1String("\"PANG\"")),
             qPrintable(result.out));
    QCOMPARE(lines[1].toObject().value(QLatin1String("failedExpectations")).toInt(), 0);

    // One row a request; the line's verdict in the expectation column, empty for a line without any.
    QFile file(samples);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // CRLF row endings are assumed; 13 rows are one header plus one row per reply.
    QStringList rows = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 13);
    rows.removeFirst();                   // the header
    QHash<QString, QStringList> verdicts; // line number -> expectation column of its rows
    for (const QString &row : std::as_const(rows)) {
        // Within each row, field 2 holds the request's line number and field 8 its expectation
        // verdict.
        const QStringList fields = row.split(QLatin1Char(','));
        QVERIFY2(fields.size() >= 10, qPrintable(row));
        verdicts[fields[2]].append(fields[8]);
        if (fields[8] == QLatin1String("failed"))
            QVERIFY2(row.contains(QLatin1String("expect text equals \"\"PANG\"\"")), qPrintable(row));
    }
    // Keys are file line numbers, so "1", "3" and "5" are PING, ECHO and QDX INFO, each with four
    // rows.
    QCOMPARE(verdicts.value(QStringLiteral("1")), QStringList(4, QStringLiteral("failed")));
    QCOMPARE(verdicts.value(QStringLiteral("3")), QStringList(4, QStringLiteral("passed")));
    QCOMPARE(verdicts.value(QStringLiteral("5")), QStringList(4, QString()));

    // Four failed expectations break a limit of 0, so exit 6 replaces 7 and stderr names the
    // threshold.
    const Result broken =
        qdx(common + QStringList{QStringLiteral("--threshold"), QStringLiteral("failed-expectations=0"), path});
    QCOMPARE(broken.code, 6);
    QVERIFY2(broken.err.contains(QLatin1String("qdx run: threshold broken: failed-expectations=0")),
             qPrintable(broken.err));
}

void TestQdxExpect::runRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("data"); // empty: no --data
    // The path is m_dir's, joined by "/", as runRefused builds it.
    QTest::addColumn<QString>("message"); // after "qdx run: " and the path of the file it names
    QTest::newRow("bad expectation")
        << QByteArray("QDX INFO\nZEB PING\n  expect text matches /[/\n") << QByteArray()
        << "req.txt:3:25: bad regular expression: missing terminating ] for character class";
    // Column 3 is where "expect" starts after its two-space indent.
    QTest::newRow("expectation first") << QByteArray("  expect status 0\nZEB PING\n") << QByteArray()
                                       << "req.txt:1:3: \"expect\" needs a request line above it";
    // A misspelt placeholder gets the same never-set message even with a --data table present.
    QTest::newRow("unknown column")
        << QByteArray("ZEB ECHO {{nmae}}\n") << QByteArray("name\nalice\n")
        << "req.txt:1:10: {{nmae}} is never set (give --var nmae=VALUE, an --env file or a --data column)";
    // Row 2 is bob's row, whose quoted value spans a line break; the message continues with the
    // data file's path.
    QTest::newRow("row with a line break")
        << QByteArray("ZEB ECHO {{name}}\n") << QByteArray("name\nalice\n\"bo\nb\"\n")
        << "req.txt:1:10: the value of {{name}} in row 2 of ";
    QTest::newRow("bad csv") << QByteArray("ZEB ECHO {{name}}\n") << QByteArray("name\n\"alice\n")
                             << "data.csv:2: the quoted field opened here is not closed";
    // A data column may not carry a built-in's name, just as --var seq is refused.
    QTest::newRow("built-in column") << QByteArray("ZEB ECHO {{seq}}\n") << QByteArray("seq\n1\n")
                                     << "data.csv: column \"seq\" is a built-in's name and cannot be set";
}

void TestQdxExpect::runRefused()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    // req.txt is written again for each row, overwriting the previous row's file.
    QStringList arguments{QStringLiteral("run"), writeFile(QStringLiteral("req.txt"), file)};
    // An empty data column means no --data option at all.
    if (!data.isEmpty())
        arguments << QStringLiteral("--data") << writeFile(QStringLiteral("data.csv"), data);
    const Result result = qdx(arguments);
    QCOMPARE(result.code, 2);
    // The message must follow "qdx run: " and the full path of the file it names.
    QVERIFY2(result.err.startsWith(QStringLiteral("qdx run: ") + m_dir.path() + QLatin1Char('/') + message),
             qPrintable(result.err));
    QVERIFY(result.out.isEmpty());
}

// Runs without a GUI application; the moc include is needed because Q_OBJECT is declared in this
// .cpp.
QTEST_GUILESS_MAIN(TestQdxExpect)
#include "test_qdx_expect.moc"
