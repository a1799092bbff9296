/*
 * Turns a finished RunReport into a JSON, JUnit XML or HTML report and writes it to disk.
 * parseReportList splits the --report option into kind and path pairs, and write is then called
 * once per pair: it builds the bytes with toJson, junitXml or the HTML builder for that kind, then
 * saves them whole. latencyObject gives the JSON's three latency sections one shape. The file also
 * holds the small ExpectationCounts merge and the pass test over all thresholds that the reports
 * use.
 */
#include "reports/run_report.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QXmlStreamWriter>

namespace {
// Nanoseconds to milliseconds as a double, with no rounding; 2500000 ns becomes 2.5.
double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Nanoseconds to seconds with three decimals for the JUnit time attributes; 1500000000 ns becomes
// "1.500".
QString seconds(qint64 ns)
{
    return QString::number(double(ns) / 1e9, 'f', 3);
}
} // namespace

// Sums the counters, but appends the other side's failure texts only while fewer than KeptReports
// are held, so the earliest texts survive and this object's own come first.
void ExpectationCounts::merge(const ExpectationCounts &other)
{
    checked += other.checked;
    failed += other.failed;
    expectedErrors += other.expectedErrors;
    for (const QString &report : other.reports) {
        if (reports.size() < KeptReports)
            reports.append(report);
    }
}

// An empty threshold list passes, so a run given no thresholds is judged on its other counts
// alone.
bool RunReport::thresholdsPassed() const
{
    for (const ThresholdResult &result : thresholds) {
        if (!result.passed)
            return false;
    }
    return true;
}

