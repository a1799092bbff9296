// The network gateway against raw NATS, measured in the same run on nats-servers of its own: one
// server, and a three-server cluster run as run-gateway.sh runs one (a qdxd on the client's server,
// the others spread), then a client whose qdxd is on another server (across a route, raw likewise).
//   - waited round trip through qdxd against a raw ping-pong (synchronous subscriptions, send-asap
//     connections) - target: at most 1.0x; the cluster's against the single server's - target: at
//     most 1.3x;
//   - a burst of no-wait sends through 1, 2 and 4 qdxd processes against raw pipelined
//     publish/reply - target: at least 0.5x the raw rate with one qdxd, rising with more while the
//     machine has cores for them.
// Each line gives the latency median and 99th percentile beside the figure.
//
//   bench_network [round trips, default 5000] [burst size, default 50000] [rounds, default 3] [single]
// ("single": the one-server figures only, for a quick look)
//
// Each figure is the best of its rounds. qdxd runs as its own process, as it would in production.
#include "bench/bench_nats.h"
#include "bench/bench_request.h"
#include "bench/bench_timing.h"
#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/gateway_settings.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/transport/nats_gateway.h"
#include "gateway/transport/nats_pending.h"
#include "tests/support/nats_cluster_fixture.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {
using BenchNats::nowNs;

// A figure with its latency median and 99th percentile (microseconds).
struct Figure
{
    double value = 0; // microseconds per round trip, or round trips per second
    double p50 = 0;
    double p99 = 0;
};

Figure withPercentiles(double value, std::vector<qint64> latenciesNs)
{
    Figure figure;
    figure.value = value;
    if (latenciesNs.empty())
        return figure;
    std::sort(latenciesNs.begin(), latenciesNs.end());
    figure.p50 = double(latenciesNs[latenciesNs.size() / 2]) / 1000.0;
    figure.p99 = double(latenciesNs[std::min(latenciesNs.size() - 1, latenciesNs.size() * 99 / 100)]) / 1000.0;
    return figure;
}
} // namespace

class BurstSink final : public QObject
{
    Q_OBJECT
public:
    qint64 received = 0;
    qint64 wanted = 0;
    QEventLoop *loop = nullptr;
    // When each request went, by its identifier's number (three letters, then a number that grows by
    // one per request of this client): as cheap as the raw side's own record, so the library is not
    // charged for the benchmark's bookkeeping.
    std::vector<qint64> sentAt;
    quint64 firstNumber = 0;
    std::vector<qint64> latencies;

    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16, qint16, QString, QString, QString, QString, QString, QString, QString,
                                       QString, QString RequestID)
    {
        const quint64 index = Nats::PendingTable::numberOf(RequestID).value_or(0) - firstNumber;
        if (index < sentAt.size())
            latencies.push_back(nowNs() - sentAt[index]);
        if (++received >= wanted && loop)
            loop->quit();
        return 0;
    }
};

namespace {

using BenchNats::RawResponder;

// Microseconds per raw round trip.
Figure rawPingPong(const QString &url, int count)
{
    std::vector<qint64> latencies;
    const qint64 ns = BenchNats::rawPingPongNs(url, count, &latencies);
    return withPercentiles(BenchTiming::microsecondsEach(count, ns), std::move(latencies));
}

// Raw round trips per second, all requests published at once and the replies read as they come.
Figure rawPipelined(const QString &url, int count)
{
    std::vector<qint64> latencies;
    const qint64 ns = BenchNats::rawPipelinedNs(url, count, &latencies);
    return withPercentiles(BenchTiming::perSecond(count, ns), std::move(latencies));
}

Figure libraryWaited(GatewayClient &client, const QString &name, int count)
{
    BenchRequest r(QStringLiteral("bench_network"));
    r.qdxName = name;
    qint16 status = 0, sub = 0;
    std::vector<qint64> latencies;
    latencies.reserve(size_t(count));
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        r.request = QStringLiteral("INFO *");
        const qint64 sent = nowNs();
        client.ZEBSendPrivateWait(status, sub, r.context, r.ci, r.request, r.qdxName, r.cacheIndex, r.tag, r.term,
                                  r.key, r.vondrel, r.server, r.optional, r.timeout);
        latencies.push_back(nowNs() - sent);
        if (status != 0) {
            std::fprintf(stderr, "waited send %d failed: %d/%d\n", i, status, sub);
            std::exit(1);
        }
    }
    return withPercentiles(BenchTiming::microsecondsEach(count, nowNs() - start), std::move(latencies));
}

