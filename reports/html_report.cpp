// The HTML report: one file, no script, no network; every chart is inline SVG drawn here.
#include "reports/run_report.h"

#include <QList>
#include <QPointF>

#include <functional>

#include <algorithm>
#include <cmath>

namespace {
// One plotted series: its legend name, an SVG fill or stroke colour string, and its (x, y) points
// in data units.
struct Series
{
    QString name;
    QString colour;
    QList<QPointF> points;
};

// Every piece of report text goes through here before it enters the HTML or SVG, so '<', '&' and
// quotes in titles, request lines or names cannot break the markup.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// One decimal is enough for SVG pixel coordinates and keeps the page small.
QString num(double value)
{
    return QString::number(value, 'f', 1);
}

// A round step for an axis: 1, 2 or 5 times a power of ten, about `ticks` of them over `span`.
double niceStep(double span, int ticks)
{
    // A zero, negative or NaN span has no scale to divide, so it takes a step of 1.
    if (!(span > 0))
        return 1;
    const double raw = span / ticks;
    // The power of ten at or below raw; for raw = 21 it is 10, and the loop then picks 50 as the
    // first of 10, 20 and 50 that reaches 21.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= factor * power)
            return factor * power;
    }
    // A fallback for when no factor matched inside the loop.
    return 10 * power;
}

// Whole numbers and anything of 100 or more print with no decimals ("250", "3"); the rest keep
// three significant digits ("2.5", "0.125").
QString tickText(double value)
{
    if (std::abs(value) >= 100 || value == std::floor(value))
        return QString::number(value, 'f', 0);
    return QString::number(value, 'g', 3);
}

