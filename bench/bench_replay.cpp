// `qdx replay --speed max` against `qdx run` on the same requests, measured in the same run:
//
//   bench_replay [requests, default 100000] [rounds, default 3] [concurrency, default 16]
//
// It starts a nats-server and qdxd of its own on loopback. The capture is made as a user makes one:
// `qdxd --record QDX` while `qdx run` sends the requests (no-wait), then `qdx capture export`; so
// replay reads what the recorder wrote. Then, on a qdxd without --record (the network gateway) and
// on the embedded simulation, in turns each round:
// - baseline: `qdx run --no-wait --concurrency C --repeat N` of the line the capture was made of;
// - measured: `qdx replay CAPTURE --speed max --concurrency C` of its N records, every reply the
//   same as recorded (else the benchmark fails).
// Rates: as each program reports them (first send to last reply), and over the whole process
// (start-up and, for replay, reading the capture included), with the CPU seconds each process used.
// Target: replay's rate at least 0.8x run's, both ways. Each round's ratio is printed, then the median
// and the spread.
#include "bench/bench_timing.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
const QString Line = QStringLiteral("ZEB PRIVATE JOR INFO * !delay=0");

void fail(const QString &error)
{
    std::fprintf(stderr, "bench_replay: %s\n", qPrintable(error));
    std::exit(1);
}

struct Run
{
    int exitCode = -1;
    QByteArray out, err;
    qint64 wallNs = 0;
    double cpuSeconds = 0;
};

Run qdx(const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral(QDX_BINARY));
    process.setArguments(arguments);
    Run run;
    const double cpuBefore = BenchTiming::cpuSeconds(RUSAGE_CHILDREN);
    bool finished = false;
    run.wallNs = BenchTiming::nanoseconds([&] {
        process.start();
        finished = process.waitForFinished(600'000);
    });
    if (!finished) {
        process.kill();
        process.waitForFinished();
        fail(QStringLiteral("qdx %1 did not end within 10 minutes").arg(arguments.value(0)));
    }
    run.cpuSeconds = BenchTiming::cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Records the requests through a recording qdxd until its stream holds `count`, and exports them.
void record(NatsServerFixture &server, const QString &requestFile, qint64 count, const QString &captureFile)
{
    QdxdProcess recording;
    QString error;
    if (!recording.start(server.qdxdArguments()
                             + QStringList{QStringLiteral("--no-session-store"), QStringLiteral("--record"),
                                           QStringLiteral("QDX"), QStringLiteral("--capture-max-mib"),
                                           QStringLiteral("200")},
                         &error))
        fail(error);
    const QString gateway = server.qdxName(QStringLiteral("QDX"));
    qint64 stored = 0;
    // The recorder drops what its queue cannot hold (and counts it): a short run sends the rest.
    for (int attempt = 0; attempt < 10 && stored < count; ++attempt) {
        const Run run = qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress"),
                             QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("16"),
                             QStringLiteral("--repeat"), QString::number(count - stored), QStringLiteral("--gateway"),
                             gateway, requestFile});
        if (run.exitCode != 0)
            fail(QStringLiteral("recording run failed: ") + QString::fromLocal8Bit(run.err));
        // The last batches are stored within the batch time after their replies.
        const QDeadlineTimer settle(5000);
        qint64 before = -1;
        while (!settle.hasExpired()) {
            QThread::msleep(300);
            const Run exported = qdx({QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--gateway"),
                                      gateway, QStringLiteral("--out"), captureFile});
            if (exported.exitCode != 0)
                fail(QStringLiteral("export failed: ") + QString::fromLocal8Bit(exported.err));
            QFile file(captureFile);
            if (!file.open(QIODevice::ReadOnly))
                fail(QStringLiteral("cannot read ") + captureFile);
            stored = 0;
            while (!file.atEnd())
                stored += file.readLine().endsWith('\n') ? 1 : 0;
            if (stored == before || stored >= count)
                break;
            before = stored;
        }
    }
    recording.terminate();
    recording.waitForExit(30000);
    if (stored < count)
        fail(QStringLiteral("the stream holds %1 records of %2").arg(stored).arg(count));
    if (stored > count) {
        // More than asked for (a retried run overlapped): the first `count` records.
        QFile file(captureFile);
        if (!file.open(QIODevice::ReadWrite))
            fail(QStringLiteral("cannot rewrite ") + captureFile);
        QByteArray kept;
        for (qint64 i = 0; i < count; ++i)
            kept += file.readLine();
        file.resize(0);
        file.write(kept);
    }
    std::printf("recorded %lld requests through qdxd --record and qdx capture export (%.1f MiB)\n",
                static_cast<long long>(count), double(QFileInfo(captureFile).size()) / (1024.0 * 1024.0));
}

struct Figures
{
    double reported = 0; // requests/s as the program reports it
    double wall = 0;     // requests/s over the whole process
    double cpuSeconds = 0;
};

Figures runFigures(const QStringList &gatewayArguments, const QString &requestFile, qint64 count, int concurrency)
{
    const Run run = qdx(QStringList{QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress"),
                                    QStringLiteral("--no-wait"), QStringLiteral("--concurrency"),
                                    QString::number(concurrency), QStringLiteral("--repeat"), QString::number(count)}
                        + gatewayArguments + QStringList{requestFile});
    const QJsonObject summary = QJsonDocument::fromJson(run.out).object();
    if (run.exitCode != 0 || summary.value(QLatin1String("replied")).toInteger() != count)
        fail(QStringLiteral("qdx run failed (%1): %2").arg(run.exitCode).arg(QString::fromLocal8Bit(run.err)));
    return {summary.value(QLatin1String("throughput")).toDouble(), BenchTiming::perSecond(count, run.wallNs),
            run.cpuSeconds};
}

