#pragma once

#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_handles.h"

#include <functional>
#include <memory>

namespace Nats {

// A connection of its own for messages sent in bursts, written without a system call per message.
// Its connection runs on an EventThread: a publish only adds to the client's buffer, the first after
// a write wakes the thread, and the thread writes whatever has collected by the time it runs. So a
// lone message goes out after one thread switch, and a burst in a handful of writes.
class CoalescingPublisher final
{
public:
    // Connects with `options` (they are set to run on the publisher's thread); null with `error` set.
    // `afterRead` runs on that thread after each read, for whoever takes messages from synchronous
    // subscriptions on this connection (the client's inbox; see NatsLink).
    static std::unique_ptr<CoalescingPublisher> connect(
        natsOptions *options, const QString &where, QString *error, std::function<void()> afterRead = [] {});
    ~CoalescingPublisher();
    CoalescingPublisher(const CoalescingPublisher &) = delete;
    CoalescingPublisher &operator=(const CoalescingPublisher &) = delete;

    // How a publish from another thread gets written: the publisher's thread is woken for it, or it
    // waits, with the rest of the caller's batch, for the caller's writeHeld().
    enum class Write { Woken, Held };

    // Queues the message for the next write; `replyTo` may be null.
    natsStatus publish(const char *subject, const char *replyTo, const char *data, int size,
                       Write write = Write::Woken);
    // The same with a session proof header when `proof` is not empty (see Nats::publish).
    natsStatus publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data,
                       const QByteArray &proof);
    // The same for a message made with natsMsg_Create (headers and all); the caller still owns it.
    natsStatus publishMessage(natsMsg *message, Write write = Write::Woken);
    // Writes, from the calling thread, what it published Held.
    void writeHeld() { m_thread->writeHeld(); }
    // Writes what is queued and waits (at most `timeoutMs`) until the server has taken it, so that a
    // message sent afterwards on another connection comes after it.
    natsStatus confirm(int timeoutMs);
    // The connection itself, for a subscription whose messages answer what goes out here: the server
    // takes a connection's messages in order, on every connect and reconnect (the client sends its
    // subscriptions again before what it held), so a reply cannot come before the subscription
    // that takes it is known; and a request's "no responders" comes back only on this connection.
    natsConnection *connection() const { return m_connection.get(); }
    // Closes the connection; publish fails afterwards.
    void close();

private:
    CoalescingPublisher() = default;

    // Goes after the connection, whose closing still tells it.
    std::unique_ptr<EventThread> m_thread;
    Connection m_connection;
};

} // namespace Nats
