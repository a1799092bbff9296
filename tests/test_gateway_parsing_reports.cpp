// The embedded gateway's widget-free reports: error texts, latency figures and the statistics
// balance.
#include "gateway/core/gateway_status.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/request_directives.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/stats/latency_stats.h"

#include <QTest>

#include <cmath>

#include <numeric>

// Registers HostReply::Kind with Qt's meta-type system so that QTest::addColumn<Kind> and QFETCH
// can carry it as a data column.
Q_DECLARE_METATYPE(HostReply::Kind)

class TestGatewayParsingReports final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void errorTexts_data();
    void errorTexts();
    void errorTextDetail();
    void errorTextsNameTheFault_data();
    void errorTextsNameTheFault();
    void latencyFigures();
    void latencyBuckets();
    void balance();
};

// Each row gives a status, a substatus and a fragment the produced text must contain. Codes that
// have no wording of their own (77, -12, 1234/-5, 3/1) check the fallback texts, which echo the
// numbers back.
void TestGatewayParsingReports::errorTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("contains");
    using namespace GatewayStatus;
    // A zero status with a zero substatus must read as a normal completion.
    QTest::newRow("0") << 0 << 0 << "completed normally";
    QTest::newRow("3/19") << int(TimedOut) << int(TimedOutWaiting) << "Timed out";
    QTest::newRow("4/1") << int(HostRefused) << int(UnknownCi) << "HOV, JOR, MIRT and SKAV";
    QTest::newRow("4/2") << int(HostRefused) << int(UnknownRequest) << "QDX knows BIND, INFO, STATUS and VERSION";
    QTest::newRow("4/3") << int(HostRefused) << int(UnknownSubject) << "KASTRUM, LUMORA, VEK and VONDREL";
    QTest::newRow("4/4") << int(HostRefused) << int(UnknownCommand) << "send HELP";
    QTest::newRow("4/5") << int(HostRefused) << int(BadDirective) << "!delay=MS";
    QTest::newRow("4/6") << int(HostRefused) << int(BadArgument) << "out of range or not one that request takes";
    QTest::newRow("4/8") << int(HostRefused) << int(TooManyHeld) << "holds as many delayed replies as it may";
    // A host-refused substatus with no text of its own must still name its number, here "substatus
    // 77".
    QTest::newRow("4/other") << int(HostRefused) << 77 << "substatus 77";
    QTest::newRow("5/1") << int(SessionFailed) << int(UserIdMissing) << "needs a user ID";
    QTest::newRow("5/2") << int(SessionFailed) << int(PasswordMissing) << "needs a password";
    QTest::newRow("5/3") << int(SessionFailed) << int(SessionFieldInvalid) << "control characters";
    QTest::newRow("5/4") << int(SessionFailed) << int(NoSessionOpen) << "No session is open";
    QTest::newRow("5/8") << int(SessionFailed) << int(SessionStoreUnavailable) << "cannot reach its session store";
    QTest::newRow("5/9") << int(SessionFailed) << int(SessionNotKept) << "could not keep the session";
    QTest::newRow("5/10") << int(SessionFailed) << int(LogonNotSealed) << "sealed to another public key";
    QTest::newRow("5/11") << int(SessionFailed) << int(LogonBusy) << "busy checking other logons";
    QTest::newRow("7/1") << int(SendFailed) << int(NoGateway) << "No gateway answers at that address";
    QTest::newRow("7/2") << int(SendFailed) << int(InvalidName) << "may not hold blanks";
    QTest::newRow("7/3") << int(SendFailed) << int(RequestTooLong) << "at most 1048576 characters";
    QTest::newRow("7/4") << int(SendFailed) << int(RequestHasNul) << "NUL";
    QTest::newRow("7/5") << int(SendFailed) << int(TooManyOutstanding) << "at most 10000 requests or 64 MiB";
    // Send-failed with substatus 0 expects wording that contains "was sent", not the numeric
    // fallback.
    QTest::newRow("7/0") << int(SendFailed) << 0 << "was sent";
    QTest::newRow("7/other") << int(SendFailed) << -12 << "code -12";
    // An unknown status, or a known status (3) with a substatus it has no text for, falls back to
    // "Status N, substatus M".
    QTest::newRow("generic") << 1234 << -5 << "Status 1234, substatus -5";
    QTest::newRow("3/other") << int(TimedOut) << 1 << "Status 3, substatus 1";
}