namespace RunReports {

// One latency section in milliseconds: count and min, then one key per entry of the Percentiles
// table, in that table's order, then max and mean.
QJsonObject latencyObject(const LatencyHdr &histogram)
{
    QJsonObject object{{QStringLiteral("count"), histogram.count()}, {QStringLiteral("min"), ms(histogram.minNs())}};
    for (const Percentile &p : Percentiles)
        object.insert(QLatin1String(p.name), ms(histogram.percentileNs(p.percentile)));
    object.insert(QStringLiteral("max"), ms(histogram.maxNs()));
    // meanNs is divided directly rather than through ms(), since it is not passed as a qint64
    // here.
    object.insert(QStringLiteral("mean"), histogram.meanNs() / 1e6);
    return object;
}

// Builds the whole JSON summary. The nested per-second, per-line and threshold arrays are
// assembled first, and the top-level object last.
QJsonObject toJson(const RunReport &report)
{
    QJsonObject parameters;
    for (const auto &[name, value] : report.parameters)
        parameters.insert(name, value);
    QJsonArray series;
    for (const RunSecond &s : report.series) {
        // Per second, the response and service figures each keep p50, p90, p99 and max in
        // milliseconds, matching what the HTML charts draw.
        series.append(
            QJsonObject{{QStringLiteral("second"), s.second},
                        {QStringLiteral("replied"), s.replied},
                        {QStringLiteral("errors"), s.errors},
                        {QStringLiteral("failedExpectations"), s.failedExpectations},
                        {QStringLiteral("response_time_ms"), QJsonObject{{QStringLiteral("p50"), ms(s.responseP50Ns)},
                                                                         {QStringLiteral("p90"), ms(s.responseP90Ns)},
                                                                         {QStringLiteral("p99"), ms(s.responseP99Ns)},
                                                                         {QStringLiteral("max"), ms(s.responseMaxNs)}}},
                        {QStringLiteral("service_time_ms"), QJsonObject{{QStringLiteral("p50"), ms(s.serviceP50Ns)},
                                                                        {QStringLiteral("p90"), ms(s.serviceP90Ns)},
                                                                        {QStringLiteral("p99"), ms(s.serviceP99Ns)},
                                                                        {QStringLiteral("max"), ms(s.serviceMaxNs)}}}});
    }
    QJsonArray lines;
    for (const RunReport::Line &line : report.lines) {
        QJsonObject object{{QStringLiteral("line"), line.number},
                           {QStringLiteral("request"), line.text},
                           {QStringLiteral("sent"), line.sent},
                           {QStringLiteral("dropped"), line.dropped},
                           {QStringLiteral("replied"), line.replied},
                           {QStringLiteral("errors"), line.errors},
                           {QStringLiteral("failedExpectations"), line.failedExpectations}};
        // firstFailure is left out rather than written empty for a line with no failure;
        // firstError and a threshold's problem follow the same rule below.
        if (!line.firstFailure.isEmpty())
            object.insert(QStringLiteral("firstFailure"), line.firstFailure);
        lines.append(object);
    }
    QJsonArray thresholds;
    for (const ThresholdResult &result : report.thresholds) {
        QJsonObject object{{QStringLiteral("threshold"), result.threshold.text},
                           {QStringLiteral("limit"), result.threshold.limitText()},
                           {QStringLiteral("value"), result.valueText},
                           {QStringLiteral("passed"), result.passed}};
        if (!result.problem.isEmpty())
            object.insert(QStringLiteral("problem"), result.problem);
        thresholds.append(object);
    }
    // The service time's figures keep the summary's older "latency" name too.
    const QJsonObject service = latencyObject(report.service);
    // Copies the min, p50, p90, p99 and max values of the service section under minMs/p50Ms-style
    // keys, so readers of the "latency" key still find them.
    QJsonObject latency{{QStringLiteral("minMs"), service.value(QLatin1String("min"))},
                        {QStringLiteral("p50Ms"), service.value(QLatin1String("p50"))},
                        {QStringLiteral("p90Ms"), service.value(QLatin1String("p90"))},
                        {QStringLiteral("p99Ms"), service.value(QLatin1String("p99"))},
                        {QStringLiteral("maxMs"), service.value(QLatin1String("max"))}};
    QJsonObject object{
        {QStringLiteral("title"), report.title},
        {QStringLiteral("file"), report.file},
        {QStringLiteral("startedAt"), report.startedAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("parameters"), parameters},
        {QStringLiteral("model"), report.openModel ? QStringLiteral("open") : QStringLiteral("closed")},
        {QStringLiteral("scheduled"), report.scheduled},
        {QStringLiteral("sent"), report.sent},
        {QStringLiteral("replied"), report.replied},
        {QStringLiteral("errorReplies"), report.errorReplies},
        {QStringLiteral("timedOut"), report.timedOut},
        {QStringLiteral("cancelled"), report.cancelled},
        {QStringLiteral("failed"), report.failed},
        {QStringLiteral("outstanding"), report.outstanding},
        {QStringLiteral("dropped"), report.dropped},
        {QStringLiteral("lateStarts"), report.lateStarts},
        {QStringLiteral("late"), report.lateReplies},
        {QStringLiteral("failedExpectations"), report.failedExpectations},
        {QStringLiteral("mismatched"), report.mismatched},
        {QStringLiteral("expectations"),
         QJsonObject{{QStringLiteral("checked"), report.expectations.checked},
                     {QStringLiteral("failed"), report.expectations.failed},
                     {QStringLiteral("expectedErrors"), report.expectations.expectedErrors},
                     {QStringLiteral("failures"), QJsonArray::fromStringList(report.expectations.reports)}}},
        {QStringLiteral("errors"), report.errors()},
        {QStringLiteral("balanced"), report.balanced()},
        {QStringLiteral("elapsedS"), double(report.elapsedNs) / 1e9},
        {QStringLiteral("throughput"), report.throughput()},
        {QStringLiteral("response_time_ms"), latencyObject(report.response)},
        {QStringLiteral("service_time_ms"), service},
        {QStringLiteral("schedule_lag_ms"), latencyObject(report.scheduleLag)},
        {QStringLiteral("latency"), latency},
        {QStringLiteral("series"), series},
        {QStringLiteral("lines"), lines},
        {QStringLiteral("thresholds"), thresholds},
        {QStringLiteral("thresholdsPassed"), report.thresholdsPassed()},
        {QStringLiteral("stoppedOnError"), report.stoppedOnError},
        {QStringLiteral("stoppedOnFailure"), report.stoppedOnFailure},
        {QStringLiteral("interrupted"), report.interrupted}};
    if (!report.firstError.isEmpty())
        object.insert(QStringLiteral("firstError"), report.firstError);
    return object;
}

// One JUnit suite with one testcase per request line and one per threshold. The failure count is
// worked out before any element is written, because both the testsuites and testsuite attributes
// need it before their children.
QByteArray junitXml(const RunReport &report)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    qint64 failures = 0;
    for (const RunReport::Line &line : report.lines)
        failures += (line.errors > 0 || line.failedExpectations > 0) ? 1 : 0;
    for (const ThresholdResult &result : report.thresholds)
        failures += result.passed ? 0 : 1;
    // Each line and each threshold is one test, so 4 lines and 2 thresholds give tests="6".
    const qint64 tests = report.lines.size() + report.thresholds.size();
    // The run's file names the suite and every line's classname; the title stands in when there is
    // no file.
    const QString suite = report.file.isEmpty() ? report.title : report.file;
    // Each line's testcase is given the whole run's elapsed time, since lines run interleaved and
    // have no time of their own.
    const QString time = seconds(report.elapsedNs);

