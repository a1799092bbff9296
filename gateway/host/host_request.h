#pragma once

#include "gateway/core/gateway_operation.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/request_directives.h"

#include <QString>
#include <QVariant>

class EmbeddedHost;

// How a host takes one send and answers it, the same for the embedded gateway and the network
// service: limits, directives, routing names, cache slots, the canned answer and the reply's values.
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

// What the host keeps of a request it took, to answer it when the reply is due.
struct Taken
{
    HostReply::Kind kind = HostReply::Kind::Zeb;
    QString ci;
    QString request; // directives taken out
    QString tag;
    QString term;
    QString vondrel; // resolved
    QString server;  // resolved
    qint16 cacheIndex = 0;
    qint16 ageGen = 0;
    RequestDirectives directives;
};

// The send's return code when the request cannot go to a host at all (too long, holds NUL); 0 when
// it may.
qint16 refusal(const Submission &sent);

// Reads the directives out of the request and resolves the routing names; the host is not touched.
Taken take(const Submission &sent);

// Once the host has queued the request: records it as the host's last one and gives it its cache
// slot and share generation.
void admit(EmbeddedHost &host, const Submission &sent, Taken &taken);

// The host's answer, made when the reply is due.
HostReply::Answer answer(const EmbeddedHost &host, const Taken &taken);

// The reply method a no-wait send of this kind calls on its callback object, and its arguments in
// the order of its parameters.
const QByteArray &replyMethod(HostReply::Kind kind);
QVariantList replyArguments(const Taken &taken, const HostReply::Answer &answer, const QString &clientContext,
                            const QString &requestId);

} // namespace HostRequest
