#pragma once

// What the tests of qdxd's limits share: requests and logons as another user of a shared NATS server
// would put them on the wire, a client that sends them straight over NATS, and the service options of
// one gateway on a fixture's server.
#include "gateway/core/gateway_operation.h"
#include "gateway/host/host_reply.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/session_crypto.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"
#include "qdxd/qdxd_options.h"
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRandomGenerator>

#include <memory>
#include <optional>

namespace RawWire {
inline QString randomClient()
{
    const quint64 a = QRandomGenerator::global()->generate64();
    const quint64 b = QRandomGenerator::global()->generate64();
    return QStringLiteral("%1%2").arg(a, 16, 16, QChar(u'0')).arg(b, 16, 16, QChar(u'0'));
}

inline Wire::Message request(const QString &client, const QString &text, const QString &requestId,
                             const QString &context = QStringLiteral("test.1"))
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = client;
    message.requestId = requestId;
    message.operation = qint64(GatewayOperation::QDXSend);
    message.kind = qint64(HostReply::Kind::Qdx);
    message.clientContext = context;
    message.request = text;
    return message;
}

// The public key raw clients seal their logons to: that of the gateway serviceOptions set up last.
inline QByteArray gatewayPublicKey;

inline Wire::Message sessionMessage(Wire::Type type, const QString &client, const QString &user = {},
                                    const QByteArray &password = {})
{
    Wire::Message message;
    message.type = type;
    message.client = client;
    message.requestId = QStringLiteral("S1");
    message.userId = user;
    if (!password.isEmpty())
        message.sealedLogon =
            SessionCrypto::sealLogon(gatewayPublicKey, SessionCrypto::KeyPair::generate().publicKey, password);
    message.zebId = QStringLiteral("Z1");
    message.controlNode = QStringLiteral("N1");
    return message;
}

// A client that speaks the wire format straight over NATS, as another user of the server could:
// any client identity, any reply subject, many messages without waiting.
class RawClient final
{
public:
    bool connect(const QString &url, QString *error)
    {
        natsConnection *connection = nullptr;
        natsStatus status = natsConnection_ConnectTo(&connection, url.toUtf8().constData());
        m_connection.reset(connection);
        natsSubscription *raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_SubscribeSync(&raw, connection, (m_inbox + ".>").constData());
        m_replies.reset(raw);
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, -1, -1);
        if (status == NATS_OK)
            status = natsConnection_Flush(connection);
        if (status != NATS_OK)
            *error = Nats::errorText(status);
        return status == NATS_OK;
    }
    QByteArray inbox(const QString &tail) const { return m_inbox + '.' + tail.toUtf8(); }
    natsConnection *connection() const { return m_connection.get(); }

    bool send(const QByteArray &subject, const QByteArray &replyTo, const Wire::Message &message)
    {
        const QByteArray data = Wire::encode(message);
        if (replyTo.isEmpty())
            return natsConnection_Publish(m_connection.get(), subject.constData(), data.constData(), int(data.size()))
                   == NATS_OK;
        return natsConnection_PublishRequest(m_connection.get(), subject.constData(), replyTo.constData(),
                                             data.constData(), int(data.size()))
               == NATS_OK;
    }
    void flush() { natsConnection_FlushTimeout(m_connection.get(), 10000); }

    // The next reply to this client's inbox, with the subject it came on. The test's own event loop runs
    // meanwhile: an in-process service sends its delayed replies from it.
    std::optional<Wire::Message> next(int timeoutMs, QByteArray *subject = nullptr)
    {
        return nextOn(m_replies.get(), timeoutMs, subject);
    }
    static std::optional<Wire::Message> nextOn(natsSubscription *subscription, int timeoutMs,
                                               QByteArray *subject = nullptr)
    {
        natsMsg *raw = nullptr;
        const QDeadlineTimer deadline(timeoutMs);
        while (natsSubscription_NextMsg(&raw, subscription, 10) != NATS_OK) {
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents();
        }
        const Nats::Message message(raw);
        if (subject)
            *subject = natsMsg_GetSubject(raw);
        return Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message;
    }

private:
    QByteArray m_inbox = "_INBOX.raw" + QByteArray::number(QRandomGenerator::global()->generate());
    Nats::Connection m_connection;
    Nats::Subscription m_replies;
};

inline const QByteArray Requests = Wire::requestSubject(QStringLiteral("qdx"));
inline const QByteArray Cancels = Wire::cancelSubject(QStringLiteral("qdx"));

inline QdxdOptions serviceOptions(const NatsServerFixture &server)
{
    QdxdOptions options;
    options.server = server.url();
    options.gateways = {QStringLiteral("QDX")};
    options.sessionStore = false;
    options.keyFile = server.keyFile();
    QString error;
    if (const std::unique_ptr<GatewayKeys> keys = GatewayKeys::load(options.keyFile, &error))
        gatewayPublicKey = keys->publicKey();
    else
        qWarning("key file: %s", qPrintable(error));
    return options;
}
} // namespace RawWire