    xml.writeStartElement(QStringLiteral("testsuites"));
    xml.writeAttribute(QStringLiteral("name"), report.title);
    xml.writeAttribute(QStringLiteral("tests"), QString::number(tests));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    // Lines with error replies are reported as failures, not JUnit errors, so this count is always
    // "0".
    xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("time"), time);

    xml.writeStartElement(QStringLiteral("testsuite"));
    xml.writeAttribute(QStringLiteral("name"), suite);
    xml.writeAttribute(QStringLiteral("tests"), QString::number(tests));
    xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("skipped"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("time"), time);
    // UTC with no zone suffix and no milliseconds, the form JUnit timestamps use.
    xml.writeAttribute(QStringLiteral("timestamp"),
                       report.startedAt.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    xml.writeStartElement(QStringLiteral("properties"));
    for (const auto &[name, value] : report.parameters) {
        xml.writeStartElement(QStringLiteral("property"));
        xml.writeAttribute(QStringLiteral("name"), name);
        xml.writeAttribute(QStringLiteral("value"), value);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    for (const RunReport::Line &line : report.lines) {
        xml.writeStartElement(QStringLiteral("testcase"));
        xml.writeAttribute(QStringLiteral("name"), QStringLiteral("line %1: %2").arg(line.number).arg(line.text));
        xml.writeAttribute(QStringLiteral("classname"), suite);
        xml.writeAttribute(QStringLiteral("time"), time);
        if (line.errors > 0 || line.failedExpectations > 0) {
            xml.writeStartElement(QStringLiteral("failure"));
            xml.writeAttribute(QStringLiteral("message"), line.firstFailure);
            // When a line has both error replies and failed expectations, the type is
            // "expectation".
            xml.writeAttribute(QStringLiteral("type"),
                               line.failedExpectations > 0 ? QStringLiteral("expectation") : QStringLiteral("error"));
            // Example: 2 errors and 1 failed expectation on a line with 10 sent and 2 dropped
            // reads "3 of 12 due: 2 error(s), 1 failed expectation(s); first: …".
            xml.writeCharacters(QStringLiteral("%1 of %2 due: %3 error(s), %4 failed expectation(s); first: %5")
                                    .arg(line.errors + line.failedExpectations)
                                    .arg(line.sent + line.dropped)
                                    .arg(line.errors)
                                    .arg(line.failedExpectations)
                                    .arg(line.firstFailure));
            xml.writeEndElement();
        }
        xml.writeEndElement();
    }
    for (const ThresholdResult &result : report.thresholds) {
        xml.writeStartElement(QStringLiteral("testcase"));
        xml.writeAttribute(QStringLiteral("name"), QStringLiteral("threshold ") + result.threshold.text);
        xml.writeAttribute(QStringLiteral("classname"), suite + QStringLiteral(".thresholds"));
        // Thresholds are judged after the run, so they take no time of their own.
        xml.writeAttribute(QStringLiteral("time"), QStringLiteral("0"));
        if (!result.passed) {
            xml.writeStartElement(QStringLiteral("failure"));
            // The same description serves as both the message attribute and the element text.
            xml.writeAttribute(QStringLiteral("message"), RunThresholds::describe(result));
            xml.writeAttribute(QStringLiteral("type"), QStringLiteral("threshold"));
            xml.writeCharacters(RunThresholds::describe(result));
            xml.writeEndElement();
        }
        xml.writeEndElement();
    }
    xml.writeEndElement(); // testsuite
    xml.writeEndElement(); // testsuites
    xml.writeEndDocument();
    return bytes;
}

// Parses e.g. "json=out.json, html = r.html" into (json, out.json) and (html, r.html), trimming
// blanks around both sides. Any bad item makes the whole result empty and sets `error`, so no
// report is written from a half-parsed option.
QList<QPair<QString, QString>> parseReportList(const QString &text, QString &error)
{
    QList<QPair<QString, QString>> reports;
    for (const QString &item : text.split(QLatin1Char(','))) {
        // With no '=', indexOf gives -1 and left(-1) returns the whole item; the equals < 0 test
        // then rejects it.
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString kind = item.left(equals).trimmed();
        const QString path = equals < 0 ? QString() : item.mid(equals + 1).trimmed();
        // An empty option splits into one empty item and fails here, as does a trailing comma or a
        // path left blank.
        if (equals < 0 || path.isEmpty()
            || (kind != QLatin1String("json") && kind != QLatin1String("junit") && kind != QLatin1String("html"))) {
            error = QStringLiteral("--report wants KIND=FILE items (json, junit, html) separated by commas, not \"%1\"")
                        .arg(item);
            return {};
        }
        // A linear scan is enough, since at most the three known kinds can be held.
        for (const auto &[known, ignored] : reports) {
            if (known == kind) {
                error = QStringLiteral("--report names %1 twice").arg(kind);
                return {};
            }
        }
        reports.append({kind, path});
    }
    return reports;
}

// Unknown kinds are refused before anything touches the disk; parseReportList already restricts
// kinds to these three.
bool write(const QString &kind, const QString &path, const RunReport &report, QString &error)
{
    QByteArray bytes;
    if (kind == QLatin1String("json"))
        bytes = QJsonDocument(toJson(report)).toJson(QJsonDocument::Indented);
    else if (kind == QLatin1String("junit"))
        bytes = junitXml(report);
    else if (kind == QLatin1String("html"))
        bytes = html(report);
    else {
        error = QStringLiteral("unknown report kind %1").arg(kind);
        return false;
    }
    // Written whole or not at all: a CI job never reads half a report.
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and only commit replaces the target. On a failed open,
    // a short write or a failed commit, any existing file at `path` is left as it was, and the
    // error names the kind, the path and the file's reason.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = QStringLiteral("cannot write the %1 report %2: %3").arg(kind, path, file.errorString());
        return false;
    }
    return true;
}

} // namespace RunReports
