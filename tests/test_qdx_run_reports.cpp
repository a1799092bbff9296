// The built qdx program's run verdicts and reports, on the embedded gateway: thresholds passing and
// broken (exit code 6 and which threshold, its limit and the value), bad thresholds and report lists
// refused before anything is sent, the JUnit, JSON, HTML and CSV reports of one run, and the open
// model's late starts, drops and stages.
#include "tests/support/qdx_process_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QXmlStreamReader>

// Each test runs the qdx program as a child process through the QdxProcessTest base. Its qdx()
// returns a Result holding the exit code and the out and err text. writeFile() places a request
// file in the test folder and returns its path, and json() turns a Result into the QJsonObject
// that the checks read.
class TestQdxRunReports final : public QdxProcessTest
{
    Q_OBJECT
public:
    // The base class is given the path of the built program, taken from the QDX_BINARY build
    // macro.
    TestQdxRunReports()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    // QtTest calls each slot that has a matching *_data slot once per row of that table, and
    // QFETCH reads that row's columns.
    void thresholds_data();
    void thresholds();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void reportsOfOneRun();
    void openModelStartsLateAndDrops();
    void stagesRampTheRate();
};

namespace {
// A missing or unreadable file gives an empty string rather than an error, so a report that was
// never written fails the content checks that follow. Bytes are decoded as UTF-8.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What docs/qdx.md says an object holds: its names, those marked optional with "?" apart.
struct Fields
{
    // Names written without a trailing "?"; undocumented() requires each of them to be present.
    QSet<QString> required;
    // Names written with a trailing "?", stored with the "?" removed; they may be absent from the
    // report.
    QSet<QString> optional;
    bool contains(const QString &name) const { return required.contains(name) || optional.contains(name); }
};

// Surrounding blanks and every "[]" are dropped first, so " lines[] " becomes "lines" and " d? "
// goes to optional as "d". An empty name, as after ",," or in "{}", adds nothing.
void addField(Fields &fields, QString name)
{
    name = name.trimmed();
    name.remove(QStringLiteral("[]"));
    if (name.endsWith(QLatin1Char('?')))
        fields.optional.insert(name.chopped(1));
    else if (!name.isEmpty())
        fields.required.insert(name);
}

// The names at the top level of a "{a, b: {c}, d?}" text.
Fields objectFields(const QString &text)
{
    // Only names at depth 1 count. A name ends at ',' or at the closing outer brace, and text
    // after ':' up to the next ',' is meaning, not name. Tracing "{a, b: {c}, d?}" gives required
    // {a, b} and optional {d}; c sits at depth 2 and is skipped.
    Fields fields;
    int depth = 0;
    QString name;
    bool inName = true;
    for (const QChar c : text) {
        if (c == u'{') {
            ++depth;
            // Opening the outer brace starts a name. An inner brace, reached only after a ':',
            // leaves inName false.
            inName = depth == 1;
            continue;
        }
        if (c == u'}') {
            if (--depth == 0) {
                addField(fields, name);
                // Text after the outer object closes is ignored, so a meaning that goes on after
                // its braces adds no names.
                break;
            }
            continue;
        }
        // Characters before the first '{' and everything nested deeper are skipped here.
        if (depth != 1)
            continue;
        if (c == u',') {
            addField(fields, name);
            name.clear();
            inName = true;
        } else if (c == u':') {
            inName = false;
        } else if (inName) {
            name += c;
        }
    }
    return fields;
}

// The JSON report's table of docs/qdx.md: the top-level fields, and for those whose meaning shows
// an object ("{...}"), that object's fields.
Fields documentedJson(QHash<QString, Fields> &objects)
{
    // DOCS_DIR is a build macro. The section runs from the "### JSON" heading up to the next "###
    // " heading.
    const QString doc = readAll(QStringLiteral(DOCS_DIR "/qdx.md"));
    const qsizetype section = doc.indexOf(QStringLiteral("\n### JSON\n"));
    const qsizetype end = doc.indexOf(QStringLiteral("\n### "), section + 1);
    Fields top;
    // Captures the text between each pair of backticks. It is static, so it is compiled only once.
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    // Only table rows whose first cell opens with a backticked name are read; header, separator
    // and prose lines are passed over.
    for (const QString &row : doc.mid(section, end - section).split(QLatin1Char('\n'))) {
        if (!row.startsWith(QStringLiteral("| `")))
            continue;
        // Splitting "| `a` | meaning |" on '|' gives an empty cells[0], the name cell at [1] and
        // the meaning at [2]. A short row yields empty strings through value().
        const QStringList cells = row.split(QLatin1Char('|'));
        const QString meaning = cells.value(2);
        const qsizetype brace = meaning.indexOf(QLatin1Char('{'));
        // One name cell may hold several backticked names. Each is a field, and each shares the
        // object described in that row's meaning.
        for (const QRegularExpressionMatch &match : code.globalMatch(cells.value(1))) {
            addField(top, match.captured(1));
            if (brace >= 0)
                objects.insert(QString(match.captured(1)).remove(QLatin1Char('?')), objectFields(meaning.mid(brace)));
        }
    }
    return top;
}

// Every name of `object` is documented, and every name documented without "?" is there.
QString undocumented(const QJsonObject &object, const Fields &fields, const QString &where)
{
    for (const QString &key : object.keys()) {
        if (!fields.contains(key))
            return QStringLiteral("%1: \"%2\" is not in docs/qdx.md").arg(where, key);
    }
    for (const QString &name : fields.required) {
        if (!object.contains(name))
            return QStringLiteral("%1: docs/qdx.md lists \"%2\", the report has none").arg(where, name);
    }
    return {};
}
} // namespace

