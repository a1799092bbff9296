// The built qdx program, run as a process on the embedded gateway: request files run with counts,
// errors, time-outs, a duration and a rate, and the run summary.
#include "tests/support/qdx_process_test.h"

#include <QRegularExpression>
#include <QTest>

// Each slot writes a small request file with writeFile, runs the built program through qdx() and
// checks its exit code and its text or --json summary; exit code 0 marks a clean run, 1 a run with
// errors beyond what is allowed, and 2 a file or option the program rejects.
class TestQdxRun final : public QdxProcessTest
{
    Q_OBJECT
public:
    // QDX_BINARY is a path string supplied at build time, so the tests run the program just built.
    TestQdxRun()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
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
    void runExpectEcho_data();
    void runExpectEcho();
};

void TestQdxRun::runFileWithBadLine()
{
    const QString path =
        writeFile(QStringLiteral("bad.txt"), "# requests\n\nZEB VERSION !delay=0\n  \nZEB PRIVATE\nQDX INFO\n");
    const Result result = qdx({QStringLiteral("run"), path});
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(path + QStringLiteral(":5: ZEB PRIVATE needs a CI name")), qPrintable(result.err));
    QVERIFY(result.out.isEmpty()); // nothing was sent, nothing is summarised

    // A file of only comments and blank lines is refused with the same code 2, not run as zero
    // requests.
    const QString empty = writeFile(QStringLiteral("empty.txt"), "# only a comment\n\n");
    const Result none = qdx({QStringLiteral("run"), empty});
    QCOMPARE(none.code, 2);
    QVERIFY(none.err.contains(QLatin1String("no request lines")));
}

// Runs the slot below once per row, with --no-wait and with --wait, so both sending modes must
// keep the same balance.
void TestQdxRun::runBalances_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

void TestQdxRun::runBalances()
{
    QFETCH(QString, mode);
    const QString path =
        writeFile(QStringLiteral("good.txt"),
                  "# three requests\nZEB VERSION !delay=0\nQDX INFO !delay=0\nZEB PRIVATE HOV CPU * !delay=0\n");
    // Three lines repeated 7 times gives 21 requests; the balance line must add every sent request
    // to exactly one outcome.
    const Result text = qdx({QStringLiteral("run"), mode, QStringLiteral("--repeat"), QStringLiteral("7"),
                             QStringLiteral("--concurrency"), QStringLiteral("4"), path});
    QCOMPARE(text.code, 0);
    QVERIFY2(text.out.contains(
                 QStringLiteral("  balance     ok: sent 21 = replied 21 + timed out 0 + cancelled 0 + failed 0\n")),
             qPrintable(text.out));
    // The text summary prints response and service time as separate rows, each with the same
    // percentile set; the regular expression fixes the order and spacing but not the values.
    for (const char *time : {"response ms ", "service ms  "})
        QVERIFY2(text.out.contains(QRegularExpression(QLatin1String(time)
                                                      + QStringLiteral("min [0-9.]+  p50 [0-9.]+  p90 [0-9.]+  "
                                                                       "p99 [0-9.]+  p99.9 [0-9.]+  max [0-9.]+"))),
                 qPrintable(text.out));

    // The short forms -n and -c are checked here: 3 lines times 5 gives 15 sent and replied.
    const Result object = qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("-n"),
                               QStringLiteral("5"), QStringLiteral("-c"), QStringLiteral("2"), path});
    QCOMPARE(object.code, 0);
    const QJsonObject summary = json(object);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 15);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 15);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    const QJsonObject latency = summary.value(QLatin1String("latency")).toObject();
    // Latencies vary from run to run, so only their ordering and a positive throughput are
    // checked.
    QVERIFY(latency.value(QLatin1String("minMs")).toDouble() <= latency.value(QLatin1String("p50Ms")).toDouble());
    QVERIFY(latency.value(QLatin1String("p99Ms")).toDouble() <= latency.value(QLatin1String("maxMs")).toDouble());
    QVERIFY(summary.value(QLatin1String("throughput")).toDouble() > 0);
}

