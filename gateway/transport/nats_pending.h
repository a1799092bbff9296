#pragma once

#include "gateway/core/gateway_operation.h"
#include "gateway/host/embedded_host.h"
#include "gateway/host/host_request.h"
#include "gateway/transport/reply_relay.h"
#include "gateway/wire/wire_message.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QEventLoop;

namespace Nats {

class NatsLink;
class PendingTable;

// One request on its way to the service and back. Its reply reaches the thread of the callback
// object or of the waiting caller through that thread's relay, which also times out overdue no-wait
// requests.
struct NetPending final : ReplyRelay::Watched
{
    QString requestId;
    QString client;
    QString gatewayKey;
    QString qdxName;
    QString clientContext;
    GatewayOperation operation = GatewayOperation::ZEBSend;
    bool counted = true; // sends are counted in the statistics, session operations are not
    bool waited = false;
    qint64 startNs = 0;
    qint64 deadlineNs = 0;
    qint64 waitMs = 0; // how long the caller waits: travels with the request, so the service stops then too
    std::atomic_bool settled{false};
    std::shared_ptr<NatsLink> link;
    PendingTable *table = nullptr; // the link's, which `link` keeps alive
    ReplyRelay *relay = nullptr;
    // No-wait: only touched on the relay's thread, which is the callback object's.
    QPointer<QObject> callback;
    HostRequest::Submission sent;
    // Waited: set by the NATS thread that brings the reply and read by the waiting thread, both under
    // waitMutex.
    std::mutex waitMutex;
    std::condition_variable replied; // wakes a caller that waits for the reply before running its event loop
    QEventLoop *loop = nullptr;
    std::optional<Wire::Message> reply;

    qint64 dueNs() const override { return deadlineNs; }
    bool isSettled() const override { return settled.load(); }
    // The deadline passed without a reply: timed out.
    void expire() override;
    // A reply that can no longer reach its callback object: undelivered, unless its request was
    // settled otherwise meanwhile.
    void abandon(const QString &why) override;
};

// From a NATS thread: what came for a request goes to the thread it is for; a waited caller gets it
// directly.
void deliverLater(const std::shared_ptr<NetPending> &pending, Wire::Message reply);

// The requests of one connection that wait for their reply, by request identifier. Thread-safe: the
// sending threads add, the NATS thread takes what a reply came for, cancels take theirs.
// Identifiers are a three-letter prefix and a number no other request of the process has
// ("NET00000042"): the tables are keyed by that number, so a reply is matched without hashing or
// comparing strings, and the whole identifier is compared once, on the entry found.
class PendingTable final
{
public:
    void expect(const std::shared_ptr<NetPending> &pending)
    {
        const std::optional<quint64> number = numberOf(pending->requestId);
        if (!number)
            return; // made by this library, so never: such a request would only time out
        const QMutexLocker lock(&m_mutex);
        m_pending.insert(*number, pending);
    }

    std::shared_ptr<NetPending> take(const QString &requestId)
    {
        const QMutexLocker lock(&m_mutex);
        const auto found = findLocked(requestId);
        if (found == m_pending.end())
            return nullptr;
        const quint64 number = found.key();
        std::shared_ptr<NetPending> pending = std::move(*found);
        m_pending.erase(found);
        if (pending->counted) {
            // Remembered a while, so a reply that comes later is counted as late without being read.
            if (m_settled.empty())
                m_settled.resize(MaxSettledKept);
            Settled &slot = m_settled[number % MaxSettledKept];
            slot.requestId = pending->requestId;
            slot.operation = pending->operation;
        }
        return pending;
    }

    // The operation of a request settled a short while ago: one is kept until a request numbered
    // MaxSettledKept later settles.
    std::optional<GatewayOperation> settledOperation(const QString &requestId) const
    {
        const std::optional<quint64> number = numberOf(requestId);
        if (!number)
            return std::nullopt;
        const QMutexLocker lock(&m_mutex);
        if (m_settled.empty())
            return std::nullopt;
        const Settled &slot = m_settled[*number % MaxSettledKept];
        if (slot.requestId != requestId)
            return std::nullopt;
        return slot.operation;
    }
    static constexpr quint64 MaxSettledKept = 10000;

    // The no-wait requests of a client object's context: the one with that identifier, or all.
    QList<std::shared_ptr<NetPending>> takeCancellable(const QString &client, const QString &gatewayKey,
                                                       const QString &clientContext, const QString &requestId)
    {
        QList<std::shared_ptr<NetPending>> taken;
        const bool all = requestId.trimmed().isEmpty();
        const QString wanted = requestId.trimmed().toUpper();
        const QMutexLocker lock(&m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const NetPending &pending = **it;
            if (!pending.waited && pending.counted && pending.client == client && pending.gatewayKey == gatewayKey
                && pending.clientContext == clientContext && (all || pending.requestId == wanted)) {
                taken.append(*it);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    QList<OutstandingRequest> listNoWait() const
    {
        QList<OutstandingRequest> listed;
        const qint64 now = EmbeddedHost::nowNs();
        const QMutexLocker lock(&m_mutex);
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
            const NetPending &pending = **it;
            if (pending.waited || !pending.counted)
                continue;
            OutstandingRequest entry;
            entry.id = pending.requestId;
            entry.operation = pending.operation;
            entry.qdxName = pending.qdxName;
            entry.ageMs = (now - pending.startNs) / 1000000;
            entry.sequence = it.key();
            listed.append(entry);
        }
        return listed;
    }

    QList<std::shared_ptr<NetPending>> takeIds(const QStringList &ids)
    {
        QList<std::shared_ptr<NetPending>> taken;
        const QMutexLocker lock(&m_mutex);
        for (const QString &id : ids) {
            const auto found = findLocked(id);
            if (found != m_pending.end() && !(*found)->waited && (*found)->counted) {
                taken.append(*found);
                m_pending.erase(found);
            }
        }
        return taken;
    }

    int outstanding(const QString &client, const QString &gatewayKey) const
    {
        const QMutexLocker lock(&m_mutex);
        int count = 0;
        for (const auto &pending : m_pending) {
            if (pending->counted && pending->client == client && pending->gatewayKey == gatewayKey)
                ++count;
        }
        return count;
    }

    // The number of an identifier of this library's form; nullopt for anything else.
    static std::optional<quint64> numberOf(QStringView requestId)
    {
        if (requestId.size() < 4 || requestId.size() > 3 + 19)
            return std::nullopt;
        quint64 number = 0;
        for (const QChar c : requestId.sliced(3)) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            number = number * 10 + (c.unicode() - u'0'); // 19 digits cannot overflow
        }
        return number;
    }

private:
    using Pending = QHash<quint64, std::shared_ptr<NetPending>>;

    // Under the lock: the entry of exactly this identifier, or end().
    Pending::iterator findLocked(const QString &requestId)
    {
        const std::optional<quint64> number = numberOf(requestId);
        if (!number)
            return m_pending.end();
        const auto found = m_pending.find(*number);
        return found != m_pending.end() && (*found)->requestId == requestId ? found : m_pending.end();
    }

    struct Settled
    {
        QString requestId;
        GatewayOperation operation = GatewayOperation::ZEBSend;
    };

    mutable QMutex m_mutex;
    Pending m_pending;
    std::vector<Settled> m_settled; // recently settled requests by number, for counting late replies
};

} // namespace Nats