// Each row is a request file, one --threshold, the expected exit code and a pattern. The files
// loop through their lines, so the expected "value 4" and "50%" on oneError fit 8 requests, of
// which the 4 on the failing second line all fail.
void TestQdxRunReports::thresholds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("threshold");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // a pattern the output must hold: stdout when passed, stderr when broken
    // A `!delay=40` reply's time is at least 40 ms; how much more depends on the machine's load.

    const QByteArray quick = "QDX INFO !delay=0\nZEB VERSION !delay=0\n";
    const QByteArray slowSecond = "QDX INFO !delay=0\nZEB VERSION !delay=40\n";
    const QByteArray oneError = "QDX INFO !delay=0\nZEB PRIVATE NOPE X !delay=0\n";
    QTest::newRow("p99 passes") << quick << "p99<10s" << 0
                                << R"(threshold   ok     p99<10s: limit < 10000 ms, value \d+\.\d+ ms)";
    // The value group matches 40 to 99 or any number of 100 and up, that is at least the 40 ms
    // delay. For example "value 41.7 ms" matches and "value 9.5 ms" does not.
    QTest::newRow("p99 broken") << slowSecond << "p99<5ms" << 6
                                << R"(threshold broken: p99<5ms: limit < 5 ms, value (?:[4-9]\d|[1-9]\d\d+)\.\d+ ms)";
    QTest::newRow("p99.9 passes") << quick << "p99.9<200ms" << 0 << R"(ok     p99\.9<200ms: limit < 200 ms)";
    QTest::newRow("p99.9 broken")
        << slowSecond << "p99.9<20ms" << 6
        << R"(threshold broken: p99\.9<20ms: limit < 20 ms, value (?:[4-9]\d|[1-9]\d\d+)\.\d+ ms)";
    QTest::newRow("service time broken") << slowSecond << "service-max<=1ms" << 6
                                         << R"(service-max<=1ms: limit <= 1 ms, value (?:[4-9]\d|[1-9]\d\d+))";
    QTest::newRow("errors % passes") << quick << "errors<0.1%" << 0 << R"(errors<0\.1%: limit < 0\.1%, value 0%)";
    QTest::newRow("errors % broken") << oneError << "errors<0.1%" << 6
                                     << R"(threshold broken: errors<0\.1%: limit < 0\.1%, value 50%)";
    QTest::newRow("errors count broken") << oneError << "errors=0" << 6
                                         << R"(threshold broken: errors=0: limit = 0, value 4)";
    // A rate value is printed with one decimal, as in "123.4/s".
    QTest::newRow("rate passes") << quick << "rate>=1/s" << 0 << R"(rate>=1/s: limit >= 1/s, value \d+\.\d/s)";
    // A limit of ten million requests a second is far above what a local run reaches, so this row
    // breaks whatever the machine.
    QTest::newRow("rate broken") << quick << "rate>=10000000/s" << 6
                                 << R"(threshold broken: rate>=10000000/s: limit >= 10000000/s, value \d+\.\d/s)";
    QTest::newRow("failed-expectations passes")
        << quick << "failed-expectations=0" << 0 << R"(failed-expectations=0: limit = 0, value 0)";
    QTest::newRow("line passes") << slowSecond << "line:1 p95<20ms" << 0 << R"(ok     line:1 p95<20ms: limit < 20 ms)";
    QTest::newRow("line broken")
        << slowSecond << "line:2 p95<20ms" << 6
        << R"(threshold broken: line:2 p95<20ms: limit < 20 ms, value (?:[4-9]\d|[1-9]\d\d+)\.\d+ ms)";
    QTest::newRow("line errors broken") << oneError << "line:2 errors=0" << 6
                                        << R"(line:2 errors=0: limit = 0, value 4)";
    QTest::newRow("errors count passes") << quick << "errors=0" << 0 << R"(ok     errors=0: limit = 0, value 0)";
    QTest::newRow("service time passes") << quick << "service-p99<10s" << 0
                                         << R"(ok     service-p99<10s: limit < 10000 ms, value \d+\.\d+ ms)";
    QTest::newRow("max broken") << slowSecond << "max<10ms" << 6
                                << R"(threshold broken: max<10ms: limit < 10 ms, value (?:[4-9]\d|[1-9]\d\d+)\.\d+ ms)";
    QTest::newRow("mean passes") << quick << "mean<1s" << 0 << R"(ok     mean<1s: limit < 1000 ms)";
    // The value is left open because it only has to stay under 1000 ms for the threshold to break.
    QTest::newRow("min broken") << slowSecond << "min>1s" << 6
                                << R"(threshold broken: min>1s: limit > 1000 ms, value \d+\.\d+ ms)";
    // A broken threshold outranks the failed expectations it counts (6 before 7).
    QTest::newRow("failed-expectations broken")
        << QByteArray("ZEB PING\n  expect text equals \"PANG\"\n") << "failed-expectations=0" << 6
        << R"(threshold broken: failed-expectations=0: limit = 0, value 4)";
}