Figures replayFigures(const QString &gateway, const QString &captureFile, qint64 count, int concurrency)
{
    const Run run = qdx({QStringLiteral("replay"), captureFile, QStringLiteral("--gateway"), gateway,
                         QStringLiteral("--speed"), QStringLiteral("max"), QStringLiteral("--concurrency"),
                         QString::number(concurrency), QStringLiteral("--json")});
    const QJsonObject summary = QJsonDocument::fromJson(run.out).object();
    if (run.exitCode != 0 || summary.value(QLatin1String("same")).toInteger() != count)
        fail(QStringLiteral("qdx replay failed (%1): %2 %3")
                 .arg(run.exitCode)
                 .arg(QString::fromLocal8Bit(run.out.left(2000)), QString::fromLocal8Bit(run.err.left(2000))));
    const double seconds = summary.value(QLatin1String("seconds")).toDouble();
    return {seconds > 0 ? double(count) / seconds : 0, BenchTiming::perSecond(count, run.wallNs), run.cpuSeconds};
}

QString spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return QStringLiteral("median %1x (%2x to %3x)")
        .arg(BenchTiming::median(values), 0, 'f', 2)
        .arg(values.front(), 0, 'f', 2)
        .arg(values.back(), 0, 'f', 2);
}

void measure(const QString &title, const QStringList &runGateway, const QString &replayGateway,
             const QString &requestFile, const QString &captureFile, qint64 count, int rounds, int concurrency)
{
    std::printf("%s\n", qPrintable(title));
    std::printf("  %-6s %12s %12s %8s   %12s %12s %8s   %-16s %s\n", "round", "run /s", "run wall/s", "run cpu",
                "replay /s", "replay wall", "rep. cpu", "ratio (reported)", "ratio (wall)");
    std::vector<double> reportedRatios, wallRatios, cpuRatios;
    for (int round = 0; round < rounds; ++round) {
        // In turns, the order swapped every round, so neither gets the quieter moments.
        Figures run, replay;
        if (round % 2 == 0) {
            run = runFigures(runGateway, requestFile, count, concurrency);
            replay = replayFigures(replayGateway, captureFile, count, concurrency);
        } else {
            replay = replayFigures(replayGateway, captureFile, count, concurrency);
            run = runFigures(runGateway, requestFile, count, concurrency);
        }
        reportedRatios.push_back(replay.reported / run.reported);
        wallRatios.push_back(replay.wall / run.wall);
        cpuRatios.push_back(replay.cpuSeconds / run.cpuSeconds);
        std::printf("  %-6d %12.0f %12.0f %7.2fs   %12.0f %12.0f %7.2fs   %15.2fx %11.2fx\n", round + 1, run.reported,
                    run.wall, run.cpuSeconds, replay.reported, replay.wall, replay.cpuSeconds, reportedRatios.back(),
                    wallRatios.back());
        std::fflush(stdout);
    }
    std::printf("  replay/run rate as reported: %s (target >= 0.8x)\n", qPrintable(spread(reportedRatios)));
    std::printf("  replay/run rate over the whole process: %s (target >= 0.8x)\n", qPrintable(spread(wallRatios)));
    std::printf("  replay/run CPU seconds: %s\n", qPrintable(spread(cpuRatios)));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const qint64 count = arguments.size() > 1 ? arguments.at(1).toLongLong() : 100000;
    const int rounds = arguments.size() > 2 ? arguments.at(2).toInt() : 3;
    const int concurrency = arguments.size() > 3 ? arguments.at(3).toInt() : 16;
    if (count < 1 || count > 1000000 || rounds < 1 || concurrency < 1 || concurrency > 10000) {
        std::fprintf(stderr, "usage: bench_replay [requests, 1..1000000] [rounds] [concurrency, 1..10000]\n");
        return 2;
    }
    std::printf("bench_replay: %lld requests, %d rounds, concurrency %d, %d cores\n", static_cast<long long>(count),
                rounds, concurrency, QThread::idealThreadCount());
    QTemporaryDir dir;
    const QString requestFile = dir.filePath(QStringLiteral("requests.txt"));
    const QString captureFile = dir.filePath(QStringLiteral("capture.jsonl"));
    {
        QFile out(requestFile);
        if (!out.open(QIODevice::WriteOnly) || out.write((Line + QLatin1Char('\n')).toUtf8()) < 0)
            fail(QStringLiteral("cannot write ") + requestFile);
    }
    QString error;
    NatsServerFixture server;
    if (!server.start(&error))
        fail(error);
    record(server, requestFile, count, captureFile);

    QdxdProcess plain;
    if (!plain.start(server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")}, &error))
        fail(error);
    const QString network = server.qdxName(QStringLiteral("QDX"));
    // Warm-up: the first start of each program reads its libraries from disk.
    runFigures({QStringLiteral("--gateway"), network}, requestFile, 1000, concurrency);
    measure(QStringLiteral("network gateway (one nats-server, one qdxd without --record)"),
            {QStringLiteral("--gateway"), network}, network, requestFile, captureFile, count, rounds, concurrency);
    // The embedded simulation answers these requests with the same text as qdxd's.
    measure(QStringLiteral("embedded simulation (in the qdx process)"), {}, QStringLiteral("QDX"), requestFile,
            captureFile, count, rounds, concurrency);
    return 0;
}
