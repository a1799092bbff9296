// Backend servers through the gateway against raw NATS, measured in the same run on a nats-server of
// its own:
//   - a waited SRV round trip through qdxd to a backend of the server API (four broker hops) against a
//     raw request straight to a raw backend (two hops) - target: at most 2.5x;
//   - a burst of no-wait SRV sends through qdxd to that backend against the same burst pipelined
//     straight to the raw backend - target: at least 0.4x the raw rate. For scale, the same burst also
//     goes through a raw relay made of the C client alone (four hops with nothing done between them),
//     and through that relay putting on the headers the gateway sends a backend.
//
//   bench_backend [round trips, default 3000] [burst size, default 20000] [rounds, default 3]
//
// Each figure is the best of its rounds. qdxd runs as its own process, as it would in production; the
// backend runs in this process on the server API's thread pool.
#include "bench/bench_nats.h"
#include "bench/bench_request.h"
#include "bench/bench_timing.h"
#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/gateway_settings.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_server.h"
#include "gateway/transport/nats_gateway.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <cstdio>
#include <thread>

class SrvSink final : public QObject
{
    Q_OBJECT
public:
    qint64 received = 0;
    qint64 failed = 0;
    qint16 firstStatus = 0, firstSubStatus = 0;
    qint64 wanted = 0;
    QEventLoop *loop = nullptr;

    Q_INVOKABLE qint16 SRVReply(qint16 status, qint16 subStatus, QString, QString, QString, QString, QString)
    {
        if (status != 0 && failed++ == 0) {
            firstStatus = status;
            firstSubStatus = subStatus;
        }
        if (++received >= wanted && loop)
            loop->quit();
        return 0;
    }
};

namespace {
// A request to the benchmark's server class.
BenchRequest backendRequest()
{
    BenchRequest r(QStringLiteral("bench_backend"));
    r.request = QString(200, u'q');
    r.server = QStringLiteral("BENCH");
    return r;
}

using BenchNats::RawRelay;
using BenchNats::RawResponder;

// Microseconds per raw round trip.
double rawPingPong(const QString &url, int count)
{
    return BenchTiming::microsecondsEach(count, BenchNats::rawPingPongNs(url, count));
}

// Raw round trips per second, all requests published at once and the replies read as they come.
double rawPipelined(const QString &url, int count)
{
    return BenchTiming::perSecond(count, BenchNats::rawPipelinedNs(url, count));
}

// The same burst through the raw relay: four hops with nothing done between them.
double rawRelayed(const QString &url, int count)
{
    return BenchTiming::perSecond(count, BenchNats::rawPipelinedNs(url, count, nullptr, "bench.relay"));
}

double throughWaited(GatewayClient &client, const QString &name, int count)
{
    BenchRequest r = backendRequest();
    r.qdxName = name;
    qint16 status = 0, sub = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        r.request = QString(200, u'q');
        client.SRVSendWait(status, sub, r.context, r.request, r.qdxName, r.key, r.vondrel, r.server, r.optional,
                           r.timeout);
        if (status != 0) {
            std::fprintf(stderr, "waited send failed: %d/%d\n", status, sub);
            std::exit(1);
        }
    }
    return BenchTiming::microsecondsEach(count, clock.nsecsElapsed());
}

double throughBurst(GatewayClient &client, const QString &name, int count)
{
    SrvSink sink;
    sink.wanted = count;
    QObject *callback = &sink;
    BenchRequest r = backendRequest();
    r.qdxName = name;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        if (client.SRVSend(callback, r.context, r.request, r.qdxName, r.key, r.vondrel, r.server, r.optional,
                           r.requestId)
            != 0) {
            std::fprintf(stderr, "no-wait send failed\n");
            std::exit(1);
        }
    }
    QEventLoop loop;
    sink.loop = &loop;
    if (sink.received < count)
        loop.exec();
    if (sink.failed) {
        std::fprintf(stderr, "%lld no-wait replies failed, the first with %d/%d\n", static_cast<long long>(sink.failed),
                     sink.firstStatus, sink.firstSubStatus);
        std::exit(1);
    }
    return BenchTiming::perSecond(count, clock.nsecsElapsed());
}

template<typename F>
double best(int rounds, bool lower, F measure)
{
    double result = lower ? 1e300 : 0;
    for (int i = 0; i < rounds; ++i) {
        const double value = measure();
        result = lower ? std::min(result, value) : std::max(result, value);
    }
    return result;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int roundTrips = arguments.size() > 1 ? arguments.at(1).toInt() : 3000;
    const int burst = arguments.size() > 2 ? arguments.at(2).toInt() : 20000;
    const int rounds = arguments.size() > 3 ? arguments.at(3).toInt() : 3;
    if (roundTrips < 1 || burst < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_backend [round trips] [burst size] [rounds]\n");
        return 2;
    }
    GatewaySettings::setNoWaitDeadlineMs(600 * 1000);

    NatsServerFixture server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    double pingPong = 0, pipelined = 0, relayed = 0, relayedWithHeaders = 0;
    {
        RawResponder responder(server.url());
        rawPingPong(server.url(), 200); // warm-up
        pingPong = best(rounds, true, [&] { return rawPingPong(server.url(), roundTrips); });
        pipelined = best(rounds, false, [&] { return rawPipelined(server.url(), burst); });
        {
            const RawRelay relay(server.url(), RawRelay::Headers::None);
            relayed = best(rounds, false, [&] { return rawRelayed(server.url(), burst); });
        }
        const RawRelay relay(server.url(), RawRelay::Headers::Backend);
        relayedWithHeaders = best(rounds, false, [&] { return rawRelayed(server.url(), burst); });
    }

    QdxdProcess qdxd;
    if (!qdxd.start(server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString name = server.qdxName(QStringLiteral("QDX"));
    Backend::Server::Options options;
    options.gateway = name;
    options.serverClass = QStringLiteral("BENCH");
    options.delivery = Backend::Server::Delivery::Direct; // a quick handler, as qdx serve --echo runs it
    options.maxInHand = burst + 1;
    Backend::Server backend(options);
    const QString reply(200, u'r');
    if (!backend.start(
            [&reply](const Backend::Incoming &, const Backend::Responder &responder) {
                responder.answer({0, 0, reply, {}, {}});
            },
            &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    auto client = GatewayFactory::createClient();
    throughWaited(*client, name, 200); // warm-up
    const double waited = best(rounds, true, [&] { return throughWaited(*client, name, roundTrips); });
    const double burstRate = best(rounds, false, [&] { return throughBurst(*client, name, burst); });
    backend.stop();

    std::printf("raw NATS request to a raw backend:     %8.1f us per round trip\n", pingPong);
    std::printf("waited SRV through qdxd to a backend:  %8.1f us per round trip   ratio %.2fx (target <= 2.5x)\n",
                waited, waited / pingPong);
    std::printf("raw NATS pipelined to a raw backend:   %8.0f round trips/s\n", pipelined);
    std::printf("no-wait SRV through qdxd to a backend: %8.0f round trips/s       ratio %.2fx (target >= 0.4x)\n",
                burstRate, burstRate / pipelined);
    std::printf(
        "the same through a raw relay:          %8.0f round trips/s       ratio %.2fx (the most four hops allow)\n",
        relayed, relayed / pipelined);
    std::printf("  the relay adding the backend headers: %7.0f round trips/s       ratio %.2fx\n", relayedWithHeaders,
                relayedWithHeaders / pipelined);
    return 0;
}

#include "bench_backend.moc"
