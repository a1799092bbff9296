// The gateway on a three-server NATS cluster: one server killed under a qdx load with sessions open
// (including the one a qdxd is connected to), brought back and rejoining; two of three killed, so
// JetStream loses its quorum, and back; and a client that never moves to a server the cluster
// announced.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/transport/nats_gateway.h"
#include "qdxd/session_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_cluster_fixture.h"
#include "tests/support/test_files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace GatewayCalls;

namespace {
const QString SessionStream = QStringLiteral("KV_") + QString::fromLatin1(SessionStore::Bucket);

// The port of the server a qdxd says it is connected to, last first ("connected to URL [again]").
// How many servers a connection has learned from the cluster (beyond those it was given).
int discoveredServers(natsConnection *connection)
{
    char **servers = nullptr;
    int count = 0;
    if (natsConnection_GetDiscoveredServers(connection, &servers, &count) != NATS_OK)
        return 0;
    for (int i = 0; i < count; ++i)
        free(servers[i]);
    free(servers);
    return count;
}

QString connectedUrl(natsConnection *connection)
{
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED)
        return {};
    char url[256] = {};
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    return QString::fromLatin1(url);
}

int connectedPort(const QByteArray &output)
{
    static const QRegularExpression line(QStringLiteral("connected to nats://127\\.0\\.0\\.1:(\\d+)"));
    int port = 0;
    auto matches = line.globalMatch(QString::fromUtf8(output));
    while (matches.hasNext())
        port = matches.next().captured(1).toInt();
    return port;
}
} // namespace