Figure libraryBurst(GatewayClient &client, const QString &name, int count)
{
    BurstSink sink;
    sink.wanted = count;
    sink.sentAt.reserve(size_t(count));
    sink.latencies.reserve(size_t(count));
    QObject *callback = &sink;
    BenchRequest r(QStringLiteral("bench_network"));
    r.qdxName = name;
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        const qint64 sent = nowNs();
        if (client.ZEBSendPrivate(callback, r.context, r.ci, r.request, r.qdxName, r.cacheIndex, r.tag, r.term, r.key,
                                  r.vondrel, r.server, r.optional, r.requestId)
            != 0) {
            std::fprintf(stderr, "no-wait send failed\n");
            std::exit(1);
        }
        if (i == 0)
            sink.firstNumber = Nats::PendingTable::numberOf(r.requestId.toString()).value_or(0);
        sink.sentAt.push_back(sent);
    }
    QEventLoop loop;
    sink.loop = &loop;
    if (sink.received < count)
        loop.exec();
    const double rate = BenchTiming::perSecond(count, nowNs() - start);
    return withPercentiles(rate, std::move(sink.latencies));
}

template<typename F>
Figure best(int rounds, bool lower, F measure)
{
    Figure result;
    result.value = lower ? 1e300 : 0;
    for (int i = 0; i < rounds; ++i) {
        const Figure figure = measure();
        if (lower ? figure.value < result.value : figure.value > result.value)
            result = figure;
    }
    return result;
}

void fail(const QString &error)
{
    std::fprintf(stderr, "%s\n", qPrintable(error));
    std::exit(1);
}

void printLine(const char *what, const Figure &figure, const char *unit, const QString &ratio = {})
{
    std::printf("  %-30s %10.1f %-16s p50 %8.1f us  p99 %8.1f us  %s\n", what, figure.value, unit, figure.p50,
                figure.p99, qPrintable(ratio));
}

struct Results
{
    Figure pingPong, pipelined, waited;
    std::vector<Figure> bursts; // 1, 2, 4 qdxd
};

// One topology: the raw baseline between `requesterUrl` and `responderUrl`, then the library through
// qdxd processes started with the argument lists `qdxdArguments(i)` (1, then 2, then 4 of them).
template<typename QdxdArguments>
Results measure(const QString &title, const QString &requesterUrl, const QString &responderUrl, const QString &name,
                QdxdArguments qdxdArguments, int roundTrips, int burst, int rounds)
{
    Results results;
    {
        RawResponder responder(responderUrl);
        rawPingPong(requesterUrl, 200); // warm-up
        results.pingPong = best(rounds, true, [&] { return rawPingPong(requesterUrl, roundTrips); });
        results.pipelined = best(rounds, false, [&] { return rawPipelined(requesterUrl, burst); });
    }
    std::vector<std::unique_ptr<QdxdProcess>> processes;
    auto client = GatewayFactory::createClient();
    for (const int count : {1, 2, 4}) {
        while (int(processes.size()) < count) {
            auto process = std::make_unique<QdxdProcess>();
            QString error;
            if (!process->start(qdxdArguments(int(processes.size())), &error))
                fail(error);
            processes.push_back(std::move(process));
        }
        if (count == 1) {
            libraryWaited(*client, name, 200); // warm-up
            results.waited = best(rounds, true, [&] { return libraryWaited(*client, name, roundTrips); });
        }
        results.bursts.push_back(best(rounds, false, [&] { return libraryBurst(*client, name, burst); }));
    }
    std::printf("%s\n", qPrintable(title));
    printLine("raw NATS ping-pong", results.pingPong, "us/round trip");
    printLine(
        "library waited, 1 qdxd", results.waited, "us/round trip",
        QStringLiteral("ratio %1x (target <= 1.0x)").arg(results.waited.value / results.pingPong.value, 0, 'f', 2));
    printLine("raw NATS pipelined", results.pipelined, "round trips/s");
    const int counts[] = {1, 2, 4};
    for (size_t i = 0; i < results.bursts.size(); ++i) {
        const QByteArray label = QStringLiteral("library no-wait, %1 qdxd").arg(counts[i]).toLatin1();
        printLine(label.constData(), results.bursts[i], "round trips/s",
                  QStringLiteral("ratio %1x%2")
                      .arg(results.bursts[i].value / results.pipelined.value, 0, 'f', 2)
                      .arg(i == 0 ? QStringLiteral(" (target >= 0.5x)") : QString()));
    }
    std::fflush(stdout);
    return results;
}
// CPU seconds (user and system) a process has used so far, from /proc; 0 when it cannot be read.
double processCpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // The fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / ticks;
}

