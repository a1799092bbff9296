// Faults the network gateway survives: the NATS server restarted on its port mid-run, qdxd killed
// mid-run, and unreadable messages published on the service's subject; and coalesced bursts that
// must still arrive whole and in order.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/nats/nats_publisher.h"
#include "gateway/transport/nats_gateway.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QCborStreamWriter>
#include <QElapsedTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>

using namespace GatewayCalls;

// Registers Wire::Problem with Qt's meta-type system, so that it can be held in a QVariant, which
// QTest data columns require.
Q_DECLARE_METATYPE(Wire::Problem)

namespace {
// Reads the process-wide gateway statistics and asks whether the totals balance. The fault tests
// call it after recovery to check that every operation sent was also accounted for as ended.
bool balanced()
{
    return GatewayStatistics::instance().snapshot().total.balances();
}

// qdxd serving the gateway QDX on `server`, its sessions in the process.
QdxdOptions servingQdx(const NatsServerFixture &server)
{
    QdxdOptions options;
    options.server = server.url();
    options.gateways = {QStringLiteral("QDX")};
    options.sessionStore = false;
    return options;
}
} // namespace

class TestNatsFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The no-wait deadline is a static setting of NatsGateway, so it outlives a test. Resetting it
    // after each test function keeps one test's deadline out of the next; 0 is the value the tests
    // start with.
    void cleanup() { NatsGateway::setNoWaitDeadlineMs(0); }

    // The server is stopped with a no-wait send in flight and brought back on the same port. The
    // client and the service must find it again without being told.
    void natsServerRestartedOnItsPort()
    {
        NatsServerFixture server;
        QdxdProcess qdxd;
        QString error;
        QVERIFY2(server.startServed(qdxd, {}, &error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        QCOMPARE(versionWaited(*client, name, 10), qint16(0));

        // With a 1500 ms deadline, the PING held 800 ms by the service is still unanswered when
        // the server stops right after it is sent, so it can only end by timing out.
        NatsGateway::setNoWaitDeadlineMs(1500);
        RecordingCallback sink;
        Fields inFlight;
        inFlight.qdxName = name;
        inFlight.request = QStringLiteral("PING !delay=800");
        QCOMPARE(send(*client, GatewayOperation::ZEBSend, &sink, inFlight), qint16(0));
        // Taken after the send but before the stop, so exactly one more timeout is expected:
        // before.timeouts + 1.
        const OperationCounts before = countsOf(GatewayOperation::ZEBSend);
        server.stop();

        // While it is down: a waited send ends at its timeout or with a clear connection error.
        const qint16 status = versionWaited(*client, name, 1);
        QVERIFY2(status == GatewayStatus::TimedOut || status == GatewayStatus::SendFailed,
                 qPrintable(QString::number(status)));
        // The no-wait one in flight ends as timed out.
        QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSend).timeouts, before.timeouts + 1, Patience);
        // A no-wait send that timed out reaches no callback, so the sink stays empty.
        QVERIFY(sink.calls.isEmpty());

        QVERIFY2(server.start(&error), qPrintable(error));
        // Client and service reconnect by themselves.
        QTRY_COMPARE_WITH_TIMEOUT(versionWaited(*client, name, 1), qint16(0), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(balanced(), Patience);
    }

    void qdxdKilledAndRestarted()
    {
        NatsServerFixture server;
        QdxdProcess qdxd;
        QString error;
        QVERIFY2(server.startServed(qdxd, {}, &error), qPrintable(error));
        const QStringList arguments = server.qdxdArguments(); // for the processes started later
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        QCOMPARE(versionWaited(*client, name, 10), qint16(0));

        // Each VARS is held 3000 ms against a 1000 ms deadline, and qdxd is killed 200 ms after
        // the sends. So none of the three can be answered, and all three must be counted as
        // timeouts: before.timeouts + 3.
        NatsGateway::setNoWaitDeadlineMs(1000);
        RecordingCallback sink;
        const OperationCounts before = countsOf(GatewayOperation::SRVSend);
        for (int i = 0; i < 3; ++i) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VARS !delay=3000");
            QCOMPARE(send(*client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        }
        QTest::qWait(200);
        qdxd.kill();
        QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::SRVSend).timeouts, before.timeouts + 3, Patience);
        // Outstanding is back to its earlier value, so no timed-out send is still counted as
        // pending.
        QCOMPARE(countsOf(GatewayOperation::SRVSend).outstanding, before.outstanding);

        // Nobody serves the name now: a clear error at once, not a wait.
        QElapsedTimer clock;
        clock.start();
        // The timeout asked for is 10 s, yet the status must come within 5 s. The failure is
        // decided because no one serves the name, not by waiting the timeout out.
        QCOMPARE(versionWaited(*client, name, 10), GatewayStatus::SendFailed);
        QVERIFY(clock.elapsed() < 5000);

        QdxdProcess again;
        QVERIFY2(again.start(arguments, &error), qPrintable(error));
        QCOMPARE(versionWaited(*client, name, 10), qint16(0));
        // The new qdxd does not deliver late replies to the sends the killed one held, so the
        // callback still never ran.
        QVERIFY(sink.calls.isEmpty());
        QVERIFY(balanced());
    }

    // NATS credentials come from the environment, never from the QDX name.
    void credentialsFromTheEnvironment()
    {
        NatsServerFixture server;
        // The server now requires a user and password. A client with no credentials in the
        // environment must get Unreachable, with error text that contains "uthoriz", which matches
        // both "Authorization" and "authorization".
        server.setExtraConfig(QStringLiteral("authorization {\n  user: gw\n  password: \"n4ts-pw\"\n}\n"));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        Fields f;
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), GatewayStatus::Unreachable);
        QVERIFY2(client->ErrorText(f.replyStatus, f.replySubStatus).contains(u"uthoriz"),
                 qPrintable(client->ErrorText(f.replyStatus, f.replySubStatus)));

        // Set after the client was created. The same client succeeds below, so the credentials are
        // taken from the environment when connecting, not when the client is made.
        qputenv("QDX_NATS_USER", "gw");
        qputenv("QDX_NATS_PASSWORD", "n4ts-pw");
        {
            QdxdOptions options;
            options.server = server.url();
            options.gateways = {QStringLiteral("QDX")};
            QdxdService service(options);
            QVERIFY2(service.start(&error), qPrintable(error));
            QCOMPARE(versionWaited(*client, name, 10), qint16(0));
        }
        // Unset after the service's scope has closed, so later tests in the process connect
        // without credentials.
        qunsetenv("QDX_NATS_USER");
        qunsetenv("QDX_NATS_PASSWORD");
    }

    // Bursts go out coalesced, yet whole and in order; a lone message goes out without being
    // asked; and after confirm() a message on another connection comes after the burst.
    void coalescedBurstsArriveWholeAndInOrder()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        natsConnection *raw = nullptr;
        QCOMPARE(natsConnection_ConnectTo(&raw, server.url().toUtf8().constData()), NATS_OK);
        const Nats::Connection reader(raw);
        natsSubscription *subscription = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&subscription, raw, "t.burst"), NATS_OK);
        const Nats::Subscription owned(subscription);
        // -1 lifts the pending limits. The 20000-message burst can then queue in this subscription
        // before next() drains it, instead of being dropped as a slow consumer.
        natsSubscription_SetPendingLimits(subscription, -1, -1);
        // Makes sure the server has the subscription before anything is published; otherwise the
        // lone message could be published to nobody.
        QCOMPARE(natsConnection_Flush(raw), NATS_OK);

        Nats::Options options = Nats::makeOptions(server.url(), false, QStringLiteral("burst"), &error);
        QVERIFY2(options, qPrintable(error));
        const auto burst = Nats::CoalescingPublisher::connect(options.get(), server.url(), &error);
        QVERIFY2(burst, qPrintable(error));
        // Copies the payload while the Message handle still owns the message. On timeout or error
        // it returns "(none)", so a failed comparison prints something readable.
        auto next = [&](int waitMs) -> QByteArray {
            natsMsg *message = nullptr;
            if (natsSubscription_NextMsg(&message, subscription, waitMs) != NATS_OK)
                return QByteArray("(none)");
            const Nats::Message kept(message);
            return QByteArray(natsMsg_GetData(message), natsMsg_GetDataLength(message));
        };

        QCOMPARE(burst->publish("t.burst", nullptr, "lone", 4), NATS_OK);
        // Nothing flushes or confirms here: the coalescing publisher must send a single message on
        // its own within 2 s.
        QCOMPARE(next(2000), QByteArray("lone"));

        const int count = 20000;
        for (int i = 0; i < count; ++i) {
            const QByteArray text = QByteArray::number(i);
            QCOMPARE(burst->publish("t.burst", nullptr, text.constData(), int(text.size())), NATS_OK);
        }
        // The "after" message travels on a separate connection. It can only arrive last if
        // confirm() returned once all 20000 had reached the server, and that is what the order
        // check below relies on.
        QCOMPARE(burst->confirm(5000), NATS_OK);
        Nats::Options otherOptions = Nats::makeOptions(server.url(), false, QStringLiteral("other"), &error);
        natsConnection *other = nullptr;
        QCOMPARE(natsConnection_Connect(&other, otherOptions.get()), NATS_OK);
        const Nats::Connection otherConnection(other);
        QCOMPARE(natsConnection_PublishString(other, "t.burst", "after"), NATS_OK);
        // Each message must be the decimal text of its index. A loss, a duplicate or a swap shows
        // as the first mismatch, for example message 7 arriving as "8".
        for (int i = 0; i < count; ++i) {
            const QByteArray got = next(5000);
            if (got != QByteArray::number(i))
                QFAIL(qPrintable(QStringLiteral("message %1 came as %2").arg(i).arg(QString::fromLatin1(got))));
        }
        QCOMPARE(next(5000), QByteArray("after"));
        burst->close();
        // Once closed, publishing is refused with NATS_CONNECTION_CLOSED rather than queued.
        QCOMPARE(burst->publish("t.burst", nullptr, "late", 4), NATS_CONNECTION_CLOSED);
    }

    void tlsCaFileMissingIsAClearError()
    {
        // Set only around makeOptions and unset before any check, so a failing QVERIFY cannot
        // leave the variable set for later tests.
        qputenv("QDX_NATS_CA", "/nonexistent/ca.pem");
        QString error;
        const Nats::Options options =
            Nats::makeOptions(QStringLiteral("tls://127.0.0.1:4443"), true, QStringLiteral("t"), &error);
        qunsetenv("QDX_NATS_CA");
        QVERIFY(!options);
        QVERIFY2(error.contains(u"TLS CA file"), qPrintable(error));
    }

    // Each row gives a message that cannot be read and a substring the error detail must contain.
    // The truncated row's empty substring is contained in any detail, so for it only the status is
    // checked.
    void unreadableMessagesGetAnErrorReply_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("says");
        QByteArray unknownVersion;
        {
            // A CBOR map {"v": 9, "t": 1}: well-formed, but with a version number the service does
            // not know.
            QCborStreamWriter writer(&unknownVersion);
            writer.startMap(2);
            writer.append(QLatin1StringView("v"));
            writer.append(9);
            writer.append(QLatin1StringView("t"));
            writer.append(1);
            writer.endMap();
        }
        Wire::Message reply;
        reply.type = Wire::Type::Reply;
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\n\r\n") << "not a CBOR map";
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("unknown version") << unknownVersion << "version 9";
        QTest::newRow("truncated") << Wire::encode(reply).chopped(1) << "";
        QTest::newRow("a reply, not a request") << Wire::encode(reply) << "not a request";
        // 1024 bytes beyond Wire::MaxMessageBytes, so the size check is what rejects it.
        QTest::newRow("oversized") << QByteArray(Wire::MaxMessageBytes + 1024, 'x') << "bytes";
    }
    void unreadableMessagesGetAnErrorReply()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, says);
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdService service(servingQdx(server));
        QVERIFY2(service.start(&error), qPrintable(error));

        natsConnection *raw = nullptr;
        QCOMPARE(natsConnection_ConnectTo(&raw, server.url().toUtf8().constData()), NATS_OK);
        const Nats::Connection connection(raw);
        // Published without a reply subject: dropped and logged, nothing else.
        QCOMPARE(natsConnection_Publish(raw, "qdx.qdx.req", message.constData(), int(message.size())), NATS_OK);
        natsMsg *answer = nullptr;
        // The same bytes sent as a request carry a reply subject, so this time the service must
        // answer with an error message, within 5 s.
        QCOMPARE(natsConnection_Request(&answer, raw, "qdx.qdx.req", message.constData(), int(message.size()), 5000),
                 NATS_OK);
        const Nats::Message owned(answer);
        const Wire::Decoded decoded = Wire::decode(natsMsg_GetData(answer), natsMsg_GetDataLength(answer));
        QVERIFY2(decoded.message, qPrintable(decoded.error));
        // The reply itself decodes as a Wire message of type Error, with HostRefused as status and
        // BadMessage as sub-status.
        QCOMPARE(decoded.message->type, Wire::Type::Error);
        QCOMPARE(decoded.message->status, qint64(GatewayStatus::HostRefused));
        QCOMPARE(decoded.message->subStatus, qint64(GatewayStatus::BadMessage));
        QVERIFY2(decoded.message->detail.contains(says), qPrintable(decoded.message->detail));

        // And the service goes on.
        auto client = GatewayFactory::createClient();
        // A fresh client still gets VERSION answered, so the bad messages did not stop the
        // service.
        QCOMPARE(versionWaited(*client, server.qdxName(QStringLiteral("QDX")), 10), qint16(0));
    }

    // Fault: every unreadable message was logged, so a flood of them (a stream delivered onto the
    // request subject, a fuzzer) flooded the journal. Now the first is logged, then every tenfold
    // and every thousandth, with the count.
    void unreadableFloodIsLoggedSparingly()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdService service(servingQdx(server));
        QVERIFY2(service.start(&error), qPrintable(error));

        // Static because the handler below is a lambda without captures, converted to a plain
        // function pointer, and it can only reach storage that outlives the call.
        static QMutex mutex;
        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                const QMutexLocker locker(&mutex);
                logged.append(text);
            });
        // Puts the previous handler back on every exit from the test, including an early return
        // from a failed QCOMPARE.
        const auto restore = qScopeGuard([&] { qInstallMessageHandler(previous); });
        natsConnection *raw = nullptr;
        QCOMPARE(natsConnection_ConnectTo(&raw, server.url().toUtf8().constData()), NATS_OK);
        const Nats::Connection connection(raw);
        // JSON text rather than CBOR, so every copy is unreadable to the service.
        const QByteArray junk("{\"v\":1,\"type\":\"request\"}\n");
        // The 20 cancels go out before the 1500 requests.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(natsConnection_Publish(raw, "qdx.qdx.cancel", junk.constData(), int(junk.size())), NATS_OK);
        for (int i = 0; i < 1500; ++i)
            QCOMPARE(natsConnection_Publish(raw, "qdx.qdx.req", junk.constData(), int(junk.size())), NATS_OK);
        // Answered after all of them: one publisher, one subscription, in order.
        natsMsg *answer = nullptr;
        // This request is answered only after all 1500 junk requests before it were handled, so
        // the request log is complete once it returns.
        QCOMPARE(natsConnection_Request(&answer, raw, "qdx.qdx.req", junk.constData(), int(junk.size()), 10000),
                 NATS_OK);
        natsMsg_Destroy(answer);
        const auto said = [](const QString &what) {
            const QMutexLocker locker(&mutex);
            return logged.filter(what);
        };
        // 1501 messages: the 1st, 10th, 100th and 1000th are said.
        const QStringList requests = said(QStringLiteral("unreadable message"));
        QCOMPARE(requests.size(), 4);
        // The fourth log line is the one for the 1000th message and carries the count so far.
        QVERIFY2(requests.last().contains(QStringLiteral("1000 so far")), qPrintable(requests.last()));
        // Cancels (sent first, on a subscription of their own) are counted apart: the 1st and the 10th.
        QTRY_COMPARE_WITH_TIMEOUT(said(QStringLiteral("unreadable cancel")).size(), 2, 10000);
    }
};

QTEST_MAIN(TestNatsFaults)
#include "test_nats_faults.moc"
