#pragma once

#include "gateway/stats/hdr_histogram.h"
#include "gateway/stats/run_series.h"
#include "reports/run_thresholds.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

// What the expectations of a run's request lines said over the run.
struct ExpectationCounts
{
    static constexpr int KeptReports = 10;

    qint64 checked = 0;        // replies checked against expectations
    qint64 failed = 0;         // of those, replies that failed one or more
    qint64 expectedErrors = 0; // replies with an error status that their line's status expectation accepted
    QStringList reports;       // the first KeptReports failures, each "FILE:LINE: TEXT" and its failures

    void merge(const ExpectationCounts &other);
};

// What a run (a `qdx run`, or the library's life as Kelvo's statistics window sees it) did, in the
// shape every report writer reads: counts, whole-run latency histograms, the per-second series, the
// request lines with their outcomes, and the verdict of the thresholds. Widget-free, so qdx, Kelvo
// and later tools write the same JSON, JUnit and HTML from it.
struct RunReport
{
    struct Line
    {
        int number = 0; // in the file
        QString text;
        qint64 sent = 0;
        qint64 dropped = 0; // open model: due but never sent (also counted in errors)
        qint64 replied = 0;
        qint64 errors = 0;
        qint64 failedExpectations = 0;
        QString firstFailure;                 // what the first error or failed expectation of this line said
        std::shared_ptr<LatencyHdr> response; // only for lines a threshold names
        std::shared_ptr<LatencyHdr> service;
    };

    QString title; // "qdx run smoke.txt"
    QString file;  // the request file; empty for none
    QDateTime startedAt;
    QList<QPair<QString, QString>> parameters; // the run's options as the operator gave them

    qint64 scheduled = 0; // open model: requests the schedule called for; closed model: = sent
    qint64 sent = 0;
    qint64 replied = 0;
    qint64 errorReplies = 0;
    qint64 timedOut = 0;
    qint64 cancelled = 0;
    qint64 failed = 0;
    qint64 outstanding = 0; // still waiting when the report was made (a live window's report)
    qint64 dropped = 0;     // open model: never sent, still waiting for a slot after their time-out
    qint64 lateStarts = 0;  // open model: sent later than scheduled because the in-flight limit was reached
    qint64 lateReplies = 0;
    qint64 failedExpectations = 0; // replies that failed an expectation (= expectations.failed)
    qint64 mismatched = 0;         // status-0 replies without their line's request text (qdx run --expect-echo)
    ExpectationCounts expectations;
    qint64 elapsedNs = 0;
    bool openModel = false;
    bool interrupted = false;
    bool stoppedOnError = false;
    bool stoppedOnFailure = false; // at the first failed expectation (qdx run --stop-on-failure)
    QString firstError;

    LatencyHdr response;    // from the scheduled time (closed model: from when it left)
    LatencyHdr service;     // from when it left
    LatencyHdr scheduleLag; // open model: from the scheduled time to when it left
    QList<RunSecond> series;
    QList<Line> lines;
    QList<ThresholdResult> thresholds;

    qint64 errors() const { return errorReplies + mismatched + timedOut + failed + dropped; }
    bool balanced() const { return sent == replied + timedOut + cancelled + failed + outstanding; }
    double throughput() const { return elapsedNs > 0 ? double(replied) * 1e9 / double(elapsedNs) : 0; }
    bool thresholdsPassed() const;
};

namespace RunReports {

// The percentiles every report gives, with their JSON names.
struct Percentile
{
    const char *name; // "p50"
    double percentile;
};
inline constexpr Percentile Percentiles[] = {{"p50", 50}, {"p90", 90}, {"p99", 99}, {"p999", 99.9}};

// {"min", "p50", "p90", "p99", "p999", "max"} in milliseconds; "count" too.
QJsonObject latencyObject(const LatencyHdr &histogram);
QJsonObject toJson(const RunReport &report);
QByteArray junitXml(const RunReport &report);
QByteArray html(const RunReport &report);

// The kind=FILE list of --report: json, junit, html. Empty `error` when it reads well.
QList<QPair<QString, QString>> parseReportList(const QString &text, QString &error);
// Writes one report; false and `error` set when the file cannot be written.
bool write(const QString &kind, const QString &path, const RunReport &report, QString &error);

} // namespace RunReports
