#pragma once

#include <nats/nats.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// Owning handles over the NATS C client's objects: each is destroyed exactly once, by its handle.
// Subscriptions must go before the connection they belong to; holders declare them after it.
namespace Nats {

struct OptionsDeleter
{
    void operator()(natsOptions *options) const { natsOptions_Destroy(options); }
};
struct ConnectionDeleter
{
    void operator()(natsConnection *connection) const { natsConnection_Destroy(connection); }
};
struct SubscriptionDeleter
{
    void operator()(natsSubscription *subscription) const { natsSubscription_Destroy(subscription); }
};
struct MessageDeleter
{
    void operator()(natsMsg *message) const { natsMsg_Destroy(message); }
};
struct JetStreamDeleter
{
    void operator()(jsCtx *context) const { jsCtx_Destroy(context); }
};
struct KeyValueDeleter
{
    void operator()(kvStore *store) const { kvStore_Destroy(store); }
};
struct KeyValueEntryDeleter
{
    void operator()(kvEntry *entry) const { kvEntry_Destroy(entry); }
};

using Options = std::unique_ptr<natsOptions, OptionsDeleter>;
using Connection = std::unique_ptr<natsConnection, ConnectionDeleter>;
using Subscription = std::unique_ptr<natsSubscription, SubscriptionDeleter>;
using Message = std::unique_ptr<natsMsg, MessageDeleter>;
using JetStream = std::unique_ptr<jsCtx, JetStreamDeleter>;
using KeyValue = std::unique_ptr<kvStore, KeyValueDeleter>;
using KeyValueEntry = std::unique_ptr<kvEntry, KeyValueEntryDeleter>;

// The client's text for a status, with the last error's detail when there is one.
QString errorText(natsStatus status);

// Connection options for `url`, one server ("nats://host:port") or several of one cluster separated
// by commas, with what the suite always wants: send at once (the C client's own write coalescing adds
// up to a millisecond to every round trip; bursts go through CoalescingPublisher instead), reconnect for ever every 250 ms, no echo of own messages,
// and the credentials and CA named by the environment:
//   QDX_NATS_USER + QDX_NATS_PASSWORD (or QDX_NATS_PASSWORD_FILE), QDX_NATS_TOKEN (or
//   QDX_NATS_TOKEN_FILE), QDX_NATS_CREDS (a creds file), QDX_NATS_CA (a CA file for tls://),
//   QDX_NATS_INBOX_PREFIX (the inbox prefix this user may subscribe to, instead of _INBOX).
// Servers the cluster announces are not used: only the servers named are ever connected to, so a
// rule about where a secret may go holds for every server the connection can reach.
// `error` receives the reason when the options cannot be made.
Options makeOptions(const QString &url, bool tls, const QString &name, QString *error);

// Publishes with a session proof header when `proof` is not empty (see SessionCrypto::ProofHeader).
natsStatus publish(natsConnection *connection, const QByteArray &subject, const QByteArray &replyTo,
                   const QByteArray &data, const QByteArray &proof);

// Messages released in batches. natsMsg_Destroy hands a message to the C client's collector thread
// and wakes that thread whenever it sleeps: at a request's pace, one thread switch per message in
// every process on the path. Releasing a batch at once does not by itself stop that: the woken
// collector and the releasing thread take turns on the collector's lock, message by message, until
// the collector falls behind. So batches are large (with 64 to a batch the collector woke for about
// one message in three, with a thousand for about one in ten) and bounded in bytes. At most
// MaxMessages messages or about MaxBytes wait; the rest go when the batch does. Used by one thread at
// a time (a subscription's delivery thread).
class MessageBatch final
{
public:
    MessageBatch() = default;
    ~MessageBatch() { release(); }
    MessageBatch(const MessageBatch &) = delete;
    MessageBatch &operator=(const MessageBatch &) = delete;

    void add(natsMsg *message)
    {
        if (!message)
            return;
        m_held.push_back(message);
        m_bytes += natsMsg_GetDataLength(message) + 256; // subject, reply and headers: about
        if (m_held.size() >= MaxMessages || m_bytes >= MaxBytes)
            release();
    }
    void release()
    {
        for (natsMsg *message : m_held)
            natsMsg_Destroy(message);
        m_held.clear();
        m_bytes = 0;
    }

    static constexpr size_t MaxMessages = 1024;
    static constexpr qint64 MaxBytes = 512 * 1024;

private:
    std::vector<natsMsg *> m_held;
    qint64 m_bytes = 0;
};

// Puts the message of a delivery callback into a batch when the callback returns.
class BatchedRelease final
{
public:
    BatchedRelease(MessageBatch &batch, natsMsg *message)
        : m_batch(batch)
        , m_message(message)
    {
    }
    ~BatchedRelease() { m_batch.add(m_message); }
    BatchedRelease(const BatchedRelease &) = delete;
    BatchedRelease &operator=(const BatchedRelease &) = delete;

private:
    MessageBatch &m_batch;
    natsMsg *m_message;
};

// The payload of a message as bytes that refer to it (valid while the message lives).
inline QByteArray payload(natsMsg *message)
{
    return QByteArray::fromRawData(natsMsg_GetData(message), natsMsg_GetDataLength(message));
}

} // namespace Nats
