// The network gateway against raw NATS, measured in the same run on a nats-server of its own:
//   - waited round trip through qdxd against a raw ping-pong (synchronous subscriptions, send-asap
//     connections) - target: at most 1.3x;
//   - a burst of no-wait sends through qdxd against raw pipelined publish/reply - target: at least
//     0.25x the raw rate; also with two qdxd processes sharing the load.
//
//   bench_network [round trips, default 5000] [burst size, default 50000] [rounds, default 3]
//
// Each figure is the best of its rounds. qdxd runs as its own process, as it would in production.
#include "gateway/client/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/transport/nats_gateway.h"
#include "gateway/transport/nats_handles.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

class BurstSink final : public QObject
{
    Q_OBJECT
public:
    qint64 received = 0;
    qint64 wanted = 0;
    QEventLoop *loop = nullptr;

    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16, qint16, QString, QString, QString, QString, QString, QString, QString,
                                       QString, QString)
    {
        if (++received >= wanted && loop)
            loop->quit();
        return 0;
    }
};

namespace {
struct Request
{
    QString context = QStringLiteral("bench_network");
    QString ci = QStringLiteral("JOR");
    QString request = QStringLiteral("INFO *");
    QVariant qdxName;
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;
    QVariant requestId;
    QVariant timeout = QStringLiteral("10");
};

Nats::Connection connect(const QString &url)
{
    QString error;
    Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("bench"), &error);
    natsConnection *raw = nullptr;
    if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK) {
        std::fprintf(stderr, "cannot connect to %s\n", qPrintable(url));
        std::exit(1);
    }
    return Nats::Connection(raw);
}

// A raw responder on its own thread: a synchronous subscription that answers every request with a
// payload about the size of the gateway's reply.
class RawResponder
{
public:
    explicit RawResponder(const QString &url)
        : m_connection(connect(url))
    {
        natsSubscription *raw = nullptr;
        natsConnection_SubscribeSync(&raw, m_connection.get(), "bench.raw");
        natsSubscription_SetPendingLimits(raw, -1, -1);
        m_subscription.reset(raw);
        natsConnection_Flush(m_connection.get());
        m_thread = std::thread([this] {
            const QByteArray reply(200, 'r');
            while (!m_stop) {
                natsMsg *message = nullptr;
                if (natsSubscription_NextMsg(&message, m_subscription.get(), 100) != NATS_OK)
                    continue;
                const Nats::Message owned(message);
                if (natsMsg_GetReply(message))
                    natsConnection_Publish(m_connection.get(), natsMsg_GetReply(message), reply.constData(), int(reply.size()));
            }
        });
    }
    ~RawResponder()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    std::atomic_bool m_stop{false};
    std::thread m_thread;
};

// Microseconds per raw round trip.
double rawPingPong(const QString &url, int count)
{
    const Nats::Connection connection = connect(url);
    natsSubscription *raw = nullptr;
    natsConnection_SubscribeSync(&raw, connection.get(), "bench.inbox.pp");
    const Nats::Subscription inbox(raw);
    natsConnection_Flush(connection.get());
    const QByteArray request(200, 'q');
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        natsConnection_PublishRequest(connection.get(), "bench.raw", "bench.inbox.pp", request.constData(), int(request.size()));
        natsMsg *reply = nullptr;
        if (natsSubscription_NextMsg(&reply, inbox.get(), 5000) != NATS_OK) {
            std::fprintf(stderr, "raw ping-pong lost a reply\n");
            std::exit(1);
        }
        natsMsg_Destroy(reply);
    }
    return double(clock.nsecsElapsed()) / 1000.0 / count;
}

