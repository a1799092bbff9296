// qdxd keeps sessions in the cluster's key-value store. Without a quorum every write to it waits for
// the store's time limit; the messages in session that need the store wait for it on a thread of
// their own, so a client outside any session is answered at once meanwhile.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/transport/nats_link.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_cluster_fixture.h"

#include <QElapsedTimer>
#include <QTest>

using namespace GatewayCalls;

class TestQdxdStoreThread final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientsOutsideSessionsAreNotHeldByTheStore()
    {
        NatsClusterFixture cluster;
        QString error;
        QVERIFY2(cluster.start(&error), qPrintable(error));
        QdxdProcess qdxd;
        // Connected to the server that stays up.
        QVERIFY2(qdxd.start(cluster.qdxdArguments(QStringLiteral("QDX"), 2), &error), qPrintable(error));
        const QString name = cluster.qdxName(QStringLiteral("QDX"));
        auto ann = GatewayFactory::createClient();
        auto plain = GatewayFactory::createClient();
        QString user = QStringLiteral("ann"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z1"),
                node = QStringLiteral("N1");
        QVariant qdxName = name;
        qint16 sub = 0;
        QCOMPARE(ann->StartSession(user, password, zeb, node, sub, qdxName), qint16(0));
        Fields version;
        version.qdxName = name;
        version.request = QStringLiteral("VERSION");
        QCOMPARE(send(*plain, GatewayOperation::ZEBSendWait, nullptr, version), qint16(0));
        QCOMPARE(version.replyStatus, qint16(0));

        cluster.server(0).kill();
        cluster.server(1).kill();
        // Through the third server, without a session: answered.
        const auto versionStatus = [&](int timeoutSeconds) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VERSION");
            f.timeout = QString::number(timeoutSeconds);
            return send(*plain, GatewayOperation::ZEBSendWait, nullptr, f) != 0 && f.replyStatus == 0
                       ? GatewayStatus::SendFailed
                       : f.replyStatus;
        };
        QTRY_COMPARE_WITH_TIMEOUT(versionStatus(2), qint16(0), Patience);

        // Three requests in session, each with a new tag, so each writes its session: each waits for
        // the store's time limit.
        RecordingCallback sink;
        for (int i = 0; i < 3; ++i) {
            Fields f; // a request ZEB PRIVATE answers with status 0
            f.qdxName = name;
            f.tag = QStringLiteral("Tag%1").arg(i);
            QCOMPARE(send(*ann, GatewayOperation::ZEBSendPrivate, &sink, f), qint16(0));
        }
        for (const auto &link : Nats::NatsLink::all())
            link->confirmBursts(); // they have reached the server before the next request goes

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(versionStatus(10), qint16(0));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));

        // The requests in session are answered too: by the simulation, or refused with the store's status.
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 3, 20000);
        for (const RecordingCallback::Call &call : std::as_const(sink.calls)) {
            const qint16 status = call.args.value(0).value<qint16>();
            QVERIFY2(status == 0 || status == GatewayStatus::SessionFailed, qPrintable(QString::number(status)));
        }
        QCOMPARE(qdxd.process()->state(), QProcess::Running);
    }
};

QTEST_MAIN(TestQdxdStoreThread)
#include "test_qdxd_store_thread.moc"