// A chart with axes, ticks and a legend: lines, or (`bars`) a group of bars per x value, one per
// series side by side. `xLabel` maps an x value to its tick text; x ticks are at least `minXStep` apart
// (whole seconds for the charts over time).
QString lineChart(const QString &id, const QString &title, const QString &yUnit, const QList<Series> &series,
                  const std::function<QString(double)> &xLabel = {}, bool bars = false, double minXStep = 0)
{
    // Two charts side by side on a wide page; the page scales them (viewBox) to its width. The title
    // and the legend sit above the plot, so nothing drawn covers them.
    const int width = 600, height = 260, left = 62, right = 30, top = 44, bottom = 36;
    // The defaults 0 and 1 are overwritten by the first point through `any`, so they never widen a
    // real range. yMax starts at 0, so the y axis always includes zero and negative values never
    // lower it.
    double xMin = 0, xMax = 1, yMax = 0;
    bool any = false;
    for (const Series &s : series) {
        for (const QPointF &p : s.points) {
            xMin = any ? std::min(xMin, p.x()) : p.x();
            xMax = any ? std::max(xMax, p.x()) : p.x();
            yMax = std::max(yMax, p.y());
            any = true;
        }
    }
    // Bars are centred on their x value, so without this half slot the first and last groups would
    // sit half outside the frame.
    if (bars) {
        // Half a slot either side, so the first and last groups stay inside the plot.
        xMin -= 0.5;
        xMax += 0.5;
    }
    // With no points, or all points at one x, the range is forced to one unit, so sx never divides
    // by zero.
    if (!any || xMax <= xMin)
        xMax = xMin + 1;
    // A little room above the highest value, so a flat line does not run along the frame.
    const double topValue = yMax > 0 ? yMax * 1.05 : 1;
    // Example: a highest value of 100 gives topValue 105 and a step of 50, so yMax becomes 150
    // with ticks 0, 50, 100 and 150.
    const double yStep = niceStep(topValue, 5);
    yMax = std::max(yStep, std::ceil(topValue / yStep) * yStep);
    // The plot area is 508 by 180 pixels inside the 600 by 260 chart.
    const double plotW = width - left - right, plotH = height - top - bottom;
    const auto sx = [&](double x) { return left + (x - xMin) / (xMax - xMin) * plotW; };
    // SVG y grows downward, so 0 maps to the plot's bottom edge (224) and yMax to its top (44).
    const auto sy = [&](double y) { return top + plotH - y / yMax * plotH; };

    QString svg =
        QStringLiteral("<svg id=\"%1\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%2\" height=\"%3\" "
                       "viewBox=\"0 0 %2 %3\" role=\"img\" aria-label=\"%4\">\n")
            .arg(id)
            .arg(width)
            .arg(height)
            .arg(esc(title));
    svg += QStringLiteral("<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" fill=\"#fff\"/>\n").arg(width).arg(height);
    svg += QStringLiteral("<text x=\"%1\" y=\"17\" class=\"title\">%2</text>\n").arg(left).arg(esc(title));
    // Running to half a step past yMax keeps the top tick even when the repeated additions land
    // just above yMax.
    for (double y = 0; y <= yMax + yStep / 2; y += yStep) {
        svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" class=\"grid\"/>"
                              "<text x=\"%4\" y=\"%5\" class=\"tick\" text-anchor=\"end\">%6</text>\n")
                   .arg(left)
                   .arg(num(sy(y)))
                   .arg(width - right)
                   .arg(left - 6)
                   .arg(num(sy(y) + 4))
                   .arg(tickText(y));
    }
    // For a run spanning 30 seconds, niceStep(30, 8) gives 5, so the ticks fall at 0, 5 … 30.
    // minXStep stops a short run from getting fractional-second ticks.
    const double xStep = std::max(minXStep, niceStep(xMax - xMin, 8));
    // The first tick is the first multiple of the step at or past xMin. The 1e-9 lets a last tick
    // that lands exactly on xMax survive rounding.
    for (double x = std::ceil(xMin / xStep) * xStep; x <= xMax + 1e-9; x += xStep) {
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"tick\" text-anchor=\"middle\">%3</text>\n")
                   .arg(num(sx(x)))
                   .arg(height - bottom + 16)
                   .arg(esc(xLabel ? xLabel(x) : tickText(x)));
    }
    svg +=
        QStringLiteral(
            "<text x=\"14\" y=\"%1\" class=\"tick\" transform=\"rotate(-90 14 %1)\" text-anchor=\"middle\">%2</text>\n")
            .arg(num(top + plotH / 2))
            .arg(esc(yUnit));
    svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\" class=\"axis\"/><line x1=\"%1\" y1=\"%3\" "
                          "x2=\"%4\" y2=\"%3\" class=\"axis\"/>\n")
               .arg(left)
               .arg(top)
               .arg(top + plotH)
               .arg(width - right);
    // Pixels per x unit. With bars over seconds 0 to 9, the range is -0.5 to 9.5, so slot is 50.8.
    const double slot = plotW / (xMax - xMin); // one x unit
    // Each group fills 80% of its slot, split evenly among the series, and a bar is never narrower
    // than 1 pixel. Two series in a 50.8-pixel slot give bars 20.32 pixels wide.
    const double barW = std::max(1.0, slot * 0.8 / double(std::max<qsizetype>(1, series.size())));
    int legendX = left;
    for (qsizetype i = 0; i < series.size(); ++i) {
        const Series &s = series[i];
        if (bars) {
            for (const QPointF &p : s.points) {
                // Zero and negative values draw no bar, so a quiet second leaves a gap. Bar i
                // starts 0.4 slot left of the x value and is offset by i bar widths, which keeps
                // the group centred.
                if (p.y() > 0)
                    svg +=
                        QStringLiteral("<rect class=\"bar\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"/>")
                            .arg(num(sx(p.x()) - slot * 0.4 + double(i) * barW))
                            .arg(num(sy(p.y())))
                            .arg(num(barW))
                            .arg(num(top + plotH - sy(p.y())))
                            .arg(s.colour);
            }
        } else if (s.points.size() == 1) {
            // One point makes no line: a dot.
            svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>\n")
                       .arg(num(sx(s.points.first().x())), num(sy(s.points.first().y())), s.colour);
        } else if (!s.points.isEmpty()) {
            // Builds the path with a move to the first point ("M") and a line to each later point
            // ("L"), space-separated.
            QString path;
            for (const QPointF &p : s.points)
                path += QStringLiteral("%1%2,%3 ")
                            .arg(path.isEmpty() ? QStringLiteral("M") : QStringLiteral("L"))
                            .arg(num(sx(p.x())))
                            .arg(num(sy(p.y())));
            // trimmed drops the space left after the last point.
            svg += QStringLiteral("<path class=\"line\" d=\"%1\" stroke=\"%2\"/>\n").arg(path.trimmed(), s.colour);
        }
        svg += QStringLiteral("<rect x=\"%1\" y=\"27\" width=\"12\" height=\"4\" fill=\"%2\"/><text x=\"%3\" y=\"33\" "
                              "class=\"tick\">%4</text>\n")
                   .arg(legendX)
                   .arg(s.colour)
                   .arg(legendX + 16)
                   .arg(esc(s.name));
        // The next legend entry is placed by an estimate of 7 pixels per name character, plus 30
        // pixels for the swatch and gap.
        legendX += 30 + int(s.name.size()) * 7;
    }
    svg += QStringLiteral("</svg>\n");
    return svg;
}