// The nats-server this program started (its child of that name); 0 when there is none.
qint64 childServerPid()
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        // "PID (COMMAND) STATE PPID ...": the command in parentheses, the parent's ID the 2nd field after.
        const QByteArray command = stat.mid(stat.indexOf('(') + 1, stat.lastIndexOf(')') - stat.indexOf('(') - 1);
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (command == "nats-server" && fields.size() > 1 && fields.at(1) == self.toLatin1())
            return pid;
    }
    return 0;
}

// Where the CPU of the no-wait bursts went, summed over the rounds: this program (the client),
// qdxd, nats-server.
struct CpuShare
{
    double client = 0, qdxd = 0, server = 0;
    qint64 requests = 0;
};

// Capture on against capture off, one qdxd on one server, in the same run: the waited round trip
// and the no-wait burst with `qdxd --record` beside the same without it, off and on measured in
// turn so that neither gets the quieter moments, after a round of each that is not counted (the
// first burst of a run is slower than any after it). Each figure is the best of its rounds, and
// beside it the median of the rounds' own on/off ratios: a round's off and on run moments apart,
// so their ratio carries less of the machine's drift than two bests taken minutes apart. Beside
// them the CPU each process spent on a burst (until a moment after its last reply, so the
// recorder's and JetStream's work on its last batches is counted), per request.
void measureCapture(NatsServerFixture &server, int roundTrips, int burst, int rounds)
{
    const QString name = server.qdxName(QStringLiteral("QDX"));
    const qint64 serverPid = childServerPid();
    const QStringList plain = server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")};
    const QStringList recording = plain
                                  + QStringList{QStringLiteral("--record"), QStringLiteral("QDX"),
                                                QStringLiteral("--capture-max-mib"), QStringLiteral("64")};
    Figure waited[2], bursts[2];
    std::vector<double> burstRates[2], waitedRatios, burstRatios;
    CpuShare cpu[2];
    QByteArray log;
    auto client = GatewayFactory::createClient();
    // Round -1 warms up and is not counted.
    for (int round = -1; round < rounds; ++round) {
        Figure roundWaited[2], roundBurst[2];
        for (int on = 0; on < 2; ++on) {
            QdxdProcess process;
            QString error;
            if (!process.start(on ? recording : plain, &error))
                fail(error);
            libraryWaited(*client, name, 200); // warm-up
            const Figure w = libraryWaited(*client, name, roundTrips);
            const qint64 qdxdPid = process.process()->processId();
            const double clientBefore = BenchTiming::cpuSeconds(RUSAGE_SELF), qdxdBefore = processCpuSeconds(qdxdPid),
                         serverBefore = processCpuSeconds(serverPid);
            const Figure b = libraryBurst(*client, name, burst);
            QThread::msleep(500);
            const double clientCpu = BenchTiming::cpuSeconds(RUSAGE_SELF) - clientBefore,
                         qdxdCpu = processCpuSeconds(qdxdPid) - qdxdBefore,
                         serverCpu = processCpuSeconds(serverPid) - serverBefore;
            process.terminate();
            process.waitForExit(30000);
            roundWaited[on] = w;
            roundBurst[on] = b;
            if (round < 0)
                continue;
            cpu[on].client += clientCpu;
            cpu[on].qdxd += qdxdCpu;
            cpu[on].server += serverCpu;
            cpu[on].requests += burst;
            burstRates[on].push_back(b.value);
            if (round == 0 || w.value < waited[on].value)
                waited[on] = w;
            if (round == 0 || b.value > bursts[on].value)
                bursts[on] = b;
            if (on)
                log += process.output();
        }
        if (round >= 0) {
            waitedRatios.push_back(roundWaited[1].value / roundWaited[0].value);
            burstRatios.push_back(roundBurst[1].value / roundBurst[0].value);
        }
    }
    std::printf("capture off against on (one nats-server, one qdxd)\n");
    printLine("library waited, capture off", waited[0], "us/round trip");
    printLine("library waited, capture on", waited[1], "us/round trip",
              QStringLiteral("ratio %1x, median of the rounds' %2x (target <= 1.1x)")
                  .arg(waited[1].value / waited[0].value, 0, 'f', 2)
                  .arg(BenchTiming::median(waitedRatios), 0, 'f', 2));
    printLine("library no-wait, capture off", bursts[0], "round trips/s");
    printLine("library no-wait, capture on", bursts[1], "round trips/s",
              QStringLiteral("ratio %1x, median of the rounds' %2x (target >= 0.8x)")
                  .arg(bursts[1].value / bursts[0].value, 0, 'f', 2)
                  .arg(BenchTiming::median(burstRatios), 0, 'f', 2));
    std::printf("  no-wait rates each round (off/on):");
    for (size_t i = 0; i < burstRates[0].size(); ++i)
        std::printf(" %.0f/%.0f", burstRates[0][i], burstRates[1][i]);
    std::printf("\n  waited on/off each round:");
    for (const double ratio : waitedRatios)
        std::printf(" %.2f", ratio);
    std::printf("\n");
    for (int on = 0; on < 2; ++on) {
        const double each = 1e6 / double(std::max<qint64>(1, cpu[on].requests));
        std::printf("  CPU a no-wait request, capture %-3s  client %6.2f us  qdxd %6.2f us  nats-server %6.2f us  "
                    "all %6.2f us\n",
                    on ? "on" : "off", cpu[on].client * each, cpu[on].qdxd * each, cpu[on].server * each,
                    (cpu[on].client + cpu[on].qdxd + cpu[on].server) * each);
    }
    // What the recording qdxd said of its captures as it stopped (stored, dropped), last round.
    const QList<QByteArray> lines = log.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->contains("captured")) {
            std::printf("  last recording qdxd: %s\n", it->trimmed().constData());
            break;
        }
    }
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int roundTrips = arguments.size() > 1 ? arguments.at(1).toInt() : 5000;
    const int burst = arguments.size() > 2 ? arguments.at(2).toInt() : 50000;
    const int rounds = arguments.size() > 3 ? arguments.at(3).toInt() : 3;
    const bool singleOnly = arguments.size() > 4 && arguments.at(4) == QStringLiteral("single");
    const bool captureOnly = arguments.size() > 4 && arguments.at(4) == QStringLiteral("capture");
    if (roundTrips < 1 || burst < 1 || rounds < 1 || (arguments.size() > 4 && !singleOnly && !captureOnly)) {
        std::fprintf(stderr, "usage: bench_network [round trips] [burst size] [rounds] [single|capture]\n");
        return 2;
    }
    GatewaySettings::setNoWaitDeadlineMs(600 * 1000);
    std::printf("bench_network: %d round trips, bursts of %d, best of %d rounds, %d cores\n", roundTrips, burst, rounds,
                QThread::idealThreadCount());

    QString error;
    NatsServerFixture single;
    if (!single.start(&error))
        fail(error);
    if (captureOnly) {
        measureCapture(single, roundTrips, burst, rounds);
        return 0;
    }
    const QStringList noStore{QStringLiteral("--no-session-store")};
    const Results one = measure(
        QStringLiteral("one nats-server"), single.url(), single.url(), single.qdxName(QStringLiteral("QDX")),
        [&](int) { return single.qdxdArguments() + noStore; }, roundTrips, burst, rounds);
    if (singleOnly)
        return 0;
    NatsClusterFixture cluster;
    if (!cluster.start(&error))
        fail(error);
    // As a cluster is run: a qdxd on the client's server (n1), the others on the other servers. NATS
    // hands a queue group's message to a member on the server it arrived at when there is one.
    const Results three = measure(
        QStringLiteral("cluster of three nats-servers (client on n1, qdxd on n1, n2, n3, n1)"), cluster.server(0).url(),
        cluster.server(0).url(), cluster.server(0).qdxName(QStringLiteral("QDX")),
        [&](int index) { return cluster.qdxdArguments(QStringLiteral("QDX"), index % cluster.size()) + noStore; },
        roundTrips, burst, rounds);
    // A client on a server without a qdxd: every request crosses a route, as the raw one does.
    Figure crossingRaw, crossing;
    {
        RawResponder responder(cluster.server(1).url());
        rawPingPong(cluster.server(0).url(), 200); // warm-up
        crossingRaw = best(rounds, true, [&] { return rawPingPong(cluster.server(0).url(), roundTrips); });
    }
    {
        QdxdProcess remote;
        QString startError;
        if (!remote.start(cluster.qdxdArguments(QStringLiteral("REMOTE"), 1) + noStore, &startError))
            fail(startError);
        auto client = GatewayFactory::createClient();
        const QString remoteName = cluster.server(0).qdxName(QStringLiteral("REMOTE"));
        libraryWaited(*client, remoteName, 200); // warm-up
        crossing = best(rounds, true, [&] { return libraryWaited(*client, remoteName, roundTrips); });
    }
    std::printf("cluster, client on n1 and its qdxd on n2 (across a route)\n");
    printLine("raw NATS ping-pong", crossingRaw, "us/round trip");
    printLine("library waited", crossing, "us/round trip",
              QStringLiteral("ratio %1x").arg(crossing.value / crossingRaw.value, 0, 'f', 2));
    std::printf("cluster against one server, waited: %.2fx (target <= 1.3x); across a route: %.2fx (raw %.2fx)\n",
                three.waited.value / one.waited.value, crossing.value / one.waited.value,
                crossingRaw.value / one.pingPong.value);
    return 0;
}

#include "bench_network.moc"