void TestGatewayParsingReports::errorTexts()
{
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, contains);
    // The int columns are narrowed to qint16, the type errorText takes. Every value in the rows
    // fits that range, so -5, -12 and 1234 arrive unchanged.
    const QString text = GatewayStatus::errorText(qint16(status), qint16(subStatus));
    // QVERIFY2 prints the whole text on failure, so a mismatch shows what was actually produced.
    QVERIFY2(text.contains(contains), qPrintable(text));
}

void TestGatewayParsingReports::errorTextDetail()
{
    using namespace GatewayStatus;
    // The third argument is a detail that takes the place of the generic wording. The first 30
    // characters, "No gateway answers at gw:7001:", show that the address replaces "that address"
    // from row 7/1 and is followed by a colon.
    QCOMPARE(errorText(SendFailed, NoGateway, QStringLiteral("gw:7001")).left(30),
             QStringLiteral("No gateway answers at gw:7001:"));
    QVERIFY(errorText(HostRefused, UnknownCi, QStringLiteral("FOO")).contains(QStringLiteral("CI name \"FOO\"")));
    QVERIFY(errorText(SendFailed, InvalidName, QStringLiteral("a b"))
                .startsWith(QStringLiteral("The QDX name \"a b\" is")));
    // shown() cuts a string to the given length and appends "...". Fifty x's cut to 10 give ten
    // x's plus the ellipsis.
    QCOMPARE(shown(QString(50, u'x'), 10), QStringLiteral("xxxxxxxxxx..."));
    // With no length given, the tab and the NUL each become "?", so control characters never reach
    // the text as they are.
    QCOMPARE(shown(QStringLiteral("a\tb") + QChar(0)), QStringLiteral("a?b?"));
}

// Each row builds a query, has HostReply::answer refuse it, and checks that the refusal text names
// the faulty word and lists what the request accepts.
void TestGatewayParsingReports::errorTextsNameTheFault_data()
{
    using Kind = HostReply::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("ci");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("names");   // the fault, as the text must name it
    QTest::addColumn<QString>("accepts"); // what the request accepts
    QTest::newRow("LISTDEV TYPE out of range") << Kind::ZebListdev << ""
                                               << "TYPE 9999"
                                               << "\"9999\": the device type number is out of range"
                                               << "from 0 to 999";
    QTest::newRow("LISTDEV TYPE not a number") << Kind::ZebListdev << ""
                                               << "TYPE abc"
                                               << "\"abc\": the device type is not a number"
                                               << "from 0 to 999";
    // LISTDEV reached through the general ZEB kind must get the same range fault as the dedicated
    // LISTDEV kind, not an unknown-request text.
    QTest::newRow("LISTDEV TYPE through ZEB") << Kind::Zeb << ""
                                              << "LISTDEV TYPE 1000"
                                              << "out of range"
                                              << "from 0 to 999";
    QTest::newRow("SKAV CPU 7") << Kind::ZebPrivate << "SKAV"
                                << "CPU 7"
                                << "SKAV CPU \"7\": SKAV has no such CPU"
                                << "give 0 or 1";
    QTest::newRow("HOV CPU 9") << Kind::ZebPrivate << "HOV"
                               << "CPU 9"
                               << "HOV CPU \"9\": HOV has no such CPU"
                               << "give 0, 1, 2, 3 or * for all";
    // The shared CPU kind must report the same HOV CPU set as the private kind.
    QTest::newRow("HOV CPU 9 shared") << Kind::ZebShare << "HOV"
                                      << "CPU 9"
                                      << "HOV has no such CPU"
                                      << "0, 1, 2, 3";
    QTest::newRow("QDX BIND FOO") << Kind::Qdx << ""
                                  << "BIND FOO"
                                  << "QDX BIND \"FOO\""
                                  << "give VERSION, ZEB or SRV";
    QTest::newRow("QDX STATUS FOO") << Kind::Qdx << ""
                                    << "STATUS FOO"
                                    << "QDX STATUS \"FOO\""
                                    << "give SESSION, GATEWAY or *";
    // Still right where they were right.
    QTest::newRow("ZEB STATUS FOO") << Kind::ZebStatus << ""
                                    << "FOO"
                                    << "subject \"FOO\""
                                    << "KASTRUM, LUMORA, VEK and VONDREL";
    // Only an unknown top-level word is reported as an unknown request type, and that report lists
    // ZEB's words.
    QTest::newRow("unknown ZEB word") << Kind::Zeb << ""
                                      << "FROB"
                                      << "request type \"FROB\""
                                      << "ZEB knows ECHO";
}