void TestQdxRunReports::thresholds()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, threshold);
    QFETCH(int, code);
    QFETCH(QString, message);
    // The same file name is used for every row, and each row writes its own content.
    const QString path = writeFile(QStringLiteral("thresholds.txt"), file);
    // --max-errors keeps the errors' own exit code out of the way: the threshold alone decides.
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("-n"), QStringLiteral("4"), QStringLiteral("--max-errors"),
             QStringLiteral("100"), QStringLiteral("--threshold"), threshold, path});
    QCOMPARE(result.code, code);
    // Without the braces, only the broken case runs the second check.
    const QString where = code == 0 ? result.out : result.err;
    QVERIFY2(where.contains(QRegularExpression(message)), qPrintable(result.out + result.err));
    // Besides the stderr line, stdout keeps a summary row that shows the threshold exactly as it
    // was given.
    if (code != 0)
        QVERIFY2(result.out.contains(QStringLiteral("threshold   BROKEN ") + threshold), qPrintable(result.out));
}

// Each row adds one faulty option, or two that conflict, to an otherwise valid run. Every one must
// be refused with exit code 2 and the message shown.
void TestQdxRunReports::refusedBeforeSending_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no unit") << QStringList{QStringLiteral("--threshold"), QStringLiteral("p99<50")}
                             << "a time wants its unit: us, ms or s";
    QTest::newRow("p100") << QStringList{QStringLiteral("--threshold"), QStringLiteral("p100<5ms")}
                          << "a percentile lies between p0 and p100";
    QTest::newRow("unknown measure") << QStringList{QStringLiteral("--threshold"), QStringLiteral("speed>5")}
                                     << "unknown measure \"speed\"";
    QTest::newRow("rate in ms") << QStringList{QStringLiteral("--threshold"), QStringLiteral("rate>=5ms")}
                                << "a rate is in requests per second";
    QTest::newRow("no such line") << QStringList{QStringLiteral("--threshold"), QStringLiteral("line:9 p99<5ms")}
                                  << "line 9 of";
    QTest::newRow("gibberish") << QStringList{QStringLiteral("--threshold"), QStringLiteral("fast please")}
                               << "write it as [line:N] METRIC OP VALUE";
    QTest::newRow("report kind") << QStringList{QStringLiteral("--report"), QStringLiteral("pdf=x.pdf")}
                                 << "--report wants KIND=FILE items";
    QTest::newRow("report twice") << QStringList{QStringLiteral("--report"), QStringLiteral("json=a.json,json=b.json")}
                                  << "--report names json twice";
    // The report's folder does not exist. This must be found at start-up, not when the report is
    // written at the end.
    QTest::newRow("report folder") << QStringList{QStringLiteral("--report"),
                                                  QStringLiteral("json=/nonexistent/dir/r.json")}
                                   << "cannot write /nonexistent/dir/r.json";
    // --arrival-rate selects the open model, so the closed model's -c conflicts with it.
    QTest::newRow("arrival with concurrency") << QStringList{QStringLiteral("--arrival-rate"), QStringLiteral("10"),
                                                             QStringLiteral("-c"), QStringLiteral("2")}
                                              << "--concurrency and --rate are for closed-model runs";
    QTest::newRow("max-in-flight closed") << QStringList{QStringLiteral("--max-in-flight"), QStringLiteral("4")}
                                          << "--max-in-flight goes with --arrival-rate or --stages";
    QTest::newRow("bad arrival rate") << QStringList{QStringLiteral("--arrival-rate"), QStringLiteral("fast")}
                                      << "--arrival-rate wants requests per second";
    QTest::newRow("bad stages") << QStringList{QStringLiteral("--stages"), QStringLiteral("10s:100,oops")}
                                << "--stages wants DURATION:RATE items";
    QTest::newRow("stages and rate") << QStringList{QStringLiteral("--stages"), QStringLiteral("1s:5"),
                                                    QStringLiteral("--arrival-rate"), QStringLiteral("5")}
                                     << "exclude each other";
}

