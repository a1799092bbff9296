/*
 * Subscribes with the NATS C client, copies every message it receives (subject, body, headers and
 * reply) into a list guarded by a mutex, then hands the raw message to the test's Behaviour, which
 * can reply through answer(). on() runs on the client library's callback thread, so the mutex sits
 * between it and seen(). stop(), which the destructor also runs, drains the subscription before it
 * drops the connection.
 */
#pragma once

#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_protocol.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <utility>

// A backend written with nothing but the NATS C client, as a backend in another language would be:
// records what it received and answers as the test tells it.
class RawBackend final
{
public:
    struct Seen
    {
        QByteArray subject;
        QByteArray body;
        QHash<QByteArray, QByteArray> headers;
        QByteArray reply;
    };
    using Behaviour = std::function<void(natsConnection *, natsMsg *)>;

    // With the default queue group several backends share the messages; a null queue makes a plain
    // subscription, so each backend gets every message.
    bool start(const QString &url, const QByteArray &subject, Behaviour behaviour,
               const char *queue = Backend::QueueGroup)
    {
        // Set before subscribing, because callbacks can start as soon as the subscription exists.
        m_behaviour = std::move(behaviour);
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw-backend"), &error);
        natsConnection *connection = nullptr;
        if (!options || natsConnection_Connect(&connection, options.get()) != NATS_OK)
            return false;
        m_connection.reset(connection);
        natsSubscription *raw = nullptr;
        const natsStatus status =
            queue ? natsConnection_QueueSubscribe(&raw, connection, subject.constData(), queue, &RawBackend::on, this)
                  : natsConnection_Subscribe(&raw, connection, subject.constData(), &RawBackend::on, this);
        m_subscription.reset(raw);
        // The flush makes the server hold the subscription before start() returns, so a test's
        // first request is not missed.
        return status == NATS_OK && natsConnection_FlushTimeout(connection, 5000) == NATS_OK;
    }
    ~RawBackend() { stop(); }
    void stop()
    {
        // Draining lets callbacks already under way finish, waiting up to two seconds, before the
        // connection goes.
        if (m_subscription && natsSubscription_IsValid(m_subscription.get())
            && natsSubscription_Drain(m_subscription.get()) == NATS_OK)
            natsSubscription_WaitForDrainCompletion(m_subscription.get(), 2000);
        m_subscription.reset();
        m_connection.reset();
    }
    QList<Seen> seen() const
    {
        const QMutexLocker lock(&m_mutex);
        // Returns a copy taken under the lock, so the caller can read it while callbacks go on
        // appending.
        return m_seen;
    }
    int count() const { return int(seen().size()); }
    natsConnection *connection() const { return m_connection.get(); }

    static void answer(natsConnection *connection, const QByteArray &to, const QByteArray &body,
                       const QList<std::pair<const char *, QByteArray>> &headers = {})
    {
        natsMsg *raw = nullptr;
        // The message has no reply subject; headers are added after it is created, and the status
        // codes are ignored.
        natsMsg_Create(&raw, to.constData(), nullptr, body.constData(), int(body.size()));
        const Nats::Message message(raw);
        for (const auto &[name, value] : headers)
            natsMsgHeader_Set(raw, name, value.constData());
        natsConnection_PublishMsg(connection, raw);
    }

private:
    static void on(natsConnection *connection, natsSubscription *, natsMsg *raw, void *closure)
    {
        const Nats::Message message(raw);
        auto *self = static_cast<RawBackend *>(closure);
        Seen seen;
        seen.subject = natsMsg_GetSubject(raw);
        seen.body = QByteArray(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
        // A message without a reply subject records an empty one.
        seen.reply = natsMsg_GetReply(raw) ? QByteArray(natsMsg_GetReply(raw)) : QByteArray();
        const char **keys = nullptr;
        int count = 0;
        if (natsMsgHeader_Keys(raw, &keys, &count) == NATS_OK) {
            for (int i = 0; i < count; ++i) {
                const char *value = nullptr;
                natsMsgHeader_Get(raw, keys[i], &value);
                seen.headers.insert(keys[i], value ? QByteArray(value) : QByteArray());
            }
            // The key array belongs to the caller and is freed here; the values it points to are
            // not.
            free(keys);
        }
        {
            const QMutexLocker lock(&self->m_mutex);
            self->m_seen.append(seen);
        }
        if (self->m_behaviour)
            self->m_behaviour(connection, raw);
    }

    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    Behaviour m_behaviour;
    mutable QMutex m_mutex;
    QList<Seen> m_seen;
};
