/*
 * Maps each GatewayOperation to its interface name through a table kept in the same order as the
 * enum.
 */
#include "gateway/core/gateway_operation.h"

QString operationName(GatewayOperation operation)
{
    static const char *const names[GatewayOperationCount] = {
        "ZEBSend",          "ZEBSendWait",   "ZEBSendPrivate",    "ZEBSendPrivateWait", "ZEBSendShare",
        "ZEBSendShareWait", "ZEBSendStatus", "ZEBSendStatusWait", "ZEBSendListdev",     "ZEBSendListdevWait",
        "SRVSend",          "SRVSendWait",   "QDXSend",           "QDXSendWait",
    };
    const int index = int(operation);
    // A value outside 0 to 13, such as a cast integer, gives an empty string instead of reading
    // past the table.
    return index >= 0 && index < GatewayOperationCount ? QString::fromLatin1(names[index]) : QString();
}
