// No reply is lost because its request reached the server before the subscription that takes it:
// on the first connect and after a reconnect. A proxy holds every connection's subscriptions until a
// request follows them on the same connection, or until the test's responder has answered; so a
// client whose reply subscription and request take different connections always loses the reply
// here, and one that keeps them together never does.
#include "gateway/client/gateway_factory.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/wire_message.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/nats_server_fixture.h"

#include <QTest>

#include <atomic>
#include <memory>

using namespace GatewayCalls;

namespace {
// Answers every request of gateway QDX at once, straight on the server (not through the proxy), and
// then lets the proxy go on: whatever reply subscription is still held by then is too late.
class Responder final
{
public:
    Responder(const QString &url, HoldingProxy &proxy)
        : m_proxy(proxy)
    {
        natsConnection *raw = nullptr;
        m_ok = natsConnection_ConnectTo(&raw, url.toUtf8().constData()) == NATS_OK;
        m_connection.reset(raw);
        natsSubscription *subscription = nullptr;
        m_ok = m_ok
               && natsConnection_Subscribe(&subscription, raw, Wire::requestSubject(QStringLiteral("qdx")).constData(),
                                           &Responder::onRequest, this)
                      == NATS_OK;
        m_subscription.reset(subscription);
        m_ok = m_ok && natsConnection_Flush(raw) == NATS_OK;
    }
    ~Responder() { m_subscription.reset(); }
    bool ok() const { return m_ok; }
    int answered() const { return m_answered.load(); }

private:
    static void onRequest(natsConnection *connection, natsSubscription *, natsMsg *raw, void *self)
    {
        auto *responder = static_cast<Responder *>(self);
        const Nats::Message message(raw);
        const Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
        if (!decoded.message || !natsMsg_GetReply(raw))
            return;
        Wire::Message reply;
        reply.type = Wire::Type::Reply;
        reply.requestId = decoded.message->requestId;
        reply.text = QStringLiteral("answered");
        const QByteArray data = Wire::encode(reply);
        natsConnection_Publish(connection, natsMsg_GetReply(raw), data.constData(), int(data.size()));
        natsConnection_Flush(connection); // the server has it, and has dropped it if nobody listens yet
        responder->m_answered.fetch_add(1);
        responder->m_proxy.release();
    }

    HoldingProxy &m_proxy;
    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    std::atomic_int m_answered{0};
    bool m_ok = false;
};

// Sends one no-wait request and returns its reply's status: -1 when it was not sent, -2 when no reply
// came (a lost one never does).
qint16 noWaitStatus(GatewayClient &client, const QString &name, RecordingCallback &sink)
{
    const qsizetype before = sink.calls.size();
    Fields f;
    f.qdxName = name;
    if (const qint16 code = send(client, GatewayOperation::ZEBSendPrivate, &sink, f); code != 0) {
        qint16 sub = code;
        qWarning() << "not sent:" << code << client.ErrorText(7, sub);
        return -1;
    }
    if (!QTest::qWaitFor([&] { return sink.calls.size() > before; }, Patience))
        return -2;
    return sink.calls.last().args.at(0).value<qint16>();
}
} // namespace

class TestNatsReplyOrder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_rig = std::make_unique<Rig>();
        QString error;
        QVERIFY2(m_rig->server.start(&error), qPrintable(error));
        m_rig->proxy = std::make_unique<HoldingProxy>(m_rig->server.port());
        QVERIFY2(m_rig->proxy->listen(&error), qPrintable(error));
        m_rig->responder = std::make_unique<Responder>(m_rig->server.url(), *m_rig->proxy);
        QVERIFY(m_rig->responder->ok());
        m_rig->name = QStringLiteral("nats://127.0.0.1:%1/QDX").arg(m_rig->proxy->port());
    }
    void cleanup() { m_rig.reset(); }

    void firstRequestOfAFreshConnection()
    {
        auto client = GatewayFactory::createClient();
        RecordingCallback sink;
        QCOMPARE(noWaitStatus(*client, m_rig->name, sink), qint16(0));
        QCOMPARE(m_rig->responder->answered(), 1);
        QCOMPARE(sink.calls.last().args.at(3).toString(), QStringLiteral("answered"));
    }

    void firstRequestAfterAReconnect()
    {
        HoldingProxy &proxy = *m_rig->proxy;
        auto client = GatewayFactory::createClient();
        RecordingCallback sink;
        proxy.setHolding(false); // the first connect is the other test's
        QCOMPARE(noWaitStatus(*client, m_rig->name, sink), qint16(0));
        const int connections = proxy.accepted();
        QVERIFY(connections >= 1);

        proxy.setHolding(true);
        proxy.dropClients();
        // Each of the client's connections has seen its loss and is back (or on its way): a request
        // now is sent after, or held until, the reconnect.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.accepted() >= 2 * connections, Patience);
        QCOMPARE(noWaitStatus(*client, m_rig->name, sink), qint16(0));
        QCOMPARE(m_rig->responder->answered(), 2);
    }

private:
    // A server, the proxy in front of it and the responder behind it, fresh for each test; the
    // responder goes first, as it tells the proxy.
    struct Rig
    {
        NatsServerFixture server;
        std::unique_ptr<HoldingProxy> proxy;
        std::unique_ptr<Responder> responder;
        QString name;
    };
    std::unique_ptr<Rig> m_rig;
};

QTEST_GUILESS_MAIN(TestNatsReplyOrder)
#include "test_nats_reply_order.moc"
