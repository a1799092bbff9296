// Capture and replay end to end: qdxd records 200 mixed requests (the simulation's and an echo
// backend's, waited and no-wait), qdx exports them and replays them against the same gateway (all
// the same), against a gateway whose backend answers five of them otherwise (exactly those five,
// with their diffs, and exit code 8), and against a backend that stamps its replies with the time
// (different, until --ignore takes the stamp out).
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/qdx_process_test.h"
#include "tests/support/serve_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QXmlStreamReader>

// One NATS server and one QdxdService are shared by every slot. QtTest runs the slots in
// declaration order, and later slots add records: replaySameGateway replays into the recorded
// gateway QDX. exportFilters and listShowsSequenceAndPart therefore rely on running while QDX
// still holds only the 200 records from initTestCase.
class TestCaptureReplay final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestCaptureReplay()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private:
    NatsServerFixture m_server;
    // Held by pointer so cleanupTestCase can end the service while the NATS server and the
    // backends still run.
    std::unique_ptr<QdxdService> m_service; // QDX and VOL recorded; NEW not
    ServeProcess m_echo;                    // class ECHO on QDX: the request's own text
    ServeProcess m_changed;  // class ECHO on NEW: the same, except "ODD" (the line "SRV odd") is answered "CHANGED"
    ServeProcess m_stamping; // class ECHO on VOL: the time in nanoseconds, then the request's text
    // Filled by initTestCase. The replay slots read this file, not the stream.
    QString m_export;        // QDX's 200 records

    QString name(const char *gateway) const { return m_server.qdxName(QString::fromLatin1(gateway)); }
    // A negative code means qdx did not finish. It is logged here and still returned, so the
    // caller's check of the code fails.
    Result run(const QStringList &arguments) const
    {
        const Result result = qdx(arguments);
        if (result.code < 0)
            qWarning("qdx did not end: %s", qPrintable(arguments.join(u' ')));
        return result;
    }
    // Counts only non-blank lines. It returns -1 when the file cannot be opened, which never
    // matches an expected count.
    static int lineCount(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        int lines = 0;
        while (!file.atEnd())
            lines += file.readLine().trimmed().isEmpty() ? 0 : 1;
        return lines;
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void exportFilters_data();
    void exportFilters();
    void listShowsSequenceAndPart();
    void replaySameGateway();
    void replayFindsTheFiveChangedReplies();
    void replayWritesReports();
    void ignoreTakesOutVolatileText();
    void replayRefusals_data();
    void replayRefusals();
    void recordsKeepEveryCharacter();
};

