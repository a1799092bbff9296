// `qdx run` as a load tool next to the gateway library it stands on, measured in the same run:
//
//   bench_qdx [requests per round, default 200000] [rounds, default 3]
//
// Baseline: the library's no-wait rate, ZEBSendPrivate -> ZEBReplyPrivate one after another, as
// bench_gateway measures it. Measured: the built qdx program, `qdx run` over the same request with
// !delay=0, no-wait, concurrency 64, the fixed count; its rate is the one its JSON summary reports
// (first send to last reply). Each figure is the best of its rounds. Target: at least 0.7x.
//
// Then, in the same process:
// - reports: the same run with expectations on every line, thresholds and all reports on (--report
//   junit, json, html and --samples) against it without them. Target: at least 0.9x.
// - the HDR histogram's record, in ns, against appending to a vector (what the run kept before), over
//   values spread from 1 us to 1 s. Target: at most 30 ns.
// - the schedule: --arrival-rate 50000 for 10 s (open model, the same line): the rate achieved over
//   the schedule within 1 % of the target, the lag from scheduled to sent at p99 at most 1 ms; then
//   the highest rate of a ladder that holds within 1 % for 3 s, next to the closed-model rate above.
//   Beside them, the machine's own wake-up lateness: a lag below it is out of any program's reach.
#include "bench/bench_timing.h"
#include "gateway/api/gateway_client.h"
#include "gateway/stats/hdr_histogram.h"
#include "gateway/transport/embedded_gateway.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

class Sink final : public QObject
{
    Q_OBJECT
public:
    std::function<void()> next;

    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16, qint16, const QString &, const QString &, const QString &,
                                       const QString &, const QString &, const QString &, const QString &,
                                       const QString &, const QString &)
    {
        if (next)
            next();
        return 0;
    }
};

