#pragma once

// What the files of QdxdService share and nothing else uses: the per-gateway counters, a
// subscription's closure, and small helpers for building replies.

#include "qdxd/qdxd_service.h"

#include "gateway/core/gateway_status.h"
#include "gateway/core/secret_wipe.h"
#include "gateway/host/embedded_host.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/service_watchdog.h"

#include <sodium.h>

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcService)

// What the service protocol's STATS tell of one gateway served.
struct QdxdService::GatewayCounters
{
    std::atomic<quint64> requests{0};
    std::atomic<quint64> errors{0};
    std::atomic<qint64> processingNs{0};
    QMutex mutex;
    QString lastError;

    void failed(const Wire::Message &reply)
    {
        ++errors;
        const QMutexLocker lock(&mutex);
        lastError = reply.errorText.isEmpty()
                        ? GatewayStatus::errorText(qint16(reply.status), qint16(reply.subStatus), reply.detail)
                        : reply.errorText;
    }
};

struct QdxdService::Subscriber
{
    QdxdService *service = nullptr;
    QString gatewayKey;
    std::shared_ptr<GatewayCounters> counters;
    Nats::Subscription requests;
    Nats::MessageBatch requestMessages; // only the request thread adds
    Nats::Subscription cancels;
    Nats::Subscription keys;
    ServiceWatchdog::Lane *requestLane = nullptr;
    ServiceWatchdog::Lane *cancelLane = nullptr;
};

namespace QdxdParts {
// Messages in session that may wait for the session store's thread; past it, 5/8 at once.
constexpr int SessionQueue = 1000;
// Logons of unknown names waiting for their failure to be counted, and refusals held for their
// time; past either, every logon is busy (5/11), whatever its name.
constexpr int UnknownLogonQueue = 4096;
constexpr int MaxPaddedRefusals = 10000;
// Known users' checks whose times set how long a refusal is held: the slowest of these, and a quarter more.
constexpr size_t CheckTimesKept = 32;
constexpr qint64 MaxRefusalPadMs = 10000;

// The gateway whose request this thread is handling, so that its refusals are counted there.
extern thread_local QdxdService::GatewayCounters *handling;
// Whether more messages wait behind the one this thread is handling (a request on the delivery
// thread, a backend reply on the router's): then its reply joins the next coalesced write instead of
// costing a system call of its own.
extern thread_local bool moreRequestsWaiting;

inline qint64 nowMs()
{
    return EmbeddedHost::nowNs() / 1000000;
}

inline Wire::Message replyTo(const Wire::Message &message)
{
    Wire::Message reply;
    reply.type = Wire::Type::Reply;
    reply.requestId = message.requestId;
    reply.operation = message.operation;
    return reply;
}

inline void refuse(Wire::Message &reply, qint16 status, qint16 subStatus, const QString &detail = {})
{
    reply.status = status;
    reply.subStatus = subStatus;
    reply.detail = detail;
    reply.text = GatewayStatus::errorText(status, subStatus, detail);
}

// A client identity: lower-case hexadecimal, as the client library makes it.
inline bool validClient(const QString &client)
{
    if (client.isEmpty() || client.size() > 64)
        return false;
    for (QChar c : client) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

inline void wipe(QByteArray &bytes)
{
    Secret::wipe(bytes);
}
} // namespace QdxdParts