void TestQdxRunReports::refusedBeforeSending()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // The one-line file is valid on its own, so the options are all that can cause the refusal.
    const QString path = writeFile(QStringLiteral("refused.txt"), "QDX INFO !delay=0\n");
    // The options go between "run" and the file path, so the path stays the last argument.
    const Result result = qdx(QStringList{QStringLiteral("run")} + arguments + QStringList{path});
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // An empty stdout shows that no result of a run was printed.
    QVERIFY(result.out.isEmpty());
}

void TestQdxRunReports::reportsOfOneRun()
{
    // Three lines: a quick one, one that takes at least 20 ms, and one that always gets error
    // status 4/1.
    const QString path = writeFile(QStringLiteral("report.txt"),
                                   "QDX INFO !delay=0\nZEB VERSION !delay=20\nZEB PRIVATE NOPE X !delay=0\n");
    const QString junit = m_dir.filePath(QStringLiteral("run.xml"));
    const QString jsonFile = m_dir.filePath(QStringLiteral("run.json"));
    const QString html = m_dir.filePath(QStringLiteral("run.html"));
    const QString csv = m_dir.filePath(QStringLiteral("run.csv"));
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--duration"), QStringLiteral("1500ms"),
             QStringLiteral("-c"), QStringLiteral("4"), QStringLiteral("--max-errors"), QStringLiteral("1000000"),
             QStringLiteral("--threshold"), QStringLiteral("p99<10s"), QStringLiteral("--threshold"),
             QStringLiteral("line:2 p50<1ms"), QStringLiteral("--report"),
             QStringLiteral("junit=%1,json=%2,html=%3").arg(junit, jsonFile, html), QStringLiteral("--samples"), csv,
             path});
    QCOMPARE(result.code, 6);
    const QJsonObject stdoutReport = json(result);
    const QJsonObject report = QJsonDocument::fromJson(readAll(jsonFile).toUtf8()).object();
    QCOMPARE(report, stdoutReport); // the --json summary is the JSON report

    // JSON: every field is documented in docs/qdx.md, and every field documented is there (those
    // marked "?" only when they apply), in the nested objects as well.
    QHash<QString, Fields> objects;
    // Fills objects with the documented fields of each object-valued name and returns the
    // top-level names.
    const Fields documented = documentedJson(objects);
    // A heading or table that fails to parse would leave few names and let undocumented() pass
    // with nothing to check, so a minimum count is required.
    QVERIFY2(documented.required.size() > 30, "the JSON table of docs/qdx.md did not read");
    QString problem = undocumented(report, documented, QStringLiteral("report"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(report.contains(u"firstError")); // optional: this run has errors
    QVERIFY2(objects.size() >= 8, qPrintable(objects.keys().join(u' ')));
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const QJsonValue value = report.value(it.key());
        // An array is checked element by element, and a single object as a one-element array. An
        // absent or non-object value is checked as an empty object.
        const QJsonArray array = value.isArray() ? value.toArray() : QJsonArray{value};
        // Every documented object or array must appear with content in this run.
        QVERIFY2(!array.isEmpty(), qPrintable(it.key()));
        for (const QJsonValue &element : array) {
            problem = undocumented(element.toObject(), it.value(), it.key());
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
    }
    const qint64 sent = report.value(u"sent").toInteger();
    // 1.5 s with 4 in flight and at most 20 ms a request gives far more than 30.
    QVERIFY(sent > 30);
    QCOMPARE(report.value(u"model").toString(), QStringLiteral("closed"));
    // Both time summaries must exist, and their figures must not decrease from min through max;
    // starting from 0 also rules out a negative min.
    for (const char *time : {"response_time_ms", "service_time_ms"}) {
        const QJsonObject figures = report.value(QLatin1String(time)).toObject();
        double previous = 0;
        for (const char *field : {"min", "p50", "p90", "p99", "p999", "max"}) {
            QVERIFY2(figures.contains(QLatin1String(field)), field);
            QVERIFY(figures.value(QLatin1String(field)).toDouble() >= previous);
            previous = figures.value(QLatin1String(field)).toDouble();
        }
        // After the loop, previous holds max.
        QVERIFY(previous >= 20); // the 20 ms line is the slowest
    }
    const QJsonArray series = report.value(u"series").toArray();
    // The series holds one entry per second. A 1.5 s run spans two seconds, and the bounds allow
    // one more either way.
    QVERIFY2(series.size() >= 1 && series.size() <= 3, qPrintable(QString::number(series.size())));
    qint64 repliedInSeries = 0;
    for (const QJsonValue &value : series) {
        const QJsonObject second = value.toObject();
        for (const char *field :
             {"second", "replied", "errors", "failedExpectations", "response_time_ms", "service_time_ms"})
            QVERIFY2(second.contains(QLatin1String(field)), field);
        for (const char *field : {"p50", "p90", "p99", "max"})
            QVERIFY(second.value(u"response_time_ms").toObject().contains(QLatin1String(field)));
        repliedInSeries += second.value(u"replied").toInteger();
    }
    // Each reply falls in exactly one second, so the per-second counts add up to the total.
    QCOMPARE(repliedInSeries, report.value(u"replied").toInteger());
    const QJsonArray lines = report.value(u"lines").toArray();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[2].toObject().value(u"errors").toInteger(), lines[2].toObject().value(u"sent").toInteger());
    QVERIFY(lines[2].toObject().value(u"firstFailure").toString().startsWith(QLatin1String("line 3: status 4/1")));
    const QJsonArray thresholds = report.value(u"thresholds").toArray();
    // Thresholds keep the order they were given on the command line: p99<10s first, then line:2
    // p50<1ms.
    QCOMPARE(thresholds.size(), 2);
    QCOMPARE(thresholds[0].toObject().value(u"passed").toBool(), true);
    QCOMPARE(thresholds[1].toObject().value(u"passed").toBool(), false);

    // JUnit: valid against the common schema; a testcase per line and per threshold, the failures
    // with their messages.
    QProcess xmllint;
    xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("--schema"),
                                              QStringLiteral(TEST_DATA_DIR "/junit.xsd"), junit});
    // waitForFinished returns false when xmllint cannot be started, so a missing tool shows this
    // message rather than an exit code.
    QVERIFY2(xmllint.waitForFinished(30000), "xmllint (libxml2-utils) must be installed: scripts/deps.sh");
    QVERIFY2(xmllint.exitCode() == 0, xmllint.readAllStandardError().constData());
    const QString xml = readAll(junit);
    QCOMPARE(xml.count(QStringLiteral("<testcase ")), 5);
    QCOMPARE(xml.count(QStringLiteral("<failure ")), 2);
    QVERIFY(xml.contains(QStringLiteral("message=\"line 3: status 4/1")));
    // Inside an XML attribute, "<" is written as "&lt;".
    QVERIFY(xml.contains(QStringLiteral("message=\"line:2 p50&lt;1ms: limit &lt; 1 ms, value ")));

    // HTML: one well-formed file, nothing fetched, every chart drawn with its lines (in a browser:
    // test_qdx_report_browser).
    const QString page = readAll(html);
    // Without scripts, src or href, the page loads nothing from outside itself.
    QVERIFY(!page.contains(QStringLiteral("<script")) && !page.contains(QStringLiteral("src="))
            && !page.contains(QStringLiteral("href=")));
    // Reading the page as XML requires it to be well-formed, and any parse error stops the loop
    // and sets hasError().
    QXmlStreamReader reader(page);
    QStringList charts;
    int paths = 0;
    QStringList tables;
    while (!reader.atEnd()) {
        reader.readNext();
        // Chart ids are collected in document order; the exact list comparison below fixes both
        // which charts appear and their order.
        if (reader.isStartElement() && reader.name() == u"svg")
            charts.append(reader.attributes().value(QLatin1String("id")).toString());
        if (reader.isStartElement() && reader.name() == u"path")
            ++paths;
        if (reader.isStartElement() && reader.name() == u"table")
            tables.append(reader.attributes().value(QLatin1String("id")).toString());
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(charts,
             (QStringList{QStringLiteral("throughput"), QStringLiteral("response-time"), QStringLiteral("service-time"),
                          QStringLiteral("errors"), QStringLiteral("percentiles")}));
    QVERIFY2(paths >= 9, qPrintable(QString::number(paths))); // 1 + 3 + 3 + 2 lines
    for (const QString &table : {QStringLiteral("summary"), QStringLiteral("thresholds"), QStringLiteral("parameters")})
        QVERIFY(tables.contains(table));

    // CSV: a header and one row per request.
    const QStringList rows = readAll(csv).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(rows.first(), QStringLiteral("scheduled_ms,sent_ms,line,outcome,status,substatus,response_ms,service_ms,"
                                          "expectation,expectation_message"));
    // Exactly one row per sent request, with the header left out of the count.
    QCOMPARE(rows.size() - 1, sent);
    int errorsOnLine3 = 0;
    for (const QString &row : rows.mid(1)) {
        const QStringList cells = row.split(QLatin1Char(','));
        // Ten cells in each row also means that no cell in this run contains a comma.
        QCOMPARE(cells.size(), 10);
        QCOMPARE(cells[3], QStringLiteral("replied"));
        // response_ms (cell 6) is never below service_ms (cell 7).
        QVERIFY(cells[6].toDouble() >= cells[7].toDouble());
        errorsOnLine3 += cells[2] == QLatin1String("3") && cells[4] == QLatin1String("4") ? 1 : 0;
    }
    QCOMPARE(errorsOnLine3, lines[2].toObject().value(u"sent").toInt());
}

