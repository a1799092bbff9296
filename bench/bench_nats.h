#pragma once

// The raw NATS side the network benchmarks measure against: a connection, a responder that answers
// on "bench.raw" as directly as the C client allows, and the raw client's round trips to it one at a
// time and all at once.

#include "gateway/transport/nats_handles.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace BenchNats {

// A connection for the raw side; a benchmark without its server cannot go on.
inline Nats::Connection connect(const QString &url)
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

// A raw responder on its own thread: a synchronous subscription to "bench.raw" that answers every
// request with a payload about the size of the gateway's reply, beginning with the request's first
// eight bytes (so a pipelining client can match replies).
class RawResponder final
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
            QByteArray reply(200, 'r');
            while (!m_stop) {
                natsMsg *message = nullptr;
                if (natsSubscription_NextMsg(&message, m_subscription.get(), 100) != NATS_OK)
                    continue;
                const Nats::Message owned(message);
                if (natsMsg_GetDataLength(message) >= 8)
                    std::memcpy(reply.data(), natsMsg_GetData(message), 8);
                if (natsMsg_GetReply(message))
                    natsConnection_Publish(m_connection.get(), natsMsg_GetReply(message), reply.constData(),
                                           int(reply.size()));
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

// Nanoseconds on one clock for the whole run, for latencies measured across threads.
inline qint64 nowNs()
{
    static QElapsedTimer clock;
    static std::once_flag started;
    std::call_once(started, [] { clock.start(); });
    return clock.nsecsElapsed();
}

// `count` raw round trips to the responder one after another: nanoseconds in all; each one's latency
// into `latencies` when given.
inline qint64 rawPingPongNs(const QString &url, int count, std::vector<qint64> *latencies = nullptr)
{
    const Nats::Connection connection = connect(url);
    natsSubscription *raw = nullptr;
    natsConnection_SubscribeSync(&raw, connection.get(), "bench.inbox.pp");
    const Nats::Subscription inbox(raw);
    natsConnection_Flush(connection.get());
    const QByteArray request(200, 'q');
    if (latencies)
        latencies->reserve(size_t(count));
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        const qint64 sent = latencies ? nowNs() : 0;
        natsConnection_PublishRequest(connection.get(), "bench.raw", "bench.inbox.pp", request.constData(), int(request.size()));
        natsMsg *reply = nullptr;
        if (natsSubscription_NextMsg(&reply, inbox.get(), 5000) != NATS_OK) {
            std::fprintf(stderr, "raw ping-pong lost a reply\n");
            std::exit(1);
        }
        natsMsg_Destroy(reply);
        if (latencies)
            latencies->push_back(nowNs() - sent);
    }
    return nowNs() - start;
}

// `count` raw round trips to the responder, all requests published at once and the replies read as
// they come: nanoseconds from the first request to the last reply; each one's latency into
// `latencies` when given.
inline qint64 rawPipelinedNs(const QString &url, int count, std::vector<qint64> *latencies = nullptr)
{
    const Nats::Connection connection = connect(url);
    struct Counter
    {
        std::mutex mutex;
        std::condition_variable done;
        int received = 0;
        int wanted = 0;
        std::vector<qint64> sentAt;
        std::vector<qint64> *latencies = nullptr;
    } counter;
    counter.wanted = count;
    counter.latencies = latencies;
    if (latencies) {
        counter.sentAt.assign(size_t(count), 0);
        latencies->reserve(size_t(count));
    }
    natsSubscription *raw = nullptr;
    natsConnection_Subscribe(
        &raw, connection.get(), "bench.inbox.pipe",
        [](natsConnection *, natsSubscription *, natsMsg *message, void *closure) {
            auto *c = static_cast<Counter *>(closure);
            qint64 index = -1;
            if (c->latencies && natsMsg_GetDataLength(message) >= 8)
                std::memcpy(&index, natsMsg_GetData(message), 8);
            natsMsg_Destroy(message);
            const std::lock_guard lock(c->mutex);
            if (index >= 0 && index < qint64(c->sentAt.size()))
                c->latencies->push_back(nowNs() - c->sentAt[size_t(index)]);
            if (++c->received >= c->wanted)
                c->done.notify_all();
        },
        &counter);
    const Nats::Subscription inbox(raw);
    natsSubscription_SetPendingLimits(raw, -1, -1);
    natsConnection_Flush(connection.get());
    QByteArray request(200, 'q');
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        if (latencies) {
            // The responder sends the first eight bytes back: the request's index.
            const qint64 index = i;
            std::memcpy(request.data(), &index, 8);
            const std::lock_guard lock(counter.mutex);
            counter.sentAt[size_t(i)] = nowNs();
        }
        natsConnection_PublishRequest(connection.get(), "bench.raw", "bench.inbox.pipe", request.constData(), int(request.size()));
    }
    std::unique_lock lock(counter.mutex);
    if (!counter.done.wait_for(lock, std::chrono::seconds(60), [&] { return counter.received >= count; })) {
        std::fprintf(stderr, "raw pipelined lost replies (%d of %d)\n", counter.received, count);
        std::exit(1);
    }
    return nowNs() - start;
}

} // namespace BenchNats