void TestGatewayParsingReports::errorTextsNameTheFault()
{
    QFETCH(HostReply::Kind, kind);
    QFETCH(QString, ci);
    QFETCH(QString, request);
    QFETCH(QString, names);
    QFETCH(QString, accepts);
    // Only kind, ci and request are set; the other members of the query keep their default values.
    HostReply::Query query;
    query.kind = kind;
    query.ci = ci;
    query.request = request;
    const HostReply::Answer answer = HostReply::answer(query);
    // Every row must be refused by the host. If the request was accepted or failed some other way,
    // QCOMPARE ends the row before the text checks.
    QCOMPARE(answer.status, GatewayStatus::HostRefused);
    // The answer's detail is passed on, so the text can quote the offending word.
    const QString text = GatewayStatus::errorText(answer.status, answer.subStatus, answer.detail);
    QVERIFY2(text.contains(names), qPrintable(text));
    QVERIFY2(text.contains(accepts), qPrintable(text));
    // An argument fault in LISTDEV must not be misreported as an unknown request type starting
    // with "LISTDEV".
    QVERIFY2(!text.contains(QStringLiteral("request type \"LISTDEV")), qPrintable(text));
    // Only the ZEB STATUS row may list the subjects. Any other fault whose text names KASTRUM has
    // fallen into the unknown-subject wording.
    if (kind != HostReply::Kind::ZebStatus)
        QVERIFY2(!text.contains(QStringLiteral("KASTRUM")), qPrintable(text)); // not the ZEB STATUS subjects
    // The codes alone still give a text that fits them.
    const QString general = GatewayStatus::errorText(answer.status, answer.subStatus);
    // Without the detail, the codes must still reach a specific host-refused text rather than the
    // generic "Status 4, substatus N" fallback. So each substatus the answer returns has wording
    // of its own.
    QVERIFY2(!general.contains(QStringLiteral("Status 4, substatus")), qPrintable(general));
}