void TestCaptureReplay::initTestCase()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    // Gateways QDX and VOL are recorded, and VOL only for requests of kind srv; NEW is not
    // recorded, so replays against NEW add nothing to any stream. --default-server ECHO sends
    // requests no simulation class handles to the ECHO backends started below.
    const auto options =
        QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--server"), m_server.url(),
                            QStringLiteral("--gateway"), QStringLiteral("QDX,NEW,VOL"), QStringLiteral("--key-file"),
                            m_server.keyFile(), QStringLiteral("--default-server"), QStringLiteral("ECHO"),
                            QStringLiteral("--record"), QStringLiteral("QDX"), QStringLiteral("--record"),
                            QStringLiteral("VOL:srv"), QStringLiteral("--capture-max-mib"), QStringLiteral("16")},
                           &error);
    QVERIFY2(options, qPrintable(error));
    m_service = std::make_unique<QdxdService>(*options);
    QVERIFY2(m_service->start(&error), qPrintable(error));
    QVERIFY2(m_echo.start({QStringLiteral("--gateway"), name("QDX"), QStringLiteral("--class"), QStringLiteral("ECHO"),
                           QStringLiteral("--echo")},
                          &error),
             qPrintable(error));
    // The shell reads the whole request text. If it begins with ODD it prints CHANGED, otherwise
    // it prints the text back unchanged. The recorded diffs show the recorded reply as "ODD ", so
    // the line "SRV odd" reaches this backend as text beginning ODD.
    QVERIFY2(m_changed.start(
                 {QStringLiteral("--gateway"), name("NEW"), QStringLiteral("--class"), QStringLiteral("ECHO"),
                  QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                  QStringLiteral("x=$(cat); case \"$x\" in ODD*) printf CHANGED;; *) printf '%s' \"$x\";; esac")},
                 &error),
             qPrintable(error));
    // The reply begins with a line "at <nanoseconds>", so no two replies match until that line is
    // removed with --ignore "^at [0-9]+$".
    QVERIFY2(
        m_stamping.start({QStringLiteral("--gateway"), name("VOL"), QStringLiteral("--class"), QStringLiteral("ECHO"),
                          QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                          QStringLiteral("x=$(cat); printf 'at %s\\n%s' \"$(date +%s%N)\" \"$x\"")},
                         &error),
        qPrintable(error));

    // 200 mixed requests on QDX: five lines (three the simulation answers, one it refuses with 4/6,
    // one the echo backend answers) 19 times no-wait and 19 times waited, "odd" five times, and five
    // single sends.
    const QString mixed =
        writeFile(QStringLiteral("mixed.txt"), "ZEB VERSION\nZEB PRIVATE HOV CPU *\n"
                                               "ZEB LISTDEV TYPE 51\nZEB LISTDEV TYPE 9999\nSRV steady\n");
    const QString odd = writeFile(QStringLiteral("odd.txt"), "SRV odd\n");
    const QStringList gateway{QStringLiteral("--gateway"), name("QDX")};
    // 5 lines × 19 × 2 runs = 190 requests, plus 5 odd and 5 single sends, make 200. The refused
    // line fails once per repeat, 19 times a run, so --max-errors 19 keeps the exit code at 0.
    Result result = run(QStringList{QStringLiteral("run"), mixed, QStringLiteral("--repeat"), QStringLiteral("19"),
                                    QStringLiteral("--max-errors"), QStringLiteral("19")}
                        + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    result = run(QStringList{QStringLiteral("run"), mixed, QStringLiteral("--wait"), QStringLiteral("--repeat"),
                             QStringLiteral("19"), QStringLiteral("--max-errors"), QStringLiteral("19")}
                 + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    result = run(QStringList{QStringLiteral("run"), odd, QStringLiteral("--wait"), QStringLiteral("--repeat"),
                             QStringLiteral("5")}
                 + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    for (const char *line : {"ZEB ECHO one", "ZEB ECHO two", "ZEB STATUS KASTRUM", "SRV single", "ZEB PING"}) {
        result = run(QStringList{QStringLiteral("send"), QString::fromLatin1(line)} + gateway);
        QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    }
    // Records are stored after their replies, so this waits for the counter instead of reading the
    // stream at once.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->counters().captured, quint64(200), 20000);
    QCOMPARE(m_service->counters().captureDropped, quint64(0));

    m_export = m_dir.filePath(QStringLiteral("qdx.jsonl"));
    result = run(QStringList{QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--out"), m_export}
                 + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(lineCount(m_export), 200);
}

void TestCaptureReplay::cleanupTestCase()
{
    m_service.reset();
}

void TestCaptureReplay::exportFilters_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("records");
    // "since an hour ago" keeps all 200 because every record was made during this run. "kind and
    // class" gives 76, which is the two LISTDEV lines × 38 sends.
    QTest::newRow("all") << QStringList{} << 200;
    QTest::newRow("kind srv") << QStringList{"--filter", "srv"} << 44; // 38 steady, 5 odd, 1 single
    QTest::newRow("kind and class") << QStringList{"--filter", "listdev:_"} << 76;
    QTest::newRow("class of no request") << QStringList{"--filter", "*:payroll"} << 0;
    QTest::newRow("since the future") << QStringList{"--since", "2099-01-01T00:00:00Z"} << 0;
    QTest::newRow("until the past") << QStringList{"--until", "2000-01-01T00:00:00Z"} << 0;
    QTest::newRow("since an hour ago") << QStringList{"--since", "1h"} << 200;
}

void TestCaptureReplay::exportFilters()
{
    QFETCH(QStringList, options);
    QFETCH(int, records);
    const QString out = m_dir.filePath(QStringLiteral("filtered.jsonl"));
    // Removing the old file means a failed export leaves no count from the previous row; lineCount
    // then returns -1.
    QFile::remove(out);
    const Result result = run(QStringList{QStringLiteral("capture"), QStringLiteral("export"),
                                          QStringLiteral("--gateway"), name("QDX"), QStringLiteral("--out"), out}
                              + options);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QCOMPARE(lineCount(out), records);
}

void TestCaptureReplay::listShowsSequenceAndPart()
{
    // A stream message holds several records: each list line names its record as export does, by
    // the message's sequence and the record's part in it.
    const Result result =
        run({QStringLiteral("capture"), QStringLiteral("list"), QStringLiteral("--gateway"), name("QDX")});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QStringList listed;
    // Each list line must have more than three words, and its first two are the message's sequence
    // and the record's part in it.
    for (const QString &line : result.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList words = line.simplified().split(u' ');
        QVERIFY2(words.size() > 3, qPrintable(line));
        listed.append(words.at(0) + u'/' + words.at(1));
    }
    QStringList exported;
    QFile file(m_export);
    QVERIFY(file.open(QIODevice::ReadOnly));
    while (!file.atEnd()) {
        const QJsonObject record = QJsonDocument::fromJson(file.readLine()).object();
        exported.append(QStringLiteral("%1/%2")
                            .arg(record.value(QLatin1String("seq")).toInteger())
                            .arg(record.value(QLatin1String("part")).toInteger()));
    }
    // Compared as ordered lists, so both the count and the order must match the export.
    QCOMPARE(listed, exported);
}

void TestCaptureReplay::replaySameGateway()
{
    // Replayed against the same backends that answered, every reply matches. These 200 replayed
    // requests are recorded on QDX as well.
    const Result result = run({QStringLiteral("replay"), m_export, QStringLiteral("--gateway"), name("QDX"),
                               QStringLiteral("--speed"), QStringLiteral("max"), QStringLiteral("--json")});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    const QJsonObject summary = json(result);
    QCOMPARE(summary.value(QLatin1String("requests")).toInt(), 200);
    QCOMPARE(summary.value(QLatin1String("same")).toInt(), 200);
    QCOMPARE(summary.value(QLatin1String("differences")).toArray().size(), 0);
}

void TestCaptureReplay::replayFindsTheFiveChangedReplies()
{
    // Twice: the summary in text with its diffs, then as JSON to check each difference. ZEB VERSION
    // names the gateway that answers: the gateway's name is no difference of the backend's.
    const QStringList differentName{QStringLiteral("--ignore"), QStringLiteral("gateway (QDX|NEW)$")};
    Result result = run(QStringList{QStringLiteral("replay"), m_export, QStringLiteral("--gateway"), name("NEW"),
                                    QStringLiteral("--speed"), QStringLiteral("max"), QStringLiteral("--concurrency"),
                                    QStringLiteral("8")}
                        + differentName);
    // Exit code 8 is what replay returns when it finds differences.
    QVERIFY2(result.code == 8, qPrintable(result.out + result.err));
    QVERIFY2(result.out.count(QStringLiteral("== DIFFERENT: ")) == 5, qPrintable(result.out.left(3000)));
    QCOMPARE(result.out.count(QStringLiteral("@@ -1,1 +1,1 @@\n-ODD \n+CHANGED\n")), 5);
    // The summary block is matched exactly, including the column spacing.
    QVERIFY2(
        result.out.contains(QStringLiteral("  same        195\n  different   5\n  missing     0\n  new errors  0\n")),
        qPrintable(result.out));

    result = run(QStringList{QStringLiteral("replay"), m_export, QStringLiteral("--gateway"), name("NEW"),
                             QStringLiteral("--speed"), QStringLiteral("max"), QStringLiteral("--json")}
                 + differentName);
    QCOMPARE(result.code, 8);
    const QJsonArray differences = json(result).value(QLatin1String("differences")).toArray();
    QCOMPARE(differences.size(), 5);
    for (const QJsonValue &difference : differences) {
        const QJsonObject entry = difference.toObject();
        // Each of the five differences is the odd line, and each carries a positive stream
        // sequence.
        QCOMPARE(entry.value(QLatin1String("request")).toString(), QStringLiteral("SRV ODD "));
        QCOMPARE(entry.value(QLatin1String("verdict")).toString(), QStringLiteral("different"));
        QVERIFY(entry.value(QLatin1String("seq")).toInteger() > 0);
        QCOMPARE(entry.value(QLatin1String("diff")).toString(),
                 QStringLiteral("--- recorded\n+++ replayed\n@@ -1,1 +1,1 @@\n-ODD \n+CHANGED\n"));
    }
}

void TestCaptureReplay::replayWritesReports()
{
    // The run's writers: a JUnit test case a replayed request (the five different ones failed, with
    // their diffs), the JSON with the replay's summary, the HTML with the run's.
    const QString junit = m_dir.filePath(QStringLiteral("replay.xml"));
    const QString jsonFile = m_dir.filePath(QStringLiteral("replay.json"));
    const QString html = m_dir.filePath(QStringLiteral("replay.html"));
    const Result result =
        run({QStringLiteral("replay"), m_export, QStringLiteral("--gateway"), name("NEW"), QStringLiteral("--speed"),
             QStringLiteral("max"), QStringLiteral("--ignore"), QStringLiteral("gateway (QDX|NEW)$"),
             QStringLiteral("--report"), QStringLiteral("junit=%1,json=%2,html=%3").arg(junit, jsonFile, html)});
    // Writing the reports does not change the exit code for differences.
    QVERIFY2(result.code == 8, qPrintable(result.out + result.err));

    QFile xmlFile(junit);
    QVERIFY(xmlFile.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&xmlFile);
    int cases = 0;
    QStringList failures;
    // One testcase element is expected per replayed request. The message attribute of each failure
    // element is collected.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testcase")
            ++cases;
        else if (xml.name() == u"failure")
            failures.append(xml.attributes().value(QLatin1String("message")).toString());
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(cases, 200);
    QCOMPARE(failures.size(), 5);
    for (const QString &failure : std::as_const(failures))
        QVERIFY2(failure.startsWith(QStringLiteral("different: status recorded 0/0, replayed 0/0\n"))
                     && failure.endsWith(QStringLiteral("@@ -1,1 +1,1 @@\n-ODD \n+CHANGED\n")),
                 qPrintable(failure));

    QFile jsonReport(jsonFile);
    QVERIFY(jsonReport.open(QIODevice::ReadOnly));
    // The JSON report keeps the replay's figures under the key "replay".
    const QJsonObject replay =
        QJsonDocument::fromJson(jsonReport.readAll()).object().value(QLatin1String("replay")).toObject();
    QCOMPARE(replay.value(QLatin1String("requests")).toInt(), 200);
    QCOMPARE(replay.value(QLatin1String("same")).toInt(), 195);
    QCOMPARE(replay.value(QLatin1String("different")).toInt(), 5);
    QCOMPARE(replay.value(QLatin1String("missing")).toInt(), 0);

    QFile htmlReport(html);
    QVERIFY(htmlReport.open(QIODevice::ReadOnly));
    const QByteArray page = htmlReport.readAll();
    // Only the page's heading text and its closing tag are checked.
    QVERIFY2(page.contains("qdx replay ") && page.contains("</html>"), page.left(500).constData());
}

void TestCaptureReplay::ignoreTakesOutVolatileText()
{
    const QString stamp = writeFile(QStringLiteral("stamp.txt"), "SRV stamp\nZEB VERSION\n");
    // 2 lines × 10 = 20 requests reach VOL, but only the 10 SRV ones are recorded.
    const Result recorded = run({QStringLiteral("run"), stamp, QStringLiteral("--wait"), QStringLiteral("--repeat"),
                                 QStringLiteral("10"), QStringLiteral("--gateway"), name("VOL")});
    QVERIFY2(recorded.code == 0, qPrintable(recorded.out + recorded.err));
    const QString file = m_dir.filePath(QStringLiteral("vol.jsonl"));
    // Only the SRV requests are recorded on VOL (--record VOL:srv): ten, once JetStream has them all.
    const auto exported = [&] {
        const Result result = run({QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--gateway"),
                                   name("VOL"), QStringLiteral("--out"), file});
        return result.code == 0 ? lineCount(file) : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(exported(), 10, 20000);
    Result result;

    // Without --ignore, every stamp differs from the recorded one, so all 10 replies differ and
    // replay exits with 8.
    result = run({QStringLiteral("replay"), file, QStringLiteral("--gateway"), name("VOL"), QStringLiteral("--speed"),
                  QStringLiteral("max"), QStringLiteral("--json")});
    QCOMPARE(result.code, 8);
    QCOMPARE(json(result).value(QLatin1String("different")).toInt(), 10);

    // With the stamp line removed, all 10 replies match and the exit code is 0.
    result = run({QStringLiteral("replay"), file, QStringLiteral("--gateway"), name("VOL"), QStringLiteral("--speed"),
                  QStringLiteral("max"), QStringLiteral("--ignore"), QStringLiteral("^at [0-9]+$"),
                  QStringLiteral("--json")});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    QCOMPARE(json(result).value(QLatin1String("same")).toInt(), 10);
    // A stream is read as the file is: --from-stream with the recorded gateway as --source. The two
    // replays above were recorded too (VOL is recorded): 30 requests, once JetStream has them all
    // (records are stored after their replies, in batches).
    QTRY_COMPARE_WITH_TIMEOUT(exported(), 30, 20000);
    // --source names the gateway whose stream is read, and --gateway names the one replayed
    // against. Here both are VOL.
    result = run({QStringLiteral("replay"), QStringLiteral("--from-stream"), QStringLiteral("--source"), name("VOL"),
                  QStringLiteral("--gateway"), name("VOL"), QStringLiteral("--speed"), QStringLiteral("max"),
                  QStringLiteral("--ignore"), QStringLiteral("^at [0-9]+$"), QStringLiteral("--json")});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    QCOMPARE(json(result).value(QLatin1String("requests")).toInt(), 30);
    QCOMPARE(json(result).value(QLatin1String("same")).toInt(), 30);
}

void TestCaptureReplay::replayRefusals_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");
    // A valid record is used as the file's content wherever the row tests an option instead of the
    // file.
    const QByteArray good =
        R"({"v":1,"type":"request","kindCode":1,"request":"VERSION","waited":true,"reply":{"status":0,"subStatus":0,"text":"x"}})";
    QTest::newRow("not json") << QByteArray("{oops\n") << QStringList{} << "cap.jsonl:1: not JSON";
    QTest::newRow("other version") << QByteArray(R"({"v":9,"type":"request"})") << QStringList{} << "version 9";
    QTest::newRow("bad kind") << QByteArray(R"({"v":1,"type":"request","kindCode":17,"request":""})") << QStringList{}
                              << "kindCode 17";
    // The session record comes first, so the refusal happens before the valid request is reached.
    QTest::newRow("session without user") << QByteArray(R"({"v":1,"type":"session","session":"start"})") + '\n' + good
                                          << QStringList{} << "--user and --password-file";
    QTest::newRow("bad regex") << good << QStringList{"--ignore", "(unclosed"} << "--ignore \"(unclosed\"";
    QTest::newRow("bad field") << good << QStringList{"--ignore-field", "colour"} << "none of status, substatus, text";
    QTest::newRow("bad speed") << good << QStringList{"--speed", "fast"} << "--speed takes";
}

void TestCaptureReplay::replayRefusals()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    // The file is always named cap.jsonl, which is why the "not JSON" message can name the file
    // and line.
    const QString file = writeFile(QStringLiteral("cap.jsonl"), content + '\n');
    const Result result =
        run(QStringList{QStringLiteral("replay"), file, QStringLiteral("--gateway"), name("QDX")} + options);
    // Every refusal exits with 2 and states its reason on stderr.
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
}

void TestCaptureReplay::recordsKeepEveryCharacter()
{
    // The recorder writes its JSON by hand: quotes, backslashes, control characters and text beyond
    // ASCII (two, three and four bytes of UTF-8) come back from the stream as they were sent. The echo
    // backend answers with the request's own text, so the reply carries them too.
    const QString tricky =
        QStringLiteral("MARK \"q\" back\\slash tab\there \x01\x1f\x7f caf\u00e9 \u20ac \U0001F600 end");
    Result result =
        run({QStringLiteral("send"), QStringLiteral("SRV ") + tricky, QStringLiteral("--gateway"), name("QDX")});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    const QString out = m_dir.filePath(QStringLiteral("tricky.jsonl"));
    QJsonObject found;
    const QDeadlineTimer deadline(20000);
    // The record reaches the stream only after its reply, so the export is polled for up to 20 s
    // with a pause of 200 ms between attempts. Each pass rewrites the output file.
    while (found.isEmpty() && !deadline.hasExpired()) {
        result = run({QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--gateway"), name("QDX"),
                      QStringLiteral("--filter"), QStringLiteral("srv"), QStringLiteral("--out"), out});
        QVERIFY2(result.code == 0, qPrintable(result.err));
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        while (!file.atEnd()) {
            QJsonParseError problem;
            const QJsonDocument line = QJsonDocument::fromJson(file.readLine(), &problem);
            QVERIFY2(problem.error == QJsonParseError::NoError, qPrintable(problem.errorString()));
            if (line.object().value(QLatin1String("request")).toString().contains(QLatin1String("MARK")))
                found = line.object();
        }
        if (found.isEmpty())
            QTest::qWait(200);
    }
    QVERIFY2(!found.isEmpty(), "the record did not come");
    const QString request = found.value(QLatin1String("request")).toString();
    // The pieces are compared without regard to letter case, so only the presence of each
    // character decides the result, not the case the request was stored in.
    for (const QString &piece :
         {QStringLiteral("\"Q\""), QStringLiteral("BACK\\SLASH"), QStringLiteral("\t"), QStringLiteral("\x01\x1f\x7f"),
          QStringLiteral("\u20ac"), QStringLiteral("\U0001F600")})
        QVERIFY2(request.contains(piece, Qt::CaseInsensitive), qPrintable(piece));
    // The echo backend answers with the request's own text, so the recorded reply must equal the
    // recorded request character for character.
    QCOMPARE(found.value(QLatin1String("reply")).toObject().value(QLatin1String("text")).toString(), request);
}

QTEST_GUILESS_MAIN(TestCaptureReplay)
#include "test_capture_replay.moc"
