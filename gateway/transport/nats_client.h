#pragma once

#include "gateway/core/gateway_args.h"
#include "gateway/transport/session_tokens.h"
#include "gateway/transport/submitting_client.h"
#include "gateway/wire/wire_message.h"

#include <QString>

#include <memory>
#include <optional>

class QThread;

namespace Nats {
class NatsLink;
struct NetPending;
} // namespace Nats

// A client object of the network gateway (NatsGateway::createClient): its requests go through the
// process's link to each server they name, and it keeps the session token each of its logons got,
// one per server and gateway. Used by one thread at a time, like the programs' own objects.
class NatsClient final : public SubmittingClient
{
public:
    NatsClient();

    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override;
    qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode, qint16 &SubStatus,
                        QVariant &QDXName) override;
    qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) override;
    qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID, QVariant &QueueDepth,
                       QVariant &RecordReplayState) override;

    // The service drops the delayed work it still holds for the cancelled requests.
    static void tellService(Nats::NatsLink &link, const QString &gatewayKey, const QString &clientContext,
                            const QString &requestId, const QString &client);

private:
    qint16 noWait(const HostRequest::Submission &sent, QObject *callback, const QVariant &qdxName,
                  QVariant &requestId) override;
    qint16 waited(const HostRequest::Submission &sent, const QVariant &qdxName, const QVariant &timeout,
                  qint16 &replyStatus, qint16 &replySubStatus, const WaitedFields &fields) override;

    Wire::Message requestMessage(const HostRequest::Submission &sent, const QString &requestId,
                                 const GatewayArgs::Route &route, bool isWaited);
    // Opens a request; null with `failure` set when it cannot go out.
    std::shared_ptr<Nats::NetPending> open(const HostRequest::Submission &sent, const GatewayArgs::Route &route,
                                           bool isWaited, QThread *replyThread, qint16 &failure, QString &detail);
    // Sends an opened request; false with `detail` set when the connection would not take it.
    bool publish(const std::shared_ptr<Nats::NetPending> &pending, const GatewayArgs::Route &route, QString &detail);

    // A session operation or status query, answered by the service within NatsGateway::ServiceTimeoutMs.
    std::optional<Wire::Message> ask(const GatewayArgs::Route &route, Wire::Message &message);
    qint16 sessionOutcome(const GatewayArgs::Route &route, const std::optional<Wire::Message> &reply,
                          qint16 &subStatus);

    const QString m_identity;
    SessionTokens m_tokens;
    qint16 m_lastFailure = 0;
    QString m_lastDetail;
};
