// The embedded gateway in a process without an application object: no reply could ever be delivered
// or waited for, so every send fails at once with a clear error instead of leaving a request open.
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_error.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

// A bare callback target whose QDXReply is Q_INVOKABLE, so the gateway can reach it through the
// meta-object system. Both tests here expect the send to fail before any reply exists, so the body
// only returns 0.
class NoAppCallback final : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, QString, QString, QString) { return 0; }
};

class TestGatewayNoApp final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noWaitSendFailsAtOnce();
    void waitedSendFailsAtOnce();
};

void TestGatewayNoApp::noWaitSendFailsAtOnce()
{
    // QTEST_APPLESS_MAIN creates no QCoreApplication, so instance() is null here. The whole file
    // depends on running without one.
    QVERIFY(!QCoreApplication::instance());
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    NoAppCallback callback;
    QObject *cb = &callback;
    QString context = QStringLiteral("NoApp.1");
    QString request = QStringLiteral("VERSION");
    // requestId starts as "stale" so the check after the catch proves the failed send cleared it
    // to an empty string instead of leaving the caller's old value behind.
    QVariant name, optional, requestId = QStringLiteral("stale");
    try {
        client->QDXSend(cb, context, request, name, optional, requestId);
        QFAIL("the send was taken, but its reply could never be delivered");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::NoApplication);
        QVERIFY2(error.description().contains(QStringLiteral("QDXSend needs a running application")),
                 qPrintable(error.description()));
    }
    // The request ID must come back empty, so no caller can go on to wait on or cancel a request
    // that never opened.
    QCOMPARE(requestId.toString(), QString());
    // The statistics are process-wide. The expected counts of exactly 1 rely on this test function
    // making the only QDXSend in the process, and on that attempt counting as both sent and
    // failed: 1 = 0 replies + 0 timeouts + 0 cancels + 1 failure + 0 outstanding.
    const OperationCounts counts =
        GatewayStatistics::instance().snapshot().operations[size_t(GatewayOperation::QDXSend)];
    QCOMPARE(counts.sent, 1);
    QCOMPARE(counts.failures, 1);
    QCOMPARE(counts.outstanding, 0);
    QVERIFY(counts.balances());
}

void TestGatewayNoApp::waitedSendFailsAtOnce()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    qint16 status = -1, sub = -1;
    QString context = QStringLiteral("NoApp.1");
    QString request = QStringLiteral("VERSION");
    // "1" is a valid one-second timeout, so the error must come from the missing application and
    // not from argument parsing.
    QVariant name, optional, timeout = QStringLiteral("1");
    try {
        client->QDXSendWait(status, sub, context, request, name, optional, timeout);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::NoApplication);
    }
    // After both failed sends, the totals summed over every operation must still balance.
    QVERIFY(GatewayStatistics::instance().snapshot().total.balances());
}

QTEST_APPLESS_MAIN(TestGatewayNoApp)
#include "test_gateway_noapp.moc"