// Turns the per-second records into points with x as the run second and y as the value the
// callback picks.
QList<QPointF> seriesOf(const QList<RunSecond> &series, const std::function<double(const RunSecond &)> &value)
{
    QList<QPointF> points;
    points.reserve(series.size());
    for (const RunSecond &s : series)
        points.append(QPointF(double(s.second), value(s)));
    return points;
}

// The percentile curve on a scale of nines: x = -log10(1 - p), so 90, 99, 99.9 lie equally apart.
QList<QPointF> percentileCurve(const LatencyHdr &histogram)
{
    QList<QPointF> points;
    // An empty histogram gives no points, so that series draws neither a line nor a dot.
    if (histogram.count() == 0)
        return points;
    // Steps of 0.05 nines from 0 to 5 give about 101 points. The bound of 5.0001 tolerates the
    // error that builds up over repeated additions of 0.05.
    for (double nines = 0; nines <= 5.0001; nines += 0.05) {
        // 0 nines is percentile 0, 2 nines is 99, and 5 nines is 99.999.
        const double percentile = 100.0 * (1.0 - std::pow(10.0, -nines));
        points.append(QPointF(nines, double(histogram.percentileNs(percentile)) / 1e6));
    }
    return points;
}

// One table row whose cells are all escaped, so callers pass raw text.
QString row(const QStringList &cells, bool head = false)
{
    const QString tag = head ? QStringLiteral("th") : QStringLiteral("td");
    QString text = QStringLiteral("<tr>");
    for (const QString &cell : cells)
        text += QStringLiteral("<%1>%2</%1>").arg(tag, esc(cell));
    return text + QStringLiteral("</tr>\n");
}

// Three decimals of milliseconds for the tables; 1234567 ns becomes "1.235".
QString msText(qint64 ns)
{
    return QString::number(double(ns) / 1e6, 'f', 3);
}
} // namespace

