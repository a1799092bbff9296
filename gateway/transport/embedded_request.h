#pragma once

#include "gateway/host/embedded_host.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/host_request.h"
#include "gateway/transport/submitting_client.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>

class ReplyRelay;

namespace Embedded {

// A request the embedded gateway has taken, with what it needs to answer it when it is due. The
// answer itself is made only then, so a waiting request holds its request text and no reply.
struct EmbeddedRequest final
    : PendingRequest
    , HostRequest::Taken
{
    // No-wait requests: where and how the reply goes.
    QPointer<QObject> callback;
    QByteArray method;
    ReplyRelay *relay = nullptr; // of the callback object's thread
    std::weak_ptr<ClientMemory> memory;

    // Nobody reads the texts of a request once a cancel settled it: only a winner of settle() answers.
    void cancelled() override
    {
        ci.clear();
        request.clear();
        tag.clear();
        term.clear();
    }
};

// The host's answer to a request, made when the reply is due.
HostReply::Answer answerOf(const EmbeddedRequest &request);
// The arguments of the reply method, in the order of its parameters.
QVariantList replyArguments(const EmbeddedRequest &sent, const HostReply::Answer &answer);
// A reply that can no longer reach its callback object: undelivered, or late when its request was
// cancelled meanwhile.
void abandon(const std::shared_ptr<EmbeddedRequest> &request, const QString &why);
// Hands a due reply to the relay of the callback object's thread; when that thread has ended, or
// ends before the reply is delivered, the reply is settled as undelivered.
void postReply(std::shared_ptr<EmbeddedRequest> request, const QString &whyDead);

} // namespace Embedded