void TestQdxRunReports::openModelStartsLateAndDrops()
{
    // 100 requests due over 1 s, each taking 300 ms, at most 2 in flight: most are due while 2 are
    // out. They start late, timed from when they were due, and those still waiting after the 1 s
    // time-out are dropped: counted, never skipped silently. The line's error share is of the
    // requests it was due, sent or dropped, so it stays within 100 %.
    const QString path = writeFile(QStringLiteral("slow.txt"), "ZEB VERSION !delay=300\n");
    const QString csv = m_dir.filePath(QStringLiteral("open.csv"));
    // --timeout is in whole seconds, so "1" is the 1 s wait after which a queued request is
    // dropped.
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--arrival-rate"), QStringLiteral("100/s"),
             QStringLiteral("--duration"), QStringLiteral("1s"), QStringLiteral("--max-in-flight"), QStringLiteral("2"),
             QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--threshold"),
             QStringLiteral("line:1 errors<=100%"), QStringLiteral("--samples"), csv, path});
    QCOMPARE(result.code, 1); // the dropped are errors; the threshold holds
    const QJsonObject report = json(result);
    QCOMPARE(report.value(u"model").toString(), QStringLiteral("open"));
    // 100/s for 1 s schedules 100 requests.
    QCOMPARE(report.value(u"scheduled").toInteger(), 100);
    const qint64 sent = report.value(u"sent").toInteger();
    const qint64 dropped = report.value(u"dropped").toInteger();
    QCOMPARE(sent + dropped, 100);
    // Two slots of 300 ms each leave room for only a few sends, so at least half are dropped. The
    // bounds are wide to allow for machine load.
    QVERIFY2(dropped >= 50 && sent >= 4, qPrintable(result.out));
    // Only the first requests, due while a slot is still free, start on time. Every later send
    // must be counted as late, allowing up to 4 on time.
    QVERIFY2(report.value(u"lateStarts").toInteger() >= sent - 4, qPrintable(result.out));
    QCOMPARE(report.value(u"balanced").toBool(), true);
    const QJsonObject response = report.value(u"response_time_ms").toObject();
    const QJsonObject service = report.value(u"service_time_ms").toObject();
    // The service time is the 300 ms delay itself, kept below 600 ms to allow for load.
    QVERIFY(service.value(u"p50").toDouble() >= 300 && service.value(u"p50").toDouble() < 600);
    QVERIFY2(response.value(u"max").toDouble() >= 1000, qPrintable(result.out)); // waited for a slot, then 300 ms
    const QStringList rows = readAll(csv).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The CSV has a row for every scheduled request, dropped ones included.
    QCOMPARE(rows.size() - 1, 100);
    QCOMPARE(rows.filter(QStringLiteral(",dropped,")).size(), int(dropped));
    const QJsonObject line = report.value(u"lines").toArray().first().toObject();
    // The file has one line, so the line's sent and dropped counts equal the run's.
    QCOMPARE(line.value(u"sent").toInteger(), sent);
    QCOMPARE(line.value(u"dropped").toInteger(), dropped);
    QVERIFY2(report.value(u"thresholds").toArray().first().toObject().value(u"passed").toBool(),
             qPrintable(result.out));
    // The first error names the slot count from --max-in-flight and the 1 s timeout.
    QVERIFY(report.value(u"firstError").toString().contains(QLatin1String("dropped: no free slot of 2 within 1 s")));
}

