#pragma once

// What the parts of the gateway service share and nothing else uses: its log category and small
// helpers for building replies.

#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "gateway/wire/wire_message.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcService)

namespace QdxdHelpers {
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
} // namespace QdxdHelpers
