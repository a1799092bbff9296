#pragma once

#include "gateway/core/gateway_args.h"
#include "gateway/transport/submitting_client.h"

#include <QString>

#include <memory>

class EmbeddedHost;

namespace Embedded {
struct EmbeddedRequest;
} // namespace Embedded

// A client object of the embedded gateway (EmbeddedGateway::createClient). Used by one thread at a
// time, like the programs' own objects; the hosts behind it are shared and thread-safe, and replies
// may be delivered on any callback object's thread.
class EmbeddedClient final : public SubmittingClient
{
public:
    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override;
    qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode, qint16 &SubStatus,
                        QVariant &QDXName) override;
    qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) override;
    qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID, QVariant &QueueDepth,
                       QVariant &RecordReplayState) override;

private:
    // The host of a session operation's QDX name; null, with the substatus set, when there is none.
    std::shared_ptr<EmbeddedHost> hostFor(const QVariant &qdxName, qint16 &subStatus);
    std::shared_ptr<EmbeddedHost> hostFor(const GatewayArgs::Route &route);

    // The request as the host will hold it, or why it cannot go out (a send return code, with a detail
    // for ErrorText). Nothing is answered yet.
    struct Made
    {
        std::shared_ptr<Embedded::EmbeddedRequest> request;
        qint16 failure = 0;
        QString failureDetail;
    };
    Made make(const HostRequest::Submission &sent, const QVariant &qdxName, bool waited);

    qint16 refuse(GatewayOperation operation, qint16 failure, const QString &detail);

    qint16 noWait(const HostRequest::Submission &sent, QObject *callback, const QVariant &qdxName,
                  QVariant &requestId) override;
    qint16 waited(const HostRequest::Submission &sent, const QVariant &qdxName, const QVariant &timeout,
                  qint16 &replyStatus, qint16 &replySubStatus, const WaitedFields &fields) override;

    std::shared_ptr<EmbeddedHost> m_lastHost;
    QString m_lastHostKey;
};
