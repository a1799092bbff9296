/*
 * Reads threshold expressions such as `line:3 service-p99<=20ms` into Threshold values and judges
 * them against a finished RunReport. parse converts each limit to the unit judge compares in:
 * nanoseconds for times, a fraction of due requests for error shares, replies per second for
 * rates, and a plain number for counts. judge finds the request line a threshold names, if any,
 * and picks that line's or the whole run's response or service histogram. It then reads the value,
 * applies the operator, and formats the value the way limitText formats the limit, so describe can
 * print both side by side.
 */
#include "reports/run_thresholds.h"

#include "reports/run_report.h"

#include <QRegularExpression>

#include <cmath>

namespace {
// Rounds to three decimals, then trims the fraction: 50.000 gives "50", 0.100 gives "0.1",
// 912.4134 gives "912.413". Zeros are stripped only after a point, so 500 stays "500".
QString number(double value)
{
    // Up to three decimals, no trailing zeros: 50, 0.1, 912.413
    QString text = QString::number(value, 'f', 3);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

// Both "=" and "==" parse as Equal, so an equality threshold prints back with a single "=".
QString opText(Threshold::Op op)
{
    switch (op) {
    case Threshold::Op::Less:
        return QStringLiteral("<");
    case Threshold::Op::LessEqual:
        return QStringLiteral("<=");
    case Threshold::Op::Greater:
        return QStringLiteral(">");
    case Threshold::Op::GreaterEqual:
        return QStringLiteral(">=");
    case Threshold::Op::Equal:
        return QStringLiteral("=");
    }
    return {};
}

// Nanoseconds to milliseconds text: 50000000 gives "50 ms", 1234567 gives "1.235 ms".
QString msText(double ns)
{
    return number(ns / 1e6) + QStringLiteral(" ms");
}
} // namespace

bool Threshold::latency() const
{
    return metric == Metric::Percentile || metric == Metric::Min || metric == Metric::Max || metric == Metric::Mean;
}

// The limit in the units it was given in: p99<50ms holds 5e7 and prints "< 50 ms"; errors<0.1%
// holds 0.001 and prints "< 0.1%".
QString Threshold::limitText() const
{
    QString value;
    if (latency())
        value = msText(limit);
    else if (metric == Metric::ErrorRatio)
        value = number(limit * 100) + QLatin1Char('%');
    else if (metric == Metric::Rate)
        value = number(limit) + QStringLiteral("/s");
    else
        value = number(limit);
    return opText(op) + u' ' + value;
}

std::optional<Threshold> Threshold::parse(const QString &given, QString &error)
{
    // Captures, in order: the line number, the service- prefix, the metric word or pNN with up to
    // three decimals, the operator, a decimal value and the unit. Signs and exponents do not
    // match, so a limit is never negative.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(?:line:(\d{1,9})\s+)?(service-)?([a-z-]+|p\d{1,3}(?:\.\d{1,3})?)\s*(<=|>=|<|>|==?)\s*(\d+(?:\.\d+)?)\s*(us|µs|ms|s|%|/s)?\s*$)"));
    const QRegularExpressionMatch match = pattern.match(given);
    const auto refuse = [&](const QString &why) {
        error = QStringLiteral("threshold \"%1\": %2").arg(given, why);
        return std::nullopt;
    };
    if (!match.hasMatch())
        return refuse(QStringLiteral("write it as [line:N] METRIC OP VALUE, e.g. p99<50ms, errors<0.1%, "
                                     "rate>=1000/s, failed-expectations=0"));
    Threshold t;
    t.text = given.trimmed();
    // At most nine digits, so toInt cannot overflow; line:0 matches the pattern and is refused
    // below.
    t.line = match.captured(1).isEmpty() ? 0 : match.captured(1).toInt();
    if (!match.captured(1).isEmpty() && t.line < 1)
        return refuse(QStringLiteral("line numbers start at 1"));
    t.service = !match.captured(2).isEmpty();
    const QString metric = match.captured(3);
    const QString op = match.captured(4);
    t.op = op == QLatin1String("<")    ? Op::Less
           : op == QLatin1String("<=") ? Op::LessEqual
           : op == QLatin1String(">")  ? Op::Greater
           : op == QLatin1String(">=") ? Op::GreaterEqual
                                       : Op::Equal;
    t.limit = match.captured(5).toDouble();
    const QString unit = match.captured(6);
    // A p followed by a digit is a percentile. p999 reads as 999 and is refused, so 99.9 is
    // written p99.9; p0 fails the > 0 test and p100 the < 100 test.
    if (metric.startsWith(QLatin1Char('p')) && metric.size() > 1 && metric.at(1).isDigit()) {
        t.metric = Metric::Percentile;
        t.percentile = metric.mid(1).toDouble();
        if (!(t.percentile > 0) || t.percentile >= 100)
            return refuse(QStringLiteral("a percentile lies between p0 and p100, such as p50, p99 or p99.9"));
    } else if (metric == QLatin1String("min")) {
        t.metric = Metric::Min;
    } else if (metric == QLatin1String("max")) {
        t.metric = Metric::Max;
    } else if (metric == QLatin1String("mean")) {
        t.metric = Metric::Mean;
    } else if (metric == QLatin1String("errors")) {
        // The same word counts or shares: errors<5 is a count, errors<0.1% becomes ErrorRatio.
        t.metric = unit == QLatin1String("%") ? Metric::ErrorRatio : Metric::Errors;
    } else if (metric == QLatin1String("rate")) {
        t.metric = Metric::Rate;
    } else if (metric == QLatin1String("failed-expectations")) {
        t.metric = Metric::FailedExpectations;
    } else {
        return refuse(QStringLiteral("unknown measure \"%1\"; known: pNN (p50, p99.9), min, max, mean, "
                                     "service-pNN, errors, rate, failed-expectations")
                          .arg(metric));
    }
    // The pattern accepts service- before any word, e.g. service-errors; only the four time
    // metrics may keep it.
    if (t.service && !t.latency())
        return refuse(QStringLiteral("service- goes with a time: service-p99, service-max"));
    if (t.latency()) {
        // Times become nanoseconds: 50ms gives 5e7, 200us 2e5, 2s 2e9. A time with no unit, or
        // with % or /s, is refused.
        if (unit == QLatin1String("us") || unit == QStringLiteral("µs"))
            t.limit *= 1e3;
        else if (unit == QLatin1String("ms"))
            t.limit *= 1e6;
        else if (unit == QLatin1String("s"))
            t.limit *= 1e9;
        else
            return refuse(QStringLiteral("a time wants its unit: us, ms or s"));
    } else if (t.metric == Metric::ErrorRatio) {
        // Percent to fraction, the form judge computes its ratio in: 0.1% becomes 0.001.
        t.limit /= 100;
    } else if (t.metric == Metric::Rate) {
        if (!unit.isEmpty() && unit != QLatin1String("/s"))
            return refuse(QStringLiteral("a rate is in requests per second: rate>=1000/s"));
    } else if (!unit.isEmpty()) {
        return refuse(QStringLiteral("a count takes no unit (errors may be given in %)"));
    }
    return t;
}

namespace RunThresholds {

QList<ThresholdResult> judge(const QList<Threshold> &thresholds, const RunReport &report)
{
    QList<ThresholdResult> results;
    for (const Threshold &threshold : thresholds) {
        ThresholdResult result;
        result.threshold = threshold;
        const RunReport::Line *line = nullptr;
        if (threshold.line > 0) {
            // There is no break, so when several lines carry the same number the last one is used.
            for (const RunReport::Line &candidate : report.lines) {
                if (candidate.number == threshold.line)
                    line = &candidate;
            }
            if (!line) {
                result.problem = QStringLiteral("no request on line %1 of the file").arg(threshold.line);
                result.valueText = QStringLiteral("(none)");
                results.append(result);
                continue;
            }
        }
        // A line's histograms are shared pointers and may be null; a null or empty histogram
        // leaves the value 0 and ends in "no replies to measure" below.
        const LatencyHdr *histogram = nullptr;
        if (threshold.latency()) {
            if (line)
                histogram = threshold.service ? line->service.get() : line->response.get();
            else
                histogram = threshold.service ? &report.service : &report.response;
        }
        // A share of the requests that were due: sent or dropped.
        const qint64 total = line ? line->sent + line->dropped : report.sent + report.dropped;
        // Both the line's error count and report.errors() include dropped requests, just as total
        // does.
        const qint64 errors = line ? line->errors : report.errors();
        switch (threshold.metric) {
        case Threshold::Metric::Percentile:
            result.value = histogram ? double(histogram->percentileNs(threshold.percentile)) : 0;
            break;
        case Threshold::Metric::Min:
            result.value = histogram ? double(histogram->minNs()) : 0;
            break;
        case Threshold::Metric::Max:
            result.value = histogram ? double(histogram->maxNs()) : 0;
            break;
        case Threshold::Metric::Mean:
            result.value = histogram ? histogram->meanNs() : 0;
            break;
        case Threshold::Metric::Errors:
            result.value = double(errors);
            break;
        case Threshold::Metric::ErrorRatio:
            // E.g. 3 errors of 997 sent and 3 dropped: 3 / 1000 = 0.003, shown as "0.3%". With
            // nothing due the ratio is 0, not a division by zero.
            result.value = total > 0 ? double(errors) / double(total) : 0;
            break;
        case Threshold::Metric::Rate:
            // A line's replies are also divided by the whole run's elapsed time: 5000 replies over
            // 2.5e9 ns give 2000/s.
            result.value = report.elapsedNs > 0
                               ? double(line ? line->replied : report.replied) * 1e9 / double(report.elapsedNs)
                               : 0;
            break;
        case Threshold::Metric::FailedExpectations:
            result.value = double(line ? line->failedExpectations : report.failedExpectations);
            break;
        }
        // Checked after the switch, so value may already be set; passed stays false for a result
        // with a problem.
        if (threshold.latency() && (!histogram || histogram->count() == 0)) {
            result.problem = QStringLiteral("no replies to measure");
            result.valueText = QStringLiteral("(none)");
            results.append(result);
            continue;
        }
        const double value = result.value;
        const double limit = threshold.limit;
        switch (threshold.op) {
        case Threshold::Op::Less:
            result.passed = value < limit;
            break;
        case Threshold::Op::LessEqual:
            result.passed = value <= limit;
            break;
        case Threshold::Op::Greater:
            result.passed = value > limit;
            break;
        case Threshold::Op::GreaterEqual:
            result.passed = value >= limit;
            break;
        case Threshold::Op::Equal:
            // A 1e-9 tolerance lets a value reached through floating arithmetic equal its limit;
            // whole counts still compare exactly.
            result.passed = std::abs(value - limit) < 1e-9;
            break;
        }
        // Same units as limitText, except rates, which keep one untrimmed decimal: 2000 gives
        // "2000.0/s".
        if (threshold.latency())
            result.valueText = msText(value);
        else if (threshold.metric == Threshold::Metric::ErrorRatio)
            result.valueText = number(value * 100) + QLatin1Char('%');
        else if (threshold.metric == Threshold::Metric::Rate)
            result.valueText = QString::number(value, 'f', 1) + QStringLiteral("/s");
        else
            result.valueText = number(value);
        results.append(result);
    }
    return results;
}

// E.g. "p99<50ms: limit < 50 ms, value 912.413 ms", with the problem in parentheses when the
// threshold could not be judged.
QString describe(const ThresholdResult &result)
{
    QString text = QStringLiteral("%1: limit %2, value %3")
                       .arg(result.threshold.text, result.threshold.limitText(), result.valueText);
    if (!result.problem.isEmpty())
        text += QStringLiteral(" (") + result.problem + u')';
    return text;
}

} // namespace RunThresholds
