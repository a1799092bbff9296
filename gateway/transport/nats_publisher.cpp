#include "gateway/transport/nats_publisher.h"

namespace Nats {
namespace {
// How long one write may wait for the server's PONG before the writer goes on regardless: the
// bytes are on their way already, the wait only paces the writes.
constexpr int WriteConfirmMs = 1000;
} // namespace

std::unique_ptr<CoalescingPublisher> CoalescingPublisher::connect(natsOptions *options, const QString &where,
                                                                  QString *error)
{
    std::unique_ptr<CoalescingPublisher> publisher(new CoalescingPublisher);
    natsStatus status = natsOptions_SetSendAsap(options, false);
    natsConnection *connection = nullptr;
    if (status == NATS_OK)
        status = natsConnection_Connect(&connection, options);
    publisher->m_connection.reset(connection);
    if (status != NATS_OK) {
        *error = where + QStringLiteral(": ") + errorText(status);
        return nullptr;
    }
    publisher->m_writer = std::thread([raw = publisher.get()] { raw->run(); });
    return publisher;
}

CoalescingPublisher::~CoalescingPublisher()
{
    close();
}

void CoalescingPublisher::close()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    if (m_connection)
        natsConnection_Close(m_connection.get());
}

natsStatus CoalescingPublisher::publish(const char *subject, const char *replyTo, const char *data, int size)
{
    const natsStatus status = replyTo ? natsConnection_PublishRequest(m_connection.get(), subject, replyTo, data, size)
                                      : natsConnection_Publish(m_connection.get(), subject, data, size);
    if (status != NATS_OK)
        return status;
    wake();
    return NATS_OK;
}

natsStatus CoalescingPublisher::publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &data,
                                        const QByteArray &proof)
{
    const natsStatus status = Nats::publish(m_connection.get(), subject, replyTo, data, proof);
    if (status != NATS_OK)
        return status;
    wake();
    return NATS_OK;
}

natsStatus CoalescingPublisher::publishMessage(natsMsg *message)
{
    const natsStatus status = natsConnection_PublishMsg(m_connection.get(), message);
    if (status != NATS_OK)
        return status;
    wake();
    return NATS_OK;
}

void CoalescingPublisher::wake()
{
    bool first = false;
    {
        const std::lock_guard lock(m_mutex);
        first = !m_queued;
        m_queued = true;
    }
    if (first)
        m_wake.notify_one();
}

natsStatus CoalescingPublisher::confirm(int timeoutMs)
{
    return natsConnection_FlushTimeout(m_connection.get(), timeoutMs);
}

void CoalescingPublisher::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_queued || m_stop; });
        if (m_stop)
            return;
        m_queued = false;
        lock.unlock();
        // Errors need no handling here: while the connection is down the client keeps what is
        // published for the reconnect, and a closed one refuses to publish.
        natsConnection_FlushTimeout(m_connection.get(), WriteConfirmMs);
        lock.lock();
    }
}

} // namespace Nats
