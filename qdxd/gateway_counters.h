#pragma once

#include "gateway/core/gateway_status.h"
#include "gateway/wire/wire_message.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <atomic>

// What the service protocol's STATS tell of one gateway served: its requests, the time they took,
// and the refusals among their replies.
struct GatewayCounters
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