void TestQdxRunReports::stagesRampTheRate()
{
    // Up from 0 to 200/s over 1 s and down again: 200 requests, the most in the middle.
    const QString path = writeFile(QStringLiteral("ramp.txt"), "QDX INFO !delay=0\n");
    // "1s:200,1s:0" ramps from 0 to 200/s over the first second, then back to 0 over the next. The
    // average of 100/s per second gives 100 + 100 = 200 requests.
    const Result result = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--stages"),
                               QStringLiteral("1s:200,1s:0"), path});
    QCOMPARE(result.code, 0);
    const QJsonObject report = json(result);
    QCOMPARE(report.value(u"scheduled").toInteger(), 200);
    QCOMPARE(report.value(u"replied").toInteger(), 200);
    // A ramp with no --max-in-flight drops nothing here, so every scheduled request is replied.
    QCOMPARE(report.value(u"dropped").toInteger(), 0);
    const QJsonObject lag = report.value(u"schedule_lag_ms").toObject();
    // One lag sample for each scheduled request.
    QCOMPARE(lag.value(u"count").toInteger(), 200);
    const QJsonArray series = report.value(u"series").toArray();
    QVERIFY2(series.size() >= 2, qPrintable(result.out));
    // The two stages last 2 s, and 1.9 allows for the last scheduled request falling just before
    // the end.
    QVERIFY(report.value(u"elapsedS").toDouble() >= 1.9);
}

// QTest's main with no GUI application. The .moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestQdxRunReports)
#include "test_qdx_run_reports.moc"