class TestNatsCluster : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        if (NatsServerFixture::executable().isEmpty())
            QSKIP("nats-server is not installed (scripts/deps.sh installs it)");
        QVERIFY(m_dir.isValid());
    }

    // One server of three killed (SIGKILL) while qdx runs a load and two clients hold sessions: the
    // run balances and loses at most what was in flight; both qdxd carry on, the one whose server went
    // moves to another; the sessions still answer; the server comes back and the bucket is whole.
    void oneServerKilledUnderLoad()
    {
        NatsClusterFixture cluster;
        QString error;
        QVERIFY2(cluster.start(&error), qPrintable(error));
        QdxdProcess first, second;
        QVERIFY2(first.start(cluster.qdxdArguments(QStringLiteral("QDX"), 0), &error), qPrintable(error));
        QVERIFY2(second.start(cluster.qdxdArguments(QStringLiteral("QDX"), 1), &error), qPrintable(error));
        QCOMPARE(cluster.indexOfPort(connectedPort(first.output())), 0);
        QCOMPARE(cluster.indexOfPort(connectedPort(second.output())), 1);
        QVERIFY2(first.output().contains("3 copies"), first.output().constData());

        const QString name = cluster.qdxName(QStringLiteral("QDX"));
        auto ann = GatewayFactory::createClient();
        auto bob = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*ann, name, QStringLiteral("ann"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(startSession(*bob, name, QStringLiteral("ann"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(inSession(*ann, name), qint16(-1));

        const QString runFile = m_dir.filePath(QStringLiteral("load.txt"));
        QVERIFY(TestFiles::write(runFile,
                                 "QDX INFO !delay=0\nZEB LISTDEV TYPE 51 !delay=0\nZEB PRIVATE HOV CPU * !delay=20\n"));
        const int concurrency = 16;
        QProcess run;
        run.setProgram(QStringLiteral(QDX_BINARY));
        run.setArguments({QStringLiteral("run"), runFile, QStringLiteral("--gateway"), name,
                          QStringLiteral("--duration"), QStringLiteral("5s"), QStringLiteral("--concurrency"),
                          QString::number(concurrency), QStringLiteral("--timeout"), QStringLiteral("3"),
                          QStringLiteral("--max-errors"), QStringLiteral("1000000"), QStringLiteral("--json"),
                          QStringLiteral("--no-progress")});
        run.start();
        QVERIFY(run.waitForStarted(10000));
        QTest::qWait(1500);
        cluster.server(0).kill(); // the one the first qdxd is connected to
        QVERIFY2(run.waitForFinished(30000), "qdx run did not end");
        const QByteArray out = run.readAllStandardOutput();
        qInfo().noquote() << "qdx run:" << out.trimmed();
        QCOMPARE(run.exitCode(), 0);
        const QJsonObject summary = QJsonDocument::fromJson(out).object();
        QVERIFY2(summary.value(QStringLiteral("balanced")).toBool(), out.constData());
        const int sent = summary.value(QStringLiteral("sent")).toInt();
        const int lost =
            summary.value(QStringLiteral("timedOut")).toInt() + summary.value(QStringLiteral("failed")).toInt();
        QVERIFY2(sent > 200, out.constData());
        // Only what was in flight when the server went.
        QVERIFY2(lost <= concurrency, out.constData());
        QCOMPARE(summary.value(QStringLiteral("errorReplies")).toInt(), 0);

        // Both qdxd carry on; the first moved to another server.
        QCOMPARE(first.process()->state(), QProcess::Running);
        QCOMPARE(second.process()->state(), QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(first.output().contains(" again"), Patience);
        const int movedTo = cluster.indexOfPort(connectedPort(first.output()));
        QVERIFY2(movedTo == 1 || movedTo == 2, first.output().constData());
        // The first alone serves too.
        second.kill();
        QTRY_COMPARE_WITH_TIMEOUT(versionWaited(*ann, name, 2), qint16(0), Patience);

        // The sessions are still open and answer.
        QTRY_COMPARE_WITH_TIMEOUT(inSession(*ann, name), qint16(-1), Patience);
        QCOMPARE(inSession(*bob, name), qint16(-1));
        QCOMPARE(versionWaited(*bob, name, 5), qint16(0));

        // Back again: it rejoins and every copy of the bucket is current; the sessions are in it.
        QVERIFY2(cluster.restart(0, &error), qPrintable(error));
        QVERIFY2(cluster.waitForStreamWhole(SessionStream, 30000, &error), qPrintable(error));
        QCOMPARE(inSession(*ann, name), qint16(-1));
        QCOMPARE(inSession(*bob, name), qint16(-1));
    }

    // A client connects only to the servers its QDX name lists: when its one server goes it waits for
    // that one, and never moves to a server the cluster announced (the name did not choose it; it may
    // be another machine, and a password must not go there). A connection that follows the
    // announcements, as the NATS client does by default, moves within the same time.
    void announcedServersAreNotUsed()
    {
        NatsClusterFixture cluster;
        QString error;
        QVERIFY2(cluster.start(&error), qPrintable(error));
        QdxdProcess qdxd;
        QVERIFY2(qdxd.start(cluster.qdxdArguments(QStringLiteral("QDX"), 1), &error), qPrintable(error));
        const QString name = cluster.server(0).qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        QCOMPARE(versionWaited(*client, name, 5), qint16(0));

        natsOptions *rawOptions = nullptr;
        QCOMPARE(natsOptions_Create(&rawOptions), NATS_OK);
        const Nats::Options followerOptions(rawOptions);
        natsOptions_SetURL(rawOptions, cluster.server(0).url().toLatin1().constData());
        natsOptions_SetMaxReconnect(rawOptions, -1);
        natsOptions_SetReconnectWait(rawOptions, 250);
        natsConnection *rawFollower = nullptr;
        QCOMPARE(natsConnection_Connect(&rawFollower, rawOptions), NATS_OK);
        const Nats::Connection follower(rawFollower);
        QTRY_COMPARE_WITH_TIMEOUT(discoveredServers(rawFollower), 2, Patience);

        cluster.server(0).kill();
        QTRY_VERIFY_WITH_TIMEOUT(
            !connectedUrl(rawFollower).isEmpty()
                && !connectedUrl(rawFollower).endsWith(QStringLiteral(":%1").arg(cluster.server(0).port())),
            Patience);
        // The follower moved; the client, as quick to reconnect, stays unanswered while its server is away.
        for (int i = 0; i < 3; ++i)
            QVERIFY(versionWaited(*client, name, 1) != 0);

        QVERIFY2(cluster.restart(0, &error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(versionWaited(*client, name, 2), qint16(0), 30000);
    }

    // The server leading the session bucket stalls or dies while the cluster keeps its quorum: every
    // request in session is still answered (from another copy, or from the record this qdxd read or
    // wrote a moment ago), none refused as if the store were gone, and the session lives on.
    void sessionLeaderLost_data()
    {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("stalled") << true;
        QTest::newRow("killed") << false;
    }
    void sessionLeaderLost()
    {
        QFETCH(bool, stalled);
        NatsClusterFixture cluster;
        QString error;
        QVERIFY2(cluster.start(&error), qPrintable(error));
        QdxdProcess qdxd;
        QVERIFY2(qdxd.start(cluster.qdxdArguments(QStringLiteral("QDX"), 0), &error), qPrintable(error));
        QVERIFY2(cluster.waitForStreamWhole(SessionStream, 30000, &error), qPrintable(error));
        // The client on qdxd's server, too: losing that one is a reconnect, tested above.
        const QString name = cluster.server(0).qdxName(QStringLiteral("QDX"));
        auto ann = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*ann, name, QStringLiteral("ann"), QStringLiteral("pw"), sub), qint16(0));
        QVERIFY2(cluster.moveStreamLeaderFrom(SessionStream, 0, Patience, &error), qPrintable(error));
        const int leader = cluster.streamLeader(SessionStream);
        QVERIFY(leader > 0);
        Fields first;
        first.qdxName = name;
        first.request = QStringLiteral("VERSION");
        QCOMPARE(send(*ann, GatewayOperation::ZEBSendWait, nullptr, first), qint16(0));
        QCOMPARE(first.replyStatus, qint16(0));

        if (stalled)
            cluster.server(leader).stall();
        else
            cluster.server(leader).kill();
        // Across the time the others take to elect a new leader (seconds).
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        while (clock.elapsed() < 8000 && sent < 40) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VERSION");
            QCOMPARE(send(*ann, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
            QVERIFY2(f.replyStatus == 0, qPrintable(QStringLiteral("request %1 at %2 ms: %3/%4")
                                                        .arg(sent)
                                                        .arg(clock.elapsed())
                                                        .arg(f.replyStatus)
                                                        .arg(f.replySubStatus)));
            ++sent;
            QTest::qWait(200); // spread over the election, not bunched before it
        }
        QVERIFY(sent >= 3);
        if (stalled)
            cluster.server(leader).resume();
        else
            QVERIFY2(cluster.restart(leader, &error), qPrintable(error));
        QVERIFY2(cluster.waitForStreamWhole(SessionStream, 30000, &error), qPrintable(error));
        QCOMPARE(inSession(*ann, name), qint16(-1));
        QCOMPARE(qdxd.process()->state(), QProcess::Running);
    }

    // Two servers of three killed: JetStream has no quorum. Requests still go through the third;
    // session operations get a clear refusal soon, not a hang; and all is well once a second server
    // is back.
    void noQuorumThenBack()
    {
        NatsClusterFixture cluster;
        QString error;
        QVERIFY2(cluster.start(&error), qPrintable(error));
        QdxdProcess qdxd;
        QVERIFY2(qdxd.start(cluster.qdxdArguments(QStringLiteral("QDX"), 2), &error), qPrintable(error));
        const QString name = cluster.qdxName(QStringLiteral("QDX"));
        auto ann = GatewayFactory::createClient();
        auto plain = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*ann, name, QStringLiteral("ann"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(versionWaited(*plain, name, 5), qint16(0));

        cluster.server(0).kill();
        cluster.server(1).kill();

        // Without a session: answered through the third server.
        QTRY_COMPARE_WITH_TIMEOUT(versionWaited(*plain, name, 2), qint16(0), Patience);

        // Session operations: a clear status naming the cause, within a few seconds.
        QElapsedTimer clock;
        clock.start();
        sub = 0;
        QCOMPARE(startSession(*plain, name, QStringLiteral("ann"), QStringLiteral("pw"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::SessionStoreUnavailable);
        const QString text = plain->ErrorText(GatewayStatus::SessionFailed, sub);
        QVERIFY2(text.contains(u"session store") && text.contains(u"quorum"), qPrintable(text));
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QVariant qdxName = name;
        sub = 0;
        QCOMPARE(ann->StopSession(sub, qdxName), GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::SessionStoreUnavailable);
        // A request in session needs its session read. Without a quorum the server's own copy may
        // answer that or not: the request is answered, or refused with the same clear status, soon.
        clock.restart();
        Fields f;
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*ann, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QVERIFY2(f.replyStatus == 0
                     || (f.replyStatus == GatewayStatus::SessionFailed
                         && f.replySubStatus == GatewayStatus::SessionStoreUnavailable),
                 qPrintable(QStringLiteral("%1/%2").arg(f.replyStatus).arg(f.replySubStatus)));
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(qdxd.process()->state(), QProcess::Running);

        // A second server back: quorum again; the session is still there, new ones open.
        QVERIFY2(cluster.restart(0, &error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(startSession(*plain, name, QStringLiteral("ann"), QStringLiteral("pw"), sub),
                                  qint16(0), 30000);
        // The session that could not be stopped is still open.
        QCOMPARE(inSession(*ann, name), qint16(-1));
        QCOMPARE(ann->StopSession(sub, qdxName), qint16(0));
        QCOMPARE(inSession(*ann, name), qint16(0));
    }
};

QTEST_MAIN(TestNatsCluster)
#include "test_nats_cluster.moc"
