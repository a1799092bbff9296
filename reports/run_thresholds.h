#pragma once

#include <QList>
#include <QString>

#include <optional>

struct RunReport;

// A pass mark of a run: `p99<50ms`, `p99.9<200ms`, `errors<0.1%`, `rate>=1000/s`,
// `failed-expectations=0`, optionally for one request line: `line:3 p95<20ms`.
struct Threshold
{
    enum class Metric { Percentile, Min, Max, Mean, Errors, ErrorRatio, Rate, FailedExpectations };
    enum class Op { Less, LessEqual, Greater, GreaterEqual, Equal };

    QString text; // as given
    Metric metric = Metric::Percentile;
    bool service = false; // a latency of the service time (`service-p99`), else the response time
    double percentile = 0;
    Op op = Op::Less;
    double limit = 0; // nanoseconds for times, a fraction for `%`, a count or a rate
    int line = 0;     // 0: the whole run, else the request file's line number

    // Reads one threshold; nothing and `error` set when it does not read.
    static std::optional<Threshold> parse(const QString &text, QString &error);
    bool latency() const;
    QString limitText() const;
};

struct ThresholdResult
{
    Threshold threshold;
    bool passed = false;
    double value = 0;
    QString valueText;
    QString problem; // set when it could not be judged (an unknown line): that counts as broken
};

namespace RunThresholds {
// Judges every threshold against the report.
QList<ThresholdResult> judge(const QList<Threshold> &thresholds, const RunReport &report);
// "p99<50ms: limit 50 ms, value 912.4 ms"
QString describe(const ThresholdResult &result);
} // namespace RunThresholds
