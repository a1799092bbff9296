#pragma once

#include "gateway_statistics.h"
#include "host_reply.h"
#include "request_directives.h"

#include <QString>
#include <QVariant>

class EmbeddedHost;

// How a host takes one send and works out its answer, the same for the embedded gateway and the
// network service: limits, directives, cache slots, the canned answer and the routing names.
namespace HostRequest {

// What one send hands to the host.
struct Submission
{
    GatewayOperation operation = GatewayOperation::ZEBSend;
    HostReply::Kind kind = HostReply::Kind::Zeb;
    QString clientContext;
    QString ci;
    QString request;
    QString tag;
    QString term;
    QString key;
    QString vondrel;
    QString server;
    QVariant cacheIndex;
};

// What the host answers to a send it took.
struct Prepared
{
    RequestDirectives directives;
    HostReply::Answer answer;
    qint16 cacheIndex = 0;
    qint16 ageGen = 0;
    QString vondrel;
    QString server;
};

// The send's return code when the request cannot go to the host at all (too long, holds NUL); 0 when
// it may.
qint16 refusal(const Submission &sent);

// The answer of `host` to a request that passed refusal(). Records the request as the host's last one.
Prepared prepare(EmbeddedHost &host, const Submission &sent);

bool hasCacheIndex(HostReply::Kind kind);
// The reply method a no-wait send of this kind calls on its callback object.
const QByteArray &replyMethod(HostReply::Kind kind);
// The arguments of that reply method, in the order of its parameters.
QVariantList replyArguments(const Submission &sent, const Prepared &prepared, const QString &requestId);

} // namespace HostRequest
