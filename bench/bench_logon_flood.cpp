// A real user's logon while others flood qdxd with logons of names that are no user: its time under
// 25 and 100 such logons a second, against the same logon with no flood (the baseline, same run). And
// whether a refusal's time tells a name apart: a user's wrong password against a name that is none.
// Starts its own nats-server and qdxd (with the session store, as deployed).
#include "bench/bench_timing.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/session_crypto.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"
#include "qdxd/user_store.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {
// Set in main from the gateway's key file before any logon is built, including those on the flood
// threads.
QByteArray publicKey;

// Builds one encoded StartSession message whose client id is a random 64-bit value in 16 hex
// digits, zero-padded, so every logon looks like a new client.
QByteArray logon(const QString &user, const QByteArray &password)
{
    Wire::Message message;
    message.type = Wire::Type::StartSession;
    message.client = QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar(u'0'));
    message.requestId = QStringLiteral("S1");
    message.userId = user;
    // The password is sealed to the gateway's public key together with a fresh key pair's public
    // half, made anew for each logon.
    message.sealedLogon = SessionCrypto::sealLogon(publicKey, SessionCrypto::KeyPair::generate().publicKey, password);
    return Wire::encode(message);
}

struct Outcome
{
    double ms = 0;
    qint64 status = -1;
    qint64 subStatus = -1;
};

Outcome timedLogon(natsConnection *connection, const QString &user, const QByteArray &password)
{
    // The message is built and sealed before the clock starts, so the figure covers only the
    // request and its reply.
    const QByteArray data = logon(user, password);
    QElapsedTimer clock;
    clock.start();
    natsMsg *raw = nullptr;
    const natsStatus status =
        natsConnection_Request(&raw, connection, "qdx.qdx.req", data.constData(), int(data.size()), 60000);
    // Wrapped before any return, so the reply handle's lifetime is tied to this scope; on a failed
    // request raw stays null.
    const Nats::Message reply(raw);
    Outcome outcome;
    // The time is taken before decoding and kept even on failure, where status and subStatus stay
    // -1, as they do for a reply that does not decode.
    outcome.ms = double(clock.nsecsElapsed()) / 1e6;
    if (status != NATS_OK)
        return outcome;
    if (const auto decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message) {
        outcome.status = decoded->status;
        outcome.subStatus = decoded->subStatus;
    }
    return outcome;
}