namespace {
const QString Line = QStringLiteral("ZEB PRIVATE JOR INFO * !delay=0");

double libraryNoWait(GatewayClient &client, Sink &sink, qint64 count)
{
    QString context = QStringLiteral("bench_qdx");
    QString ci = QStringLiteral("JOR");
    QVariant name = QString(), cacheIndex = QVariant::fromValue(qint16(0)), tag = QStringLiteral("Tag"),
             term = QStringLiteral("@@TERM"), key = QStringLiteral("KEY1.1"), vondrel = QStringLiteral("*"),
             server = QStringLiteral("*"), optional, requestId;
    return BenchTiming::chainedPerSecond(count, sink.next, [&] {
        QObject *callback = &sink;
        QString request = QStringLiteral("INFO * !delay=0");
        return client.ZEBSendPrivate(callback, context, ci, request, name, cacheIndex, tag, term, key, vondrel, server,
                                     optional, requestId)
               == 0;
    });
}

QJsonObject qdxJson(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.setProgram(QStringLiteral(QDX_BINARY));
    process.setArguments(QStringList{QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress")}
                         + arguments);
    process.start();
    if (!process.waitForFinished(600'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (exitCode)
        *exitCode = process.exitCode();
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// The rate of a closed-model no-wait run of `count` requests, with `more` options; 0 when a reply
// was missing.
double reportsRun(const QString &file, qint64 count, const QStringList &more)
{
    const QJsonObject summary =
        qdxJson(QStringList{QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("64"),
                            QStringLiteral("--repeat"), QString::number(count)}
                + more + QStringList{file});
    if (summary.value(QLatin1String("replied")).toInteger() != count)
        return 0;
    return summary.value(QLatin1String("throughput")).toDouble();
}

struct ScheduleFigures
{
    double achieved = 0; // sent per second over the schedule
    double lagP99Ms = 0;
    qint64 dropped = 0;
};

ScheduleFigures scheduled(const QString &file, double rate, int seconds)
{
    const QJsonObject summary =
        qdxJson({QStringLiteral("--arrival-rate"), QString::number(rate, 'f', 0), QStringLiteral("--duration"),
                 QStringLiteral("%1s").arg(seconds), QStringLiteral("--max-in-flight"), QStringLiteral("10000"),
                 QStringLiteral("--max-errors"), QStringLiteral("1000000000"), file});
    ScheduleFigures figures;
    // Sent over the time from the first send to the last reply (replies come at once): a run that
    // falls behind its schedule sends the rest late and takes longer.
    figures.achieved = double(summary.value(QLatin1String("sent")).toInteger())
                       / std::max(double(seconds), summary.value(QLatin1String("elapsedS")).toDouble());
    figures.lagP99Ms =
        summary.value(QLatin1String("schedule_lag_ms")).toObject().value(QLatin1String("p99")).toDouble();
    figures.dropped = summary.value(QLatin1String("dropped")).toInteger();
    return figures;
}

bool holds(const ScheduleFigures &figures, double rate)
{
    return figures.dropped == 0 && std::abs(figures.achieved - rate) <= rate * 0.01;
}

struct QdxFigures
{
    double reported = 0; // replies/s from first send to last reply, as qdx reports it
    double wall = 0;     // requests/s over the whole process, start-up included
};

QdxFigures qdxRun(const QString &file, qint64 count)
{
    QProcess process;
    process.setProgram(QStringLiteral(QDX_BINARY));
    process.setArguments({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress"),
                          QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("64"),
                          QStringLiteral("--repeat"), QString::number(count), file});
    bool finished = false;
    const qint64 wallNs = BenchTiming::nanoseconds([&] {
        process.start();
        finished = process.waitForFinished(600'000);
    });
    if (!finished || process.exitCode() != 0) {
        std::fprintf(stderr, "qdx run failed (%d): %s\n", process.exitCode(),
                     process.readAllStandardError().constData());
        return {};
    }
    const QJsonObject summary = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (summary.value(QLatin1String("replied")).toInteger() != count
        || !summary.value(QLatin1String("balanced")).toBool()) {
        std::fprintf(stderr, "qdx run did not get every reply\n");
        return {};
    }
    return {summary.value(QLatin1String("throughput")).toDouble(), BenchTiming::perSecond(count, wallNs)};
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 count = std::max<qint64>(1000, args.value(1, QStringLiteral("200000")).toLongLong());
    const int rounds = std::max(1, args.value(2, QStringLiteral("3")).toInt());

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("requests.txt"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write((Line + QLatin1Char('\n')).toUtf8()) < 0)
            return 1;
    }

    // The same line with expectations under it, for the judged run with reports.
    const QString judgedFile = dir.filePath(QStringLiteral("judged.txt"));
    {
        QFile out(judgedFile);
        if (!out.open(QIODevice::WriteOnly)
            || out.write((Line + QStringLiteral("\n  expect status 0\n  expect within 10s\n")).toUtf8()) < 0)
            return 1;
    }

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    Sink sink;
    libraryNoWait(*client, sink, 1000); // warm-up
    qdxRun(file, 1000);

    double library = 0;
    QdxFigures best;
    for (int round = 0; round < rounds; ++round) {
        library = std::max(library, libraryNoWait(*client, sink, count));
        const QdxFigures figures = qdxRun(file, count);
        best.reported = std::max(best.reported, figures.reported);
        best.wall = std::max(best.wall, figures.wall);
    }
    if (library <= 0 || best.reported <= 0)
        return 1;

    const double ratio = best.reported / library;
    std::printf("bench_qdx: %lld requests per round, best of %d rounds (\"%s\")\n", static_cast<long long>(count),
                rounds, qPrintable(Line));
    std::printf("  baseline  library no-wait, one after another  %10.0f replies/s\n", library);
    std::printf("  qdx run   no-wait, concurrency 64             %10.0f replies/s  %5.2fx baseline\n", best.reported,
                ratio);
    std::printf("  qdx run   whole process, start-up included    %10.0f requests/s %5.2fx baseline\n", best.wall,
                best.wall / library);
    std::printf("  target: qdx run at least 0.7x the library's no-wait rate: %s\n", ratio >= 0.7 ? "met" : "NOT met");

    // Reports: expectations and a threshold on the line, every report and the samples file, against
    // none of them.
    const QString junit = dir.filePath(QStringLiteral("r.xml")), json = dir.filePath(QStringLiteral("r.json")),
                  html = dir.filePath(QStringLiteral("r.html")), samples = dir.filePath(QStringLiteral("r.csv"));
    const QStringList reportOptions = {
        QStringLiteral("--threshold"), QStringLiteral("line:1 p99<10s"),
        QStringLiteral("--threshold"), QStringLiteral("errors=0"),
        QStringLiteral("--threshold"), QStringLiteral("failed-expectations=0"),
        QStringLiteral("--report"),    QStringLiteral("junit=%1,json=%2,html=%3").arg(junit, json, html),
        QStringLiteral("--samples"),   samples};
    // Rounds taken in turns, so a change in the machine's load falls on both alike; the best of each.
    double plain = 0, withReports = 0;
    for (int round = 0; round < rounds; ++round) {
        plain = std::max(plain, reportsRun(file, count, {}));
        withReports = std::max(withReports, reportsRun(judgedFile, count, reportOptions));
    }
    const double reportRatio = plain > 0 ? withReports / plain : 0;
    std::printf("  qdx run   without reports                     %10.0f replies/s\n", plain);
    std::printf("  qdx run   expectations, thresholds, reports   %10.0f replies/s  %5.2fx without\n", withReports,
                reportRatio);
    std::printf("  target: expectations and reports on at least 0.9x the run without them: %s\n",
                reportRatio >= 0.9 ? "met" : "NOT met");

    // The histogram's record against appending to a vector.
    {
        constexpr int Values = 1 << 16;
        constexpr qint64 Records = 20'000'000;
        std::vector<qint64> values(Values);
        QRandomGenerator random(29);
        for (qint64 &value : values)
            value = qint64(
                std::exp(std::log(1000.0) + random.bounded(std::log(1e9) - std::log(1000.0)))); // 1 us .. 1 s in ns
        LatencyHdr hdr;
        const qint64 hdrNs = BenchTiming::bestNanoseconds(3, [&] {
            hdr.reset();
            for (qint64 i = 0; i < Records; ++i)
                hdr.recordNs(values[size_t(i & (Values - 1))]);
        });
        std::vector<qint64> kept;
        const qint64 vectorNs = BenchTiming::bestNanoseconds(3, [&] {
            kept.clear();
            kept.reserve(size_t(Records));
            for (qint64 i = 0; i < Records; ++i)
                kept.push_back(values[size_t(i & (Values - 1))]);
        });
        const double each = double(hdrNs) / double(Records);
        std::printf("  HDR record                                    %10.2f ns    (p99 %lld us of %lld)\n", each,
                    static_cast<long long>(hdr.percentileNs(99) / 1000), static_cast<long long>(hdr.count()));
        std::printf("  baseline  vector append                       %10.2f ns    %5.2fx baseline\n",
                    double(vectorNs) / double(Records), each / (double(vectorNs) / double(Records)));
        std::printf("  target: HDR record at most 30 ns: %s\n", each <= 30 ? "met" : "NOT met");
    }

    // The machine's own floor for any schedule: how late a thread wakes from sleeping until a time
    // 100 us ahead, over 2 s. On a loaded machine the scheduler, not qdx, sets this.
    {
        LatencyHdr lateness;
        const auto start = std::chrono::steady_clock::now();
        auto due = start;
        while (due - start < std::chrono::seconds(2)) {
            due += std::chrono::microseconds(100);
            std::this_thread::sleep_until(due);
            lateness.recordNs(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count());
        }
        std::printf("  baseline  a thread's wake-up lateness        p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                    double(lateness.percentileNs(50)) / 1e6, double(lateness.percentileNs(99)) / 1e6,
                    double(lateness.maxNs()) / 1e6);
    }

    // The schedule at 50000 per second for 10 s, then the highest rate that holds.
    const double target = 50000;
    const ScheduleFigures fifty = scheduled(file, target, 10);
    std::printf(
        "  open model --arrival-rate 50000 for 10 s     %10.0f sent/s   %+.2f %%  lag p99 %.3f ms  dropped %lld\n",
        fifty.achieved, (fifty.achieved / target - 1) * 100, fifty.lagP99Ms, static_cast<long long>(fifty.dropped));
    std::printf("  target: within 1 %% of the rate and lag p99 at most 1 ms: %s\n",
                holds(fifty, target) && fifty.lagP99Ms <= 1.0 ? "met" : "NOT met");
    double highest = 0;
    for (const double rate : {25000.0, 50000.0, 75000.0, 100000.0, 150000.0, 200000.0, 300000.0, 400000.0}) {
        const ScheduleFigures figures = scheduled(file, rate, 3);
        std::printf("    %8.0f/s for 3 s: %10.0f sent/s  lag p99 %8.3f ms  %s\n", rate, figures.achieved,
                    figures.lagP99Ms, holds(figures, rate) ? "holds" : "does not hold");
        if (!holds(figures, rate))
            break;
        highest = rate;
    }
    std::printf(
        "  highest arrival rate held within 1 %%          %10.0f/s   closed model (concurrency 64) %.0f replies/s\n",
        highest, best.reported);
    return 0;
}

#include "bench_qdx.moc"
