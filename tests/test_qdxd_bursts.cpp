// A burst of backend requests through qdxd: the requests that wait behind another go out together on a
// connection of their own, with their own inbox. Each of them is still told at once that no backend
// serves its class (NATS says so only on the connection that sent it), and a burst a backend answers
// balances to the last reply.
#include "gateway/core/gateway_operation.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/host_reply.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_protocol.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_server_fixture.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QTest>

namespace {
constexpr int Burst = 500;
const QString Client = QStringLiteral("00112233445566778899aabbccddeeff");

Wire::Message srvRequest(int index, const QString &serverClass)
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = Client;
    message.requestId = QStringLiteral("B%1").arg(index);
    message.operation = qint64(GatewayOperation::SRVSend);
    message.kind = qint64(HostReply::Kind::Srv);
    message.clientContext = QStringLiteral("burst");
    message.server = serverClass;
    message.request = QStringLiteral("request %1").arg(index);
    message.deadlineMs = 60 * 1000; // far beyond the test: an answer that waited for it would fail the test
    return message;
}
} // namespace

class TestQdxdBursts final : public QObject
{
    Q_OBJECT

private:
    // Publishes the burst in one go and collects the replies by request id, within `patienceMs`.
    QHash<QString, Wire::Message> burst(const QString &serverClass, int patienceMs)
    {
        natsConnection *raw = nullptr;
        if (natsConnection_ConnectTo(&raw, m_server.url().toUtf8().constData()) != NATS_OK)
            return {};
        const Nats::Connection connection(raw);
        natsSubscription *inbox = nullptr;
        natsConnection_SubscribeSync(&inbox, raw, "_INBOX.bursts.>");
        const Nats::Subscription replies(inbox);
        natsSubscription_SetPendingLimits(inbox, -1, -1);
        natsConnection_Flush(raw);
        for (int i = 0; i < Burst; ++i) {
            const QByteArray data = Wire::encode(srvRequest(i, serverClass));
            const QByteArray replyTo = "_INBOX.bursts." + QByteArray::number(i);
            natsConnection_PublishRequest(raw, Wire::requestSubject(QStringLiteral("qdx")).constData(),
                                          replyTo.constData(), data.constData(), int(data.size()));
        }
        natsConnection_Flush(raw);
        QHash<QString, Wire::Message> got;
        const QDeadlineTimer deadline(patienceMs);
        while (got.size() < Burst && !deadline.hasExpired()) {
            natsMsg *message = nullptr;
            if (natsSubscription_NextMsg(&message, inbox, 10) != NATS_OK) {
                QCoreApplication::processEvents();
                continue;
            }
            const Nats::Message owned(message);
            const Wire::Decoded decoded = Wire::decode(natsMsg_GetData(message), natsMsg_GetDataLength(message));
            if (decoded.message)
                got.insert(decoded.message->requestId, *decoded.message);
        }
        return got;
    }

    NatsServerFixture m_server;
    std::unique_ptr<QdxdService> m_service;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = m_server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.sessionStore = false;
        options.keyFile = m_server.keyFile();
        options.simulate = false;
        m_service = std::make_unique<QdxdService>(options);
        QVERIFY2(m_service->start(&error), qPrintable(error));
    }

    void cleanupTestCase() { m_service.reset(); }

    // Every request of the burst is refused 6/1 at once, none waits for its deadline.
    void noBackendTellsEveryRequestAtOnce()
    {
        QElapsedTimer timer;
        timer.start();
        const QHash<QString, Wire::Message> got = burst(QStringLiteral("NOBODY"), 20000);
        QCOMPARE(got.size(), Burst);
        for (const Wire::Message &reply : got) {
            QCOMPARE(reply.status, qint64(GatewayStatus::BackendFailed));
            QCOMPARE(reply.subStatus, qint64(GatewayStatus::NoBackend));
        }
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        const BackendRouter::Counts counts = m_service->backendCounts();
        QCOMPARE(counts.noResponders, quint64(Burst));
        QCOMPARE(counts.inFlight, quint64(0));
    }

    // A raw backend answers a burst: every request reaches it once and every reply comes back.
    void backendAnswersTheWholeBurst()
    {
        natsConnection *raw = nullptr;
        QCOMPARE(natsConnection_ConnectTo(&raw, m_server.url().toUtf8().constData()), NATS_OK);
        const Nats::Connection connection(raw);
        natsSubscription *subscription = nullptr;
        QCOMPARE(natsConnection_QueueSubscribe(
                     &subscription, raw,
                     Backend::classSubject(QStringLiteral("qdx"), QStringLiteral("ECHO")).constData(),
                     Backend::QueueGroup,
                     [](natsConnection *nc, natsSubscription *, natsMsg *message, void *) {
                         const Nats::Message owned(message);
                         if (natsMsg_GetReply(message))
                             natsConnection_Publish(nc, natsMsg_GetReply(message), natsMsg_GetData(message),
                                                    natsMsg_GetDataLength(message));
                     },
                     nullptr),
                 NATS_OK);
        const Nats::Subscription backend(subscription);
        natsSubscription_SetPendingLimits(subscription, -1, -1);
        QCOMPARE(natsConnection_Flush(raw), NATS_OK);
        const BackendRouter::Counts before = m_service->backendCounts();
        const QHash<QString, Wire::Message> got = burst(QStringLiteral("ECHO"), 20000);
        QCOMPARE(got.size(), Burst);
        for (int i = 0; i < Burst; ++i) {
            const Wire::Message reply = got.value(QStringLiteral("B%1").arg(i));
            QCOMPARE(reply.status, qint64(0));
            QCOMPARE(reply.text, QStringLiteral("request %1").arg(i));
        }
        const BackendRouter::Counts after = m_service->backendCounts();
        QCOMPARE(after.forwarded - before.forwarded, quint64(Burst));
        QCOMPARE(after.answered - before.answered, quint64(Burst));
        QCOMPARE(after.inFlight, quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestQdxdBursts)
#include "test_qdxd_bursts.moc"