void TestGatewayParsingReports::latencyFigures()
{
    // Percentiles come from a histogram of three significant digits: within one part in a thousand.
    const auto near = [](qint64 got, qint64 expected) {
        // The tolerance is relative: for an expected 50,000,000 ns it allows 50,000 ns either way.
        return std::abs(double(got - expected)) <= double(expected) * 1e-3;
    };
    LatencyStats stats;
    // An empty LatencyStats reports a count of 0 and a median of 0 instead of failing.
    QCOMPARE(stats.summary().count, 0);
    QCOMPARE(stats.summary().medianNs, 0);
    // Adds 100 replies of 1, 2, ..., 100 ms, converted to nanoseconds.
    for (qint64 ms = 1; ms <= 100; ++ms)
        stats.add(ms * 1'000'000);
    LatencyStats::Summary summary = stats.summary();
    QCOMPARE(summary.count, 100);
    QCOMPARE(summary.minNs, 1'000'000);
    QCOMPARE(summary.maxNs, 100'000'000);
    QVERIFY2(near(summary.medianNs, 50'000'000), qPrintable(QString::number(summary.medianNs))); // the 50th of 100
    QVERIFY2(near(summary.p95Ns, 95'000'000), qPrintable(QString::number(summary.p95Ns)));
    QVERIFY2(near(summary.p99Ns, 99'000'000), qPrintable(QString::number(summary.p99Ns)));

    // percentile() is a static exact-rank helper on a plain list. A single value is every
    // percentile, the input need not be sorted ({3,1,2} at 0.5 gives 2), and an empty list gives
    // 0.
    QCOMPARE(LatencyStats::percentile({7}, 0.95), 7);
    QCOMPARE(LatencyStats::percentile({3, 1, 2}, 0.5), 2);
    QCOMPARE(LatencyStats::percentile({}, 0.5), 0);

    // Every reply counts, the first as much as the latest: 100 quick ones after the 100 slow ones
    // bring the median down to the quick, the 95th percentile stays among the slow.
    for (int i = 0; i < 100; ++i)
        stats.add(2'000);
    summary = stats.summary();
    QCOMPARE(summary.count, 200);
    // Of the 200 sorted values, the 100th is the last of the 2,000 ns replies, so the median is
    // exactly 2,000.
    QCOMPARE(summary.medianNs, 2'000);
    // The 95th percentile is the 190th of 200 values, which is the 90th slow reply, at 90 ms.
    QVERIFY2(near(summary.p95Ns, 90'000'000), qPrintable(QString::number(summary.p95Ns)));
    QCOMPARE(summary.minNs, 2'000);
    QCOMPARE(summary.maxNs, 100'000'000);
    stats.add(-5); // a clock that went back counts as 0
    QCOMPARE(stats.summary().minNs, 0);
}

void TestGatewayParsingReports::latencyBuckets()
{
    // bucketOf maps nanoseconds to a coarse display bucket. Below 100,000 ns is bucket 0, 100,000
    // ns starts bucket 1, 4,999,999 ns lands in bucket 5, and 3 s clamps to the last bucket.
    QCOMPARE(LatencyStats::bucketOf(0), 0);
    QCOMPARE(LatencyStats::bucketOf(99'999), 0);
    QCOMPARE(LatencyStats::bucketOf(100'000), 1);
    QCOMPARE(LatencyStats::bucketOf(4'999'999), 5);
    QCOMPARE(LatencyStats::bucketOf(3'000'000'000), LatencyStats::BucketCount - 1);
    QCOMPARE(LatencyStats::bucketLabel(0), QStringLiteral("<100 us"));
    QCOMPARE(LatencyStats::bucketLabel(3), QStringLiteral("<1 ms"));
    QCOMPARE(LatencyStats::bucketLabel(LatencyStats::BucketCount - 1), QStringLiteral(">=1 s"));
    // An index past the last bucket gives an empty label instead of failing.
    QCOMPARE(LatencyStats::bucketLabel(LatencyStats::BucketCount), QString());

    LatencyStats stats;
    stats.add(50'000);
    stats.add(60'000);
    stats.add(7'000'000);
    const auto histogram = stats.histogram();
    // 50 us and 60 us both fall below 100 us, in bucket 0; 7 ms lands in bucket 6.
    QCOMPARE(histogram[0], 2);
    QCOMPARE(histogram[6], 1);
    // The buckets add up to the number of samples added, so no sample is lost or counted twice.
    QCOMPARE(std::accumulate(histogram.begin(), histogram.end(), qint64(0)), 3);
    // duration() picks unit and precision from the size. 1,234,567 ns shows as milliseconds with
    // three decimals, rounded to 1.235; 2,500,000,000 ns shows as seconds with two decimals.
    QCOMPARE(LatencyStats::duration(1'234'567), QStringLiteral("1.235 ms"));
    QCOMPARE(LatencyStats::duration(2'500'000'000), QStringLiteral("2.50 s"));
}

void TestGatewayParsingReports::balance()
{
    // The balance rule is sent = replies + timeouts + cancels + failures + outstanding; here 12 =
    // 9 + 1 + 1 + 0 + 1.
    OperationCounts counts;
    counts.sent = 12;
    counts.replies = 9;
    counts.timeouts = 1;
    counts.cancels = 1;
    counts.outstanding = 1;
    QVERIFY(counts.balances());
    QCOMPARE(balanceText(counts), QStringLiteral("Balanced: sent 12 = replied 9 + timed out 1 + cancelled 1 + "
                                                 "failed 0 + outstanding 1"));
    // Raising sent to 14 leaves the right side at 12, so the text leads with the difference, 2.
    counts.sent = 14;
    QVERIFY(!counts.balances());
    QVERIFY(balanceText(counts).startsWith(QStringLiteral("Out of balance by 2: ")));
    OperationCounts total;
    // += adds field by field, so two copies give sent 28 and replies 18.
    total += counts;
    total += counts;
    QCOMPARE(total.sent, 28);
    QCOMPARE(total.replies, 18);
    QCOMPARE(operationName(GatewayOperation::ZEBSendListdevWait), QStringLiteral("ZEBSendListdevWait"));
    QCOMPARE(operationName(GatewayOperation::QDXSendWait), QStringLiteral("QDXSendWait"));
}

// Runs without a GUI application, since none of these checks create widgets.
QTEST_GUILESS_MAIN(TestGatewayParsingReports)
#include "test_gateway_parsing_reports.moc"