void TestQdxRun::runErrorsAndMaxErrors()
{
    const QString path = writeFile(QStringLiteral("errors.txt"), "QDX INFO !delay=0\nZEB PRIVATE NOPE X !delay=0\n");
    const Result strict =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("3"), path});
    QCOMPARE(strict.code, 1);
    const QJsonObject summary = json(strict);
    QCOMPARE(summary.value(QLatin1String("errorReplies")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 6);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    QVERIFY(summary.value(QLatin1String("firstError")).toString().startsWith(QLatin1String("line 2: status 4/1")));

    // Allowing exactly as many errors as occur turns the exit code to 0, and the text summary
    // reports the allowance.
    const Result allowed = qdx({QStringLiteral("run"), QStringLiteral("--max-errors"), QStringLiteral("3"),
                                QStringLiteral("-n"), QStringLiteral("3"), path});
    QCOMPARE(allowed.code, 0);
    QVERIFY(allowed.out.contains(QLatin1String("errors      3 (allowed 3)")));
}

void TestQdxRun::runTimeoutsAreCancelled()
{
    // The !noreply line is never answered, so with -n 2 its two sends end as timed out while the
    // two INFO sends reply: 4 sent = 2 replied + 2 timed out, and none of the timed-out ones is
    // answered late.
    const QString path = writeFile(QStringLiteral("silent.txt"), "ZEB VERSION !noreply\nQDX INFO !delay=0\n");
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--timeout"), QStringLiteral("1"),
             QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-c"), QStringLiteral("4"), path});
    QCOMPARE(result.code, 1);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("timedOut")).toInt(), 2);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 2);
    QCOMPARE(summary.value(QLatin1String("late")).toInt(), 0);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
}

void TestQdxRun::runStopOnError()
{
    // The error comes first; the slow ones still in flight are cancelled, never answered.
    const QString path = writeFile(QStringLiteral("stop.txt"), "ZEB PRIVATE NOPE X !delay=50\nZEB VERSION !delay=3000\n"
                                                               "ZEB VERSION !delay=3000\nZEB VERSION !delay=3000\n");
    // With -c 4 the first four sends are the four lines; the error after 50 ms stops the run, so
    // of the 200 possible requests only those 4 are sent, and elapsed time under 2.5 s shows the
    // 3000 ms requests were not waited for.
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--stop-on-error"), QStringLiteral("-n"),
             QStringLiteral("50"), QStringLiteral("-c"), QStringLiteral("4"), path});
    QCOMPARE(result.code, 1);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("stoppedOnError")).toBool(), true);
    QCOMPARE(summary.value(QLatin1String("sent")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("cancelled")).toInt(), 3);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);
    QVERIFY(summary.value(QLatin1String("elapsedS")).toDouble() < 2.5);
}

void TestQdxRun::runStopOnErrorWaited()
{
    // Waiting workers cannot be cancelled: those already waiting finish, no further request starts.
    const QString path =
        writeFile(QStringLiteral("stopwait.txt"), "ZEB PRIVATE NOPE X !delay=300\nZEB VERSION !delay=1500\n"
                                                  "ZEB VERSION !delay=1500\n");
    // With -c 3 all three lines are already waiting when the error reply arrives after 300 ms, so
    // all 3 reply, one of them as the error, and nothing further is sent.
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

void TestQdxRun::runDuration()
{
    // A 1 ms request on two workers for 300 ms sends well over 10; replied equal to sent shows the
    // run collects every request in flight before it reports, and the 5 s bound shows the duration
    // ends it.
    const QString path = writeFile(QStringLiteral("short.txt"), "QDX INFO !delay=1\n");
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--duration"),
                               QStringLiteral("300ms"), QStringLiteral("-c"), QStringLiteral("2"), path});
    QCOMPARE(result.code, 0);
    const QJsonObject summary = json(result);
    QVERIFY(summary.value(QLatin1String("sent")).toInt() > 10);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), summary.value(QLatin1String("sent")).toInt());
    QVERIFY(summary.value(QLatin1String("elapsedS")).toDouble() < 5);
}