namespace RunReports {

// Builds the body piece by piece (verdict, tables, charts, lines, parameters), then wraps it in
// one page with inline CSS, so opening the file needs nothing else.
QByteArray html(const RunReport &report)
{
    const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    QString body;
    body += QStringLiteral("<h1>%1</h1>\n").arg(esc(report.title));
    // Green needs all four conditions: every threshold passed, counts balanced, no errors and no
    // failed expectations. Any one of them turns the verdict red.
    const bool passed =
        report.thresholdsPassed() && report.balanced() && report.errors() == 0 && report.failedExpectations == 0;
    body += QStringLiteral("<p class=\"verdict %1\">%2</p>\n")
                .arg(passed ? QStringLiteral("pass") : QStringLiteral("fail"),
                     esc(QStringLiteral(
                             "%1 sent, %2 replied, %3 error(s), %4 failed expectation(s), %5 of %6 threshold(s) broken")
                             .arg(report.sent)
                             .arg(report.replied)
                             .arg(report.errors())
                             .arg(report.failedExpectations)
                             .arg(std::count_if(report.thresholds.begin(), report.thresholds.end(),
                                                [](const ThresholdResult &r) { return !r.passed; }))
                             .arg(report.thresholds.size())));

    // The figures side by side, then the charts two a row: a page of the report shows them all.
    body += QStringLiteral("<div class=\"tables\">\n<div>\n<h2>Summary</h2>\n<table id=\"summary\">\n");
    body += row({QStringLiteral("time"), QStringLiteral("min"), QStringLiteral("p50"), QStringLiteral("p90"),
                 QStringLiteral("p99"), QStringLiteral("p99.9"), QStringLiteral("max"), QStringLiteral("count")},
                true);
    // Response and service times share one row layout, with min, p50, p90, p99, p99.9 and max in
    // milliseconds followed by the sample count.
    for (const auto &[name, histogram] :
         {std::pair<QString, const LatencyHdr *>{QStringLiteral("response time ms"), &report.response},
          {QStringLiteral("service time ms"), &report.service}}) {
        body += row({name, msText(histogram->minNs()), msText(histogram->percentileNs(50)),
                     msText(histogram->percentileNs(90)), msText(histogram->percentileNs(99)),
                     msText(histogram->percentileNs(99.9)), msText(histogram->maxNs()),
                     QString::number(histogram->count())});
    }
    body += QStringLiteral("</table>\n</div>\n<div>\n<h2>Counts</h2>\n<table id=\"counts\">\n");
    // The table rows follow the order of this array.
    const std::pair<const char *, qint64> counts[] = {
        {"scheduled", report.scheduled},    {"sent", report.sent},
        {"replied", report.replied},        {"error replies", report.errorReplies},
        {"timed out", report.timedOut},     {"cancelled", report.cancelled},
        {"failed", report.failed},          {"dropped", report.dropped},
        {"late starts", report.lateStarts}, {"failed expectations", report.failedExpectations}};
    for (const auto &[name, value] : counts)
        body += row({QString::fromLatin1(name), QString::number(value)});
    // Replies per second with one decimal, and the elapsed seconds with three.
    body += row({QStringLiteral("throughput"),
                 QString::number(report.throughput(), 'f', 1) + QStringLiteral(" replies/s over ")
                     + QString::number(double(report.elapsedNs) / 1e9, 'f', 3) + QStringLiteral(" s")});
    body += row({QStringLiteral("balance"), report.balanced() ? QStringLiteral("ok") : QStringLiteral("FAILED")});
    body += QStringLiteral("</table>\n</div>\n");

    body += QStringLiteral("<div>\n<h2>Thresholds</h2>\n<table id=\"thresholds\">\n");
    body +=
        row({QStringLiteral("threshold"), QStringLiteral("limit"), QStringLiteral("value"), QStringLiteral("result")},
            true);
    for (const ThresholdResult &result : report.thresholds)
        body +=
            row({result.threshold.text, result.threshold.limitText(), result.valueText,
                 result.passed ? QStringLiteral("passed")
                               : QStringLiteral("BROKEN")
                                     + (result.problem.isEmpty() ? QString() : QStringLiteral(": ") + result.problem)});
    // With no thresholds, one row spanning all four columns says so instead of leaving a
    // header-only table.
    if (report.thresholds.isEmpty())
        body += QStringLiteral("<tr><td colspan=\"4\">none given</td></tr>\n");
    body += QStringLiteral("</table>\n</div>\n</div>\n");

    // X tick text for the per-second charts: 12 becomes "12 s".
    const auto second = [](double x) { return QString::number(x, 'f', 0) + QStringLiteral(" s"); };
    body += QStringLiteral("<h2>Over time, and latency by percentile</h2>\n<div class=\"charts\">\n");
    body += lineChart(QStringLiteral("throughput"), QStringLiteral("Throughput (replies per second)"),
                      QStringLiteral("replies/s"),
                      {{QStringLiteral("replies/s"), QStringLiteral("#1f77b4"),
                        seriesOf(report.series, [](const RunSecond &s) { return double(s.replied); })}},
                      second, false, 1);
    body += lineChart(QStringLiteral("response-time"), QStringLiteral("Response time (from the scheduled time)"),
                      QStringLiteral("ms"),
                      {{QStringLiteral("p50"), QStringLiteral("#2ca02c"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.responseP50Ns); })},
                       {QStringLiteral("p90"), QStringLiteral("#ff7f0e"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.responseP90Ns); })},
                       {QStringLiteral("p99"), QStringLiteral("#d62728"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.responseP99Ns); })}},
                      second, false, 1);
    body += lineChart(QStringLiteral("service-time"), QStringLiteral("Service time (from when it left)"),
                      QStringLiteral("ms"),
                      {{QStringLiteral("p50"), QStringLiteral("#2ca02c"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.serviceP50Ns); })},
                       {QStringLiteral("p90"), QStringLiteral("#ff7f0e"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.serviceP90Ns); })},
                       {QStringLiteral("p99"), QStringLiteral("#d62728"),
                        seriesOf(report.series, [&](const RunSecond &s) { return ms(s.serviceP99Ns); })}},
                      second, false, 1);
    // This chart is the only one drawn as bars, with the errors and failed-expectation bars side
    // by side in each second.
    body += lineChart(QStringLiteral("errors"), QStringLiteral("Errors and failed expectations per second"),
                      QStringLiteral("per second"),
                      {{QStringLiteral("errors"), QStringLiteral("#d62728"),
                        seriesOf(report.series, [](const RunSecond &s) { return double(s.errors); })},
                       {QStringLiteral("failed expectations"), QStringLiteral("#9467bd"),
                        seriesOf(report.series, [](const RunSecond &s) { return double(s.failedExpectations); })}},
                      second, true, 1);
    // Turns a point on the nines axis back into a percentile, with up to six significant digits so
    // that 3 nines reads "99.9%" and 5 nines reads "99.999%".
    const auto percentileLabel = [](double nines) {
        const double percentile = 100.0 * (1.0 - std::pow(10.0, -nines));
        return QString::number(percentile, 'g', 6) + u'%';
    };
    // No minXStep is given here. Over 0 to 5 nines, niceStep picks a step of 1, so the ticks read
    // 0%, 90%, 99% and so on.
    body += lineChart(QStringLiteral("percentiles"), QStringLiteral("Latency by percentile (whole run)"),
                      QStringLiteral("ms"),
                      {{QStringLiteral("response time"), QStringLiteral("#d62728"), percentileCurve(report.response)},
                       {QStringLiteral("service time"), QStringLiteral("#1f77b4"), percentileCurve(report.service)}},
                      percentileLabel);
    body += QStringLiteral("</div>\n");

    // The request-lines table is left out entirely when the report has no lines.
    if (!report.lines.isEmpty()) {
        body += QStringLiteral("<h2>Request lines</h2>\n<table id=\"lines\">\n");
        body +=
            row({QStringLiteral("line"), QStringLiteral("request"), QStringLiteral("sent"), QStringLiteral("replied"),
                 QStringLiteral("errors"), QStringLiteral("failed expectations"), QStringLiteral("first failure")},
                true);
        for (const RunReport::Line &line : report.lines)
            body +=
                row({QString::number(line.number), line.text, QString::number(line.sent), QString::number(line.replied),
                     QString::number(line.errors), QString::number(line.failedExpectations), line.firstFailure});
        body += QStringLiteral("</table>\n");
    }
    body += QStringLiteral("<h2>Run parameters</h2>\n<table id=\"parameters\">\n");
    // The start time is shown in UTC, in ISO form without milliseconds.
    body += row({QStringLiteral("started"), report.startedAt.toUTC().toString(Qt::ISODate)});
    for (const auto &[name, value] : report.parameters)
        body += row({name, value});
    body += QStringLiteral("</table>\n");

    // The title is escaped here, while the body is inserted as it stands because each of its
    // pieces was escaped when it was built.
    const QString page =
        QStringLiteral(
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>%1</title>\n<style>\n"
            "body{font-family:sans-serif;margin:24px;color:#222}table{border-collapse:collapse;margin:8px 0 16px}"
            "td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}th{background:#f0f0f0}"
            ".verdict{font-weight:bold;padding:6px}.pass{background:#dfd}.fail{background:#fdd}"
            ".tables{display:flex;flex-wrap:wrap;gap:0 32px;align-items:flex-start}"
            ".charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(480px,1fr));gap:12px;margin:8px 0 16px}"
            ".chart{display:block;width:100%;height:auto;box-sizing:border-box;border:1px solid #ddd}"
            ".title{font-size:14px;font-weight:bold}"
            ".tick{font-size:11px;fill:#444}.grid{stroke:#eee}.axis{stroke:#888}.line{fill:none;stroke-width:1.5}\n"
            "</style>\n</head>\n<body>\n%2</body>\n</html>\n")
            .arg(esc(report.title), body);
    // UTF-8, matching the page's meta charset.
    return page.toUtf8();
}

} // namespace RunReports