// Logons of names that are no user, `rate` a second, until stopped; counts what came back busy.
class Flood final
{
public:
    // The subscription is flushed before the thread starts, so replies to the first publishes are
    // not lost; rate 0 builds the same connection but sends nothing, giving the no-flood baseline.
    Flood(const QString &url, int rate)
    {
        natsConnection *connection = nullptr;
        natsConnection_ConnectTo(&connection, url.toUtf8().constData());
        m_connection.reset(connection);
        natsSubscription *subscription = nullptr;
        natsConnection_Subscribe(&subscription, connection, "_INBOX.flood.>", &Flood::onReply, this);
        m_replies.reset(subscription);
        natsConnection_Flush(connection);
        if (rate > 0)
            m_thread = std::thread([this, rate] { run(rate); });
    }
    // The thread is joined here, before the members are destroyed, so run never uses a released
    // connection.
    ~Flood()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int sent() const { return m_sent; }
    int busy() const { return m_busy; }

private:
    void run(int rate)
    {
        // Whole microseconds between sends: 25 a second gives 40000 us, 100 gives 10000 us.
        const auto step = std::chrono::microseconds(1000000 / rate);
        auto next = std::chrono::steady_clock::now();
        int n = 0;
        // Sleeping until an absolute time rather than for a span keeps the average rate even when
        // a publish is slow; when behind, sends follow one another at once until caught up.
        while (!m_stop) {
            // A new name on each send, nobody1, nobody2 and so on.
            const QByteArray data = logon(QStringLiteral("nobody%1").arg(++n), "guess");
            // Every reply goes to the one subject matched by the wildcard subscription, so onReply
            // sees them all.
            natsConnection_PublishRequest(m_connection.get(), "qdx.qdx.req", "_INBOX.flood.x", data.constData(),
                                          int(data.size()));
            ++m_sent;
            next += step;
            std::this_thread::sleep_until(next);
        }
    }
    // Runs on the NATS client's own thread, which is why the counters are atomic.
    static void onReply(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
    {
        const Nats::Message message(raw);
        const auto decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message;
        if (decoded && decoded->subStatus == 11)
            ++static_cast<Flood *>(closure)->m_busy;
    }

    Nats::Connection m_connection;
    Nats::Subscription m_replies;
    std::thread m_thread;
    std::atomic_bool m_stop{false};
    std::atomic<int> m_sent{0};
    std::atomic<int> m_busy{0};
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    // At least three samples, also when the argument is no number and atoi gives 0.
    const int samples = argc > 1 ? std::max(3, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const QString users = dir.filePath(QStringLiteral("users"));
    QString error;
    QByteArray password("pw-alice");
    // The user store is written before qdxd starts and is passed to it by path.
    if (!UserStore::setPassword(users, QStringLiteral("alice"), password, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    NatsServerFixture server;
    QdxdProcess qdxd;
    if (!server.startServed(qdxd, {QStringLiteral("--users"), users}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    publicKey = GatewayKeys::load(server.keyFile(), &error)->publicKey();
    natsConnection *raw = nullptr;
    if (natsConnection_ConnectTo(&raw, server.url().toUtf8().constData()) != NATS_OK)
        return 1;
    const Nats::Connection connection(raw);

    std::printf("bench_logon_flood: a real user's logon (%d samples each), qdxd with its default 2 check "
                "threads and 64 queued\n",
                samples);
    // Whether a refusal's time tells a name apart, with no flood.
    std::vector<double> wrong, unknown;
    // Unknown names and wrong passwords alternate, so drift in load over the loop hits both series
    // alike.
    for (int i = 0; i < samples; ++i) {
        unknown.push_back(timedLogon(connection.get(), QStringLiteral("nobody-%1").arg(i), "guess").ms);
        wrong.push_back(timedLogon(connection.get(), QStringLiteral("alice"), "wrong").ms);
        // A right password clears the failures before the lockout would start.
        if (i % 4 == 3)
            timedLogon(connection.get(), QStringLiteral("alice"), "pw-alice");
    }
    std::printf(
        "  refusal     user's wrong password median %.1f ms, name that is no user median %.1f ms (ratio %.2f)\n",
        BenchTiming::median(wrong), BenchTiming::median(unknown),
        BenchTiming::median(unknown) / std::max(0.001, BenchTiming::median(wrong)));
    double baseline = 0;
    // Rate 0 runs first, so baseline is set before the flooded rates divide by it.
    for (const int rate : {0, 25, 100}) {
        Flood flood(server.url(), rate);
        // Two seconds for the flood to reach its rate; no wait for the baseline.
        std::this_thread::sleep_for(std::chrono::milliseconds(rate ? 2000 : 0)); // the flood gets going
        std::vector<double> times;
        double slowest = 0;
        int ok = 0;
        for (int i = 0; i < samples; ++i) {
            const Outcome outcome = timedLogon(connection.get(), QStringLiteral("alice"), "pw-alice");
            ok += outcome.status == 0 ? 1 : 0;
            times.push_back(outcome.ms);
            slowest = std::max(slowest, outcome.ms);
            // A pause between samples, so the real user's logons do not pile up on each other.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const double median = BenchTiming::median(times);
        if (rate == 0)
            baseline = median;
        std::printf("  %3d bogus/s  logon median %7.1f ms, slowest %7.1f ms, %d/%d logged on; ratio to no flood %.2f"
                    " (flood: %d sent, %d busy)\n",
                    rate, median, slowest, ok, samples, median / std::max(0.001, baseline), flood.sent(), flood.busy());
    }
    return 0;
}
