/*
 * Publishes on a connection that runs on its own EventThread. connect first creates the thread and
 * installs it into the options so the connection's I/O runs there, and only then connects.
 * Publishes either happen directly (Woken) or go through the thread's held path to wait for the
 * caller's writeHeld. confirm flushes, and close closes the connection before it stops the thread.
 */
#include "gateway/nats/nats_publisher.h"

namespace Nats {

std::unique_ptr<CoalescingPublisher> CoalescingPublisher::connect(natsOptions *options, const QString &where,
                                                                  QString *error, std::function<void()> afterRead)
{
    std::unique_ptr<CoalescingPublisher> publisher(new CoalescingPublisher);
    // An asynchronous subscription on this connection delivers as usual; a synchronous one is read
    // by `afterRead`.
    publisher->m_thread = std::make_unique<EventThread>(std::move(afterRead));
    natsStatus status = publisher->m_thread->install(options);
    natsConnection *connection = nullptr;
    if (status == NATS_OK)
        status = natsConnection_Connect(&connection, options);
    // The connection is owned before the status is checked, so one made by a failed attempt is
    // destroyed along with the publisher.
    publisher->m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = where + QStringLiteral(": ") + errorText(status);
        return nullptr;
    }
    return publisher;
}

CoalescingPublisher::~CoalescingPublisher()
{
    close();
}

void CoalescingPublisher::close()
{
    // Closed while the thread runs: closing flushes, and only the thread writes.
    if (m_connection)
        natsConnection_Close(m_connection.get());
    if (m_thread)
        m_thread->stop();
}

natsStatus CoalescingPublisher::publish(const char *subject, const char *replyTo, const char *data, int size,
                                        Write write)
{
    const auto publish = [&] {
        return replyTo ? natsConnection_PublishRequest(m_connection.get(), subject, replyTo, data, size)
                       : natsConnection_Publish(m_connection.get(), subject, data, size);
    };
    // Held routes the publish through the thread's held batch. Woken calls the client directly
    // from the calling thread.
    return write == Write::Held ? m_thread->publishHeld(publish) : publish();
}

natsStatus CoalescingPublisher::publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data,
                                        const QByteArray &proof)
{
    // This path offers no Write choice: it always goes through Nats::publish on the same
    // connection.
    return Nats::publish(m_connection.get(), subject, replyTo, data, proof);
}

natsStatus CoalescingPublisher::publishMessage(natsMsg *message, Write write)
{
    const auto publish = [&] { return natsConnection_PublishMsg(m_connection.get(), message); };
    return write == Write::Held ? m_thread->publishHeld(publish) : publish();
}

natsStatus CoalescingPublisher::confirm(int timeoutMs)
{
    return natsConnection_FlushTimeout(m_connection.get(), timeoutMs);
}

} // namespace Nats