void TestQdxRun::runRate_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

void TestQdxRun::runRate()
{
    // Twelve requests at 40 a second: the last one starts 11/40 s after the first.
    QFETCH(QString, mode);
    const QString path = writeFile(QStringLiteral("rate.txt"), "QDX INFO !delay=0\n");
    // The 0.27 s floor leaves a little slack under 11/40 = 0.275 s for timer rounding.
    const Result result =
        qdx({QStringLiteral("run"), mode, QStringLiteral("--json"), QStringLiteral("--rate"), QStringLiteral("40"),
             QStringLiteral("-n"), QStringLiteral("12"), QStringLiteral("-c"), QStringLiteral("4"), path});
    QCOMPARE(result.code, 0);
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 12);
    QVERIFY2(summary.value(QLatin1String("elapsedS")).toDouble() >= 0.27, qPrintable(result.out));
    // A rate of 0 is rejected as a bad option with code 2 rather than run without a limit.
    QCOMPARE(qdx({QStringLiteral("run"), QStringLiteral("--rate"), QStringLiteral("0"), path}).code, 2);
}

void TestQdxRun::runExpectEcho_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("no-wait") << QStringLiteral("--no-wait");
    QTest::newRow("waited") << QStringLiteral("--wait");
}

void TestQdxRun::runExpectEcho()
{
    // ECHO gives the request text back; VERSION's reply does not hold "tag-2", so it is mismatched; an
    // error reply is an error of its own, never also a mismatch.
    QFETCH(QString, mode);
    // Four repeats of three lines give 12 replies: the 4 VERSION replies are mismatched, the 4
    // replies to the !status line are error replies, and errors sums both to 8.
    const QString path = writeFile(QStringLiteral("echo.txt"), "ZEB ECHO tag-1 !delay=0\nZEB VERSION tag-2 !delay=0\n"
                                                               "ZEB ECHO tag-3 !status=4,2\n");
    const QStringList common{QStringLiteral("run"),    mode,
                             QStringLiteral("--json"), QStringLiteral("-n"),
                             QStringLiteral("4"),      QStringLiteral("-c"),
                             QStringLiteral("3"),      path};
    // With 8 errors and no allowance the run exits 1.
    const Result checked = qdx(common + QStringList{QStringLiteral("--expect-echo")});
    QCOMPARE(checked.code, 1);
    const QJsonObject summary = json(checked);
    QCOMPARE(summary.value(QLatin1String("replied")).toInt(), 12);
    QCOMPARE(summary.value(QLatin1String("mismatched")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("errorReplies")).toInt(), 4);
    QCOMPARE(summary.value(QLatin1String("errors")).toInt(), 8);
    QCOMPARE(summary.value(QLatin1String("balanced")).toBool(), true);

    // Without the option nothing is compared.
    const Result unchecked = qdx(common + QStringList{QStringLiteral("--max-errors"), QStringLiteral("4")});
    // Only the 4 error replies remain as errors, and --max-errors 4 allows them, so the run exits
    // 0.
    QCOMPARE(unchecked.code, 0);
    // toInt(-1) returns -1 when the key is absent, so comparing with 0 also proves the field is
    // present when the check is off.
    QCOMPARE(json(unchecked).value(QLatin1String("mismatched")).toInt(-1), 0);

    // Without -c this run still counts 4 mismatches; --max-errors 8 covers all 8 errors, so it
    // exits 0 and the text summary explains the mismatched count.
    const Result text =
        qdx({QStringLiteral("run"), mode, QStringLiteral("--expect-echo"), QStringLiteral("--max-errors"),
             QStringLiteral("8"), QStringLiteral("-n"), QStringLiteral("4"), path});
    QCOMPARE(text.code, 0);
    QVERIFY2(text.out.contains(QLatin1String("  mismatched  4 (replies without their request's text)\n")),
             qPrintable(text.out));
}

// The tests start only processes and need no GUI, so a core application suffices to run every slot
// and data row.
QTEST_GUILESS_MAIN(TestQdxRun)
#include "test_qdx_run.moc"
