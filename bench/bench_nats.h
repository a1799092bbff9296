#pragma once

// The raw NATS side the network benchmarks measure against: a connection, a responder that answers
// on "bench.raw" as directly as the C client allows, and the raw client's round trips to it one at a
// time and all at once.

#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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

// The least any gateway between a client and a backend can do, built from the raw client alone: a
// relay that takes each request on "bench.relay", forwards it to the raw responder with a reply subject
// of its own, and sends the answer on to the requester's reply subject. Four broker hops like the
// gateway's, with no work of a gateway's: what it reaches is the ceiling for any relay on this broker.
// With Headers::Backend it also puts on each request the headers the gateway sends a backend (made
// with the C client's header calls and released in batches, as the gateway does): the ceiling for a
// relay that speaks the backend protocol.
class RawRelay final
{
public:
    enum class Headers { None, Backend };

    RawRelay(const QString &url, Headers headers)
        : m_connection(connect(url))
        , m_headers(headers)
    {
        natsSubscription *raw = nullptr;
        natsConnection_Subscribe(&raw, m_connection.get(), "bench.relay", &RawRelay::onRequest, this);
        natsSubscription_SetPendingLimits(raw, -1, -1);
        m_requests.reset(raw);
        raw = nullptr;
        natsConnection_Subscribe(&raw, m_connection.get(), "bench.relay.back.*", &RawRelay::onReply, this);
        natsSubscription_SetPendingLimits(raw, -1, -1);
        m_replies.reset(raw);
        natsConnection_Flush(m_connection.get());
    }

private:
    // The requester's reply subject is kept under a number the relay's own reply subject carries.
    static void onRequest(natsConnection *connection, natsSubscription *, natsMsg *message, void *closure)
    {
        auto *relay = static_cast<RawRelay *>(closure);
        const Nats::Message owned(message);
        if (!natsMsg_GetReply(message))
            return;
        quint64 number = 0;
        {
            const std::lock_guard lock(relay->m_mutex);
            number = relay->m_next++;
            relay->m_waiting.emplace(number, std::string(natsMsg_GetReply(message)));
        }
        char back[48];
        std::snprintf(back, sizeof back, "bench.relay.back.%llu", static_cast<unsigned long long>(number));
        if (relay->m_headers == Headers::None) {
            natsConnection_PublishRequest(connection, "bench.raw", back, natsMsg_GetData(message),
                                          natsMsg_GetDataLength(message));
            return;
        }
        natsMsg *out = nullptr;
        if (natsMsg_Create(&out, "bench.raw", back, natsMsg_GetData(message), natsMsg_GetDataLength(message))
            != NATS_OK)
            return;
        char id[24], deadline[24];
        std::snprintf(id, sizeof id, "SRV%llu", static_cast<unsigned long long>(number));
        std::snprintf(deadline, sizeof deadline, "%lld",
                      static_cast<long long>(QDateTime::currentMSecsSinceEpoch() + 600000));
        const std::pair<const char *, const char *> headers[] = {
            {Backend::Header::Version, "1"},      {Backend::Header::Gateway, "QDX"},
            {Backend::Header::Kind, "SRV"},       {Backend::Header::Server, "BENCH"},
            {Backend::Header::Vondrel, ""},       {Backend::Header::Key, ""},
            {Backend::Header::Context, "bench"},  {Backend::Header::RequestId, id},
            {Backend::Header::Deadline, deadline}};
        for (const auto &[name, value] : headers)
            natsMsgHeader_Set(out, name, value);
        natsConnection_PublishMsg(connection, out);
        relay->m_sent.add(out); // only this subscription's delivery thread sends
    }
    static void onReply(natsConnection *connection, natsSubscription *, natsMsg *message, void *closure)
    {
        auto *relay = static_cast<RawRelay *>(closure);
        const Nats::Message owned(message);
        const char *number = std::strrchr(natsMsg_GetSubject(message), '.');
        std::string to;
        {
            const std::lock_guard lock(relay->m_mutex);
            const auto found = relay->m_waiting.find(std::strtoull(number + 1, nullptr, 10));
            if (found == relay->m_waiting.end())
                return;
            to = std::move(found->second);
            relay->m_waiting.erase(found);
        }
        natsConnection_Publish(connection, to.c_str(), natsMsg_GetData(message), natsMsg_GetDataLength(message));
    }

    Nats::Connection m_connection;
    const Headers m_headers;
    Nats::MessageBatch m_sent;
    Nats::Subscription m_requests;
    Nats::Subscription m_replies;
    std::mutex m_mutex;
    quint64 m_next = 0;
    std::unordered_map<quint64, std::string> m_waiting;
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
        natsConnection_PublishRequest(connection.get(), "bench.raw", "bench.inbox.pp", request.constData(),
                                      int(request.size()));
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
inline qint64 rawPipelinedNs(const QString &url, int count, std::vector<qint64> *latencies = nullptr,
                             const char *subject = "bench.raw")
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
        natsConnection_PublishRequest(connection.get(), subject, "bench.inbox.pipe", request.constData(),
                                      int(request.size()));
    }
    std::unique_lock lock(counter.mutex);
    if (!counter.done.wait_for(lock, std::chrono::seconds(60), [&] { return counter.received >= count; })) {
        std::fprintf(stderr, "raw pipelined lost replies (%d of %d)\n", counter.received, count);
        std::exit(1);
    }
    return nowNs() - start;
}

} // namespace BenchNats
