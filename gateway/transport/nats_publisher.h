#pragma once

#include "gateway/transport/nats_handles.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Nats {

// A connection of its own for messages sent in bursts, written without a system call per message.
// Messages collect in the client's write buffer; a thread of this object writes what has collected
// as soon as it is told there is something (with a PING, the C client's only way to write at once)
// and, while it waits for the server's PONG, the next messages collect for the next write. A full
// buffer is written by the publishing thread at once. So a lone message goes out after one thread
// switch, and a burst in a handful of writes. The C client's own flusher, which waits a millisecond
// before it writes, stays as the fallback.
class CoalescingPublisher final
{
public:
    // Connects with `options` (its send-at-once setting is switched off); null with `error` set.
    static std::unique_ptr<CoalescingPublisher> connect(natsOptions *options, const QString &where, QString *error);
    ~CoalescingPublisher();
    CoalescingPublisher(const CoalescingPublisher &) = delete;
    CoalescingPublisher &operator=(const CoalescingPublisher &) = delete;

    // Queues the message for the next write; `replyTo` may be null.
    natsStatus publish(const char *subject, const char *replyTo, const char *data, int size);
    // The same with a session proof header when `proof` is not empty (see Nats::publish).
    natsStatus publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data,
                       const QByteArray &proof);
    // The same for a message made with natsMsg_Create (headers and all); the caller still owns it.
    natsStatus publishMessage(natsMsg *message);
    // Writes what is queued and waits (at most `timeoutMs`) until the server has taken it, so that a
    // message sent afterwards on another connection comes after it.
    natsStatus confirm(int timeoutMs);
    // The connection itself, for a subscription whose messages answer what goes out here (a
    // request's "no responders" comes back only on the connection that sent it).
    natsConnection *connection() const { return m_connection.get(); }
    // Closes the connection; publish fails afterwards.
    void close();

private:
    CoalescingPublisher() = default;
    void run();
    void wake();

    Connection m_connection;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_queued = false;
    bool m_stop = false;
    std::thread m_writer;
};

} // namespace Nats
