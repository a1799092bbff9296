#pragma once

#include <QString>

// The fourteen send operations, in interface order.
enum class GatewayOperation {
    ZEBSend,
    ZEBSendWait,
    ZEBSendPrivate,
    ZEBSendPrivateWait,
    ZEBSendShare,
    ZEBSendShareWait,
    ZEBSendStatus,
    ZEBSendStatusWait,
    ZEBSendListdev,
    ZEBSendListdevWait,
    SRVSend,
    SRVSendWait,
    QDXSend,
    QDXSendWait,
};
inline constexpr int GatewayOperationCount = 14;

QString operationName(GatewayOperation operation);

// A no-wait request waiting for its reply, as the statistics window lists it.
struct OutstandingRequest
{
    QString id;
    GatewayOperation operation = GatewayOperation::ZEBSend;
    QString qdxName;
    qint64 ageMs = 0;
    quint64 sequence = 0; // orders the list: lower was sent first
};