// Raw round trips per second, all requests published at once and the replies read as they come.
double rawPipelined(const QString &url, int count)
{
    const Nats::Connection connection = connect(url);
    struct Counter
    {
        std::mutex mutex;
        std::condition_variable done;
        int received = 0;
        int wanted = 0;
    } counter;
    counter.wanted = count;
    natsSubscription *raw = nullptr;
    natsConnection_Subscribe(
        &raw, connection.get(), "bench.inbox.pipe",
        [](natsConnection *, natsSubscription *, natsMsg *message, void *closure) {
            natsMsg_Destroy(message);
            auto *c = static_cast<Counter *>(closure);
            const std::lock_guard lock(c->mutex);
            if (++c->received >= c->wanted)
                c->done.notify_all();
        },
        &counter);
    const Nats::Subscription inbox(raw);
    natsSubscription_SetPendingLimits(raw, -1, -1);
    natsConnection_Flush(connection.get());
    const QByteArray request(200, 'q');
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        natsConnection_PublishRequest(connection.get(), "bench.raw", "bench.inbox.pipe", request.constData(), int(request.size()));
    std::unique_lock lock(counter.mutex);
    if (!counter.done.wait_for(lock, std::chrono::seconds(60), [&] { return counter.received >= count; })) {
        std::fprintf(stderr, "raw pipelined lost replies (%d of %d)\n", counter.received, count);
        std::exit(1);
    }
    return count / (double(clock.nsecsElapsed()) / 1e9);
}

double libraryWaited(GatewayClient &client, const QString &name, int count)
{
    Request r;
    r.qdxName = name;
    qint16 status = 0, sub = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        r.request = QStringLiteral("INFO *");
        client.ZEBSendPrivateWait(status, sub, r.context, r.ci, r.request, r.qdxName, r.cacheIndex, r.tag, r.term, r.key,
                                  r.vondrel, r.server, r.optional, r.timeout);
        if (status != 0) {
            std::fprintf(stderr, "waited send failed: %d/%d\n", status, sub);
            std::exit(1);
        }
    }
    return double(clock.nsecsElapsed()) / 1000.0 / count;
}

double libraryBurst(GatewayClient &client, const QString &name, int count)
{
    BurstSink sink;
    sink.wanted = count;
    QObject *callback = &sink;
    Request r;
    r.qdxName = name;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        if (client.ZEBSendPrivate(callback, r.context, r.ci, r.request, r.qdxName, r.cacheIndex, r.tag, r.term, r.key,
                                  r.vondrel, r.server, r.optional, r.requestId)
            != 0) {
            std::fprintf(stderr, "no-wait send failed\n");
            std::exit(1);
        }
    }
    QEventLoop loop;
    sink.loop = &loop;
    if (sink.received < count)
        loop.exec();
    return count / (double(clock.nsecsElapsed()) / 1e9);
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
    const int roundTrips = arguments.size() > 1 ? arguments.at(1).toInt() : 5000;
    const int burst = arguments.size() > 2 ? arguments.at(2).toInt() : 50000;
    const int rounds = arguments.size() > 3 ? arguments.at(3).toInt() : 3;
    if (roundTrips < 1 || burst < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_network [round trips] [burst size] [rounds]\n");
        return 2;
    }
    NatsGateway::setNoWaitDeadlineMs(600 * 1000);

    NatsServerFixture server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    double pingPong = 0, pipelined = 0;
    {
        RawResponder responder(server.url());
        rawPingPong(server.url(), 200); // warm-up
        pingPong = best(rounds, true, [&] { return rawPingPong(server.url(), roundTrips); });
        pipelined = best(rounds, false, [&] { return rawPipelined(server.url(), burst); });
    }

    const QStringList qdxdArguments = server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")};
    const QString name = server.qdxName(QStringLiteral("QDX"));
    QdxdProcess first;
    if (!first.start(qdxdArguments, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    auto client = GatewayFactory::createClient();
    libraryWaited(*client, name, 200); // warm-up
    const double waited = best(rounds, true, [&] { return libraryWaited(*client, name, roundTrips); });
    const double burstOne = best(rounds, false, [&] { return libraryBurst(*client, name, burst); });
    QdxdProcess second;
    if (!second.start(qdxdArguments, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const double burstTwo = best(rounds, false, [&] { return libraryBurst(*client, name, burst); });

    std::printf("raw NATS ping-pong:            %8.1f us per round trip\n", pingPong);
    std::printf("library waited through qdxd:   %8.1f us per round trip   ratio %.2fx (target <= 1.3x)\n", waited,
                waited / pingPong);
    std::printf("raw NATS pipelined:            %8.0f round trips/s\n", pipelined);
    std::printf("library no-wait, 1 qdxd:       %8.0f round trips/s       ratio %.2fx (target >= 0.25x)\n", burstOne,
                burstOne / pipelined);
    std::printf("library no-wait, 2 qdxd:       %8.0f round trips/s       ratio %.2fx\n", burstTwo, burstTwo / pipelined);
    return 0;
}

#include "bench_network.moc"
