#pragma once

// The raw NATS side the network benchmarks measure against: a connection, and a responder that
// answers on "bench.raw" as directly as the C client allows.

#include "gateway/transport/nats_handles.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

} // namespace BenchNats
