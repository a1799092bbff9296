// The network gateway through the GatewayClient interface: a nats-server of the test's own and the
// qdxd service in this process, compared with the embedded gateway where both answer alike.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/transport/nats_gateway.h"
#include "kelvo/main_ui.h"
#include "kelvo/main_window.h"
#include "qdxd/qdxd_service.h"
#include "samples/waitdemo/waitdemo_window.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using namespace GatewayCalls;

// Lets GatewayOperation sit in a QVariant, which QTest::addColumn<GatewayOperation> and QFETCH in
// sameAnswersAsEmbedded need to hold and read its rows.
Q_DECLARE_METATYPE(GatewayOperation)

class TestNatsGateway : public QObject
{
    Q_OBJECT

private:
    // Started first in initTestCase and stopped last in cleanupTestCase; its url() feeds the qdxd
    // service, and qdxName() turns a gateway word such as "QDX" into the network name that routes
    // to this server.
    NatsServerFixture m_server;
    // The qdxd run in this process, serving only "QDX" and "Second"; tests poll its
    // delayedInHand() to know when a delayed request has reached it.
    std::unique_ptr<QdxdService> m_service;
    // Client for the network names; its sessions last across tests, so sessionsAndStatus opens one
    // on "Second" rather than on "QDX".
    std::unique_ptr<GatewayClient> m_client;
    // A second client from the same factory; which gateway it reaches depends only on the plain
    // name "QDX" it is given.
    std::unique_ptr<GatewayClient> m_embedded;

    // A waited send to a gateway no qdxd serves: failed with 7/8 at once, not at its time-out (a
    // failed check is recorded; the caller looks at QTest::currentTestFailed()).
    Fields sendUnserved()
    {
        // Starts from network(), so the time-out is 10 s and the 5000 ms check below shows the
        // failure did not come from waiting it out.
        Fields unserved = network();
        // "NOBODY" is not among the gateways the service was started with, so no responder exists
        // for it.
        unserved.qdxName = m_server.qdxName(QStringLiteral("NOBODY"));
        unserved.request = QStringLiteral("VERSION");
        QElapsedTimer clock;
        clock.start();
        // The checks run inside a lambda because QCOMPARE and QVERIFY return from the enclosing
        // function on failure, which must then return void; this way the method can still return
        // the fields.
        [&] {
            QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, unserved), qint16(0));
            QCOMPARE(unserved.replyStatus, GatewayStatus::SendFailed);
            QCOMPARE(unserved.replySubStatus, GatewayStatus::NoService);
            QVERIFY(clock.elapsed() < 5000);
        }();
        // Returned even after a failed check, with whatever the send left in it.
        return unserved;
    }

    // Fields for the served gateway "QDX" on the test server with a 10 s time-out; each test then
    // sets the request, CI, key or name it needs.
    Fields network() const
    {
        Fields f;
        f.qdxName = m_server.qdxName(QStringLiteral("QDX"));
        f.timeout = QStringLiteral("10");
        return f;
    }

private Q_SLOTS:
    // Order matters: the server must run before the service, whose options carry its URL, and the
    // service before any client sends.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = m_server.url();
        // Only these two words get a responder from this service; "NOBODY" and "EXT" are left
        // unserved by it.
        options.gateways = {QStringLiteral("QDX"), QStringLiteral("Second")};
        m_service = std::make_unique<QdxdService>(options);
        QVERIFY2(m_service->start(&error), qPrintable(error));
        m_client = GatewayFactory::createClient();
        m_embedded = GatewayFactory::createClient();
    }

    // The no-wait deadline is put back here as well, because a failed check in
    // noWaitWithoutReplyTimesOutAtTheDeadline returns before its own reset. Teardown runs in the
    // reverse order of start-up.
    void cleanupTestCase()
    {
        NatsGateway::setNoWaitDeadlineMs(0);
        m_client.reset();
        m_service.reset();
        m_server.stop();
    }

    // Each row pairs a name with the route kind GatewayArgs::route() must give it; the enum is
    // stored as int so the column needs no meta-type of its own.
    void namesReachTheNetwork_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::newRow("nats") << "nats://127.0.0.1:4222/QDX" << int(GatewayArgs::Route::Nats);
        QTest::newRow("tls") << "tls://gw.example.org:4443/Prod_1" << int(GatewayArgs::Route::Nats);
        QTest::newRow("ipv6") << "nats://[::1]:4222/QDX" << int(GatewayArgs::Route::Nats);
        QTest::newRow("scheme in capitals") << "NATS://127.0.0.1:4222/QDX" << int(GatewayArgs::Route::Nats);
        // A missing gateway or port, port 0, a wildcard in the subject or credentials inside the
        // name each make the name Invalid.
        QTest::newRow("no gateway") << "nats://127.0.0.1:4222/" << int(GatewayArgs::Route::Invalid);
        QTest::newRow("no port") << "nats://127.0.0.1/QDX" << int(GatewayArgs::Route::Invalid);
        QTest::newRow("port zero") << "nats://127.0.0.1:0/QDX" << int(GatewayArgs::Route::Invalid);
        QTest::newRow("subject wildcard") << "nats://127.0.0.1:4222/Q.>" << int(GatewayArgs::Route::Invalid);
        QTest::newRow("credentials in the name")
            << "nats://user:pw@127.0.0.1:4222/QDX" << int(GatewayArgs::Route::Invalid);
        // The bare host:port form is expected to give the Network kind, not Nats or Invalid.
        QTest::newRow("old host:port stays refused") << "gateway:4222" << int(GatewayArgs::Route::Network);
        QTest::newRow("plain") << "QDX" << int(GatewayArgs::Route::Embedded);
    }
    // Only the kind of the parsed route is compared; its other parts are not checked here.
    void namesReachTheNetwork()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QCOMPARE(int(GatewayArgs::route(name).kind), kind);
    }

    // Every canned answer, directive and error text is the same over the network as in-process.
    void sameAnswersAsEmbedded_data()
    {
        QTest::addColumn<GatewayOperation>("operation");
        QTest::addColumn<QString>("ci");
        QTest::addColumn<QString>("request");
        QTest::newRow("ZEB VERSION") << GatewayOperation::ZEBSendWait << QString() << "VERSION";
        QTest::newRow("ZEB ECHO") << GatewayOperation::ZEBSendWait << QString() << "ECHO hello über";
        // In C++ source this is the text CPU \*; the backslash is escaped.
        QTest::newRow("PRIVATE HOV") << GatewayOperation::ZEBSendPrivateWait << "HOV"
                                     << "CPU \\*";
        QTest::newRow("PRIVATE unknown CI") << GatewayOperation::ZEBSendPrivateWait << "NOPE"
                                            << "CPU";
        QTest::newRow("SHARE SKAV") << GatewayOperation::ZEBSendShareWait << "SKAV"
                                    << "LIST";
        QTest::newRow("STATUS KASTRUM") << GatewayOperation::ZEBSendStatusWait << QString() << "KASTRUM";
        QTest::newRow("LISTDEV TYPE 51") << GatewayOperation::ZEBSendListdevWait << QString() << "TYPE 51";
        QTest::newRow("SRV VARS") << GatewayOperation::SRVSendWait << QString() << "VARS";
        QTest::newRow("QDX BIND") << GatewayOperation::QDXSendWait << QString() << "BIND";
        QTest::newRow("unknown word") << GatewayOperation::ZEBSendWait << QString() << "FROB";
        QTest::newRow("bad directive") << GatewayOperation::ZEBSendWait << QString() << "VERSION !delay=x";
        QTest::newRow("status directive") << GatewayOperation::ZEBSendWait << QString() << "PING !status=9,3";
        QTest::newRow("size directive") << GatewayOperation::SRVSendWait << QString() << "VARS !size=300";
    }
    // The same request goes once over the network and once to the embedded gateway. After a send
    // the request field holds the reply text, so comparing request, vondrel, server, both statuses
    // and the error text compares the whole answer.
    void sameAnswersAsEmbedded()
    {
        QFETCH(GatewayOperation, operation);
        QFETCH(QString, ci);
        QFETCH(QString, request);
        Fields overNetwork = network();
        overNetwork.ci = ci;
        overNetwork.request = request;
        // Copied before either send so both start from identical input; only the name changes, to
        // the plain "QDX" that routes in-process.
        Fields inProcess = overNetwork;
        inProcess.qdxName = QStringLiteral("QDX");
        // A return of 0 means the call itself went through; the outcome of the request is in
        // replyStatus and replySubStatus.
        QCOMPARE(send(*m_client, operation, nullptr, overNetwork), qint16(0));
        QCOMPARE(send(*m_embedded, operation, nullptr, inProcess), qint16(0));
        QCOMPARE(overNetwork.replyStatus, inProcess.replyStatus);
        QCOMPARE(overNetwork.replySubStatus, inProcess.replySubStatus);
        QCOMPARE(overNetwork.request, inProcess.request);
        QCOMPARE(overNetwork.vondrel, inProcess.vondrel);
        QCOMPARE(overNetwork.server, inProcess.server);
        QCOMPARE(m_client->ErrorText(overNetwork.replyStatus, overNetwork.replySubStatus),
                 m_embedded->ErrorText(inProcess.replyStatus, inProcess.replySubStatus));
    }

    // The one answer that differs: QDX INFO tells where it was answered.
    void infoSaysWhereItIsAnswered()
    {
        Fields overNetwork = network();
        overNetwork.request = QStringLiteral("INFO");
        Fields inProcess = overNetwork;
        inProcess.qdxName = QStringLiteral("QDX");
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, overNetwork), qint16(0));
        QCOMPARE(send(*m_embedded, GatewayOperation::QDXSendWait, nullptr, inProcess), qint16(0));
        QCOMPARE(overNetwork.replyStatus, qint16(0));
        QCOMPARE(inProcess.replyStatus, qint16(0));
        // The reply text sits in the request field; the network answer must name qdxd and must not
        // mention being embedded.
        QVERIFY2(overNetwork.request.contains(u" (network service qdxd)"), qPrintable(overNetwork.request));
        QVERIFY2(!overNetwork.request.contains(u"embedded"), qPrintable(overNetwork.request));
        QVERIFY2(inProcess.request.contains(u" (embedded in this process)"), qPrintable(inProcess.request));
    }

    // A no-wait private send with a callback: it must return at once with an id beginning "NET",
    // and the reply must come later, through this thread's events, as one ZEBReplyPrivate call
    // whose last argument is that id.
    void noWaitRepliesByNameOnTheCallbackThread()
    {
        RecordingCallback sink;
        Fields f = network();
        f.request = QStringLiteral("CPU \\*");
        const OperationCounts before = countsOf(GatewayOperation::ZEBSendPrivate);
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivate, &sink, f), qint16(0));
        const QString id = f.requestId.toString();
        QVERIFY(id.startsWith(u"NET"));
        QVERIFY(sink.calls.isEmpty()); // never inside the send
        // QTRY_COMPARE_WITH_TIMEOUT runs the event loop while polling, which is what lets the
        // queued callback be delivered.
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        QCOMPARE(sink.calls.first().method, QByteArray("ZEBReplyPrivate"));
        QCOMPARE(sink.calls.first().thread, QThread::currentThread());
        // First argument is the status 0; the third names the CI "HOV".
        QCOMPARE(sink.calls.first().args.at(0).value<qint16>(), qint16(0));
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("HOV"));
        QCOMPARE(sink.calls.first().args.last().toString(), id);
        // One send and one reply are added to this operation's counts, and sent, replies and the
        // rest must still balance.
        const OperationCounts after = countsOf(GatewayOperation::ZEBSendPrivate);
        QCOMPARE(after.sent, before.sent + 1);
        QCOMPARE(after.replies, before.replies + 1);
        QVERIFY(after.balances());
    }

    // A delayed reply waits on a timer of the service, which goes on answering meanwhile.
    void delayedReplyBlocksNothing()
    {
        RecordingCallback sink;
        Fields slow = network();
        slow.request = QStringLiteral("PING !delay=1500");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, slow), qint16(0));
        // Waiting until the service holds the delayed request makes sure the quick send below
        // overlaps its 1500 ms delay.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->delayedInHand(), 1, Patience);
        QElapsedTimer clock;
        clock.start();
        Fields quick = network();
        quick.request = QStringLiteral("VERSION");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, quick), qint16(0));
        QCOMPARE(quick.replyStatus, qint16(0));
        // Well under the 1500 ms delay: had the delay blocked the service, this waited send would
        // have taken over a second.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // The slow reply must still be pending at this point, since its delay has not run out.
        QVERIFY(sink.calls.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    }

    // While a waited send waits, the caller's timers and the replies of its earlier no-wait requests
    // keep running; so they do when quick waited sends follow each other without a pause.
    void waitedSendsLetTheThreadsEventsRun()
    {
        // A 10 ms timer on this thread; its ticks show whether the thread's events ran during a
        // waited send.
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();

        RecordingCallback sink;
        Fields early = network();
        early.request = QStringLiteral("VERSION !delay=20");
        // The no-wait request with a 20 ms delay is sent first, so its reply falls inside the 400
        // ms wait below.
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, early), qint16(0));
        Fields slow = network();
        slow.request = QStringLiteral("VERSION !delay=400");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, slow), qint16(0));
        QCOMPARE(slow.replyStatus, qint16(0));
        QVERIFY2(ticks > 0, "the timer did not run during the wait");
        // Exactly one callback: the early reply was delivered while the slow waited send was still
        // waiting.
        QCOMPARE(sink.calls.size(), 1);

        ticks = 0;
        QElapsedTimer clock;
        clock.start();
        int sends = 0;
        // Quick waited sends back to back for 400 ms, capped at 20000 sends so a very fast gateway
        // cannot make the loop run too long.
        while (clock.elapsed() < 400 && sends < 20000) {
            Fields quick = network();
            quick.request = QStringLiteral("VERSION");
            QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, quick), qint16(0));
            QCOMPARE(quick.replyStatus, qint16(0));
            ++sends;
        }
        // About one tick per 20 ms at least, however quick each reply was.
        QVERIFY2(ticks >= clock.elapsed() / 80,
                 qPrintable(QStringLiteral("%1 ticks in %2 ms, %3 sends").arg(ticks).arg(clock.elapsed()).arg(sends)));
    }

    // Cancels a no-wait request that the service holds for 700 ms: the cancel must reach the
    // service, be accepted only once, and stop the reply from ever reaching the callback.
    void cancelDropsTheReplyAndTellsTheService()
    {
        RecordingCallback sink;
        Fields f = network();
        f.request = QStringLiteral("PING !delay=700");
        const OperationCounts before = countsOf(GatewayOperation::ZEBSend);
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->delayedInHand(), 1, Patience);
        QVariant id = f.requestId;
        // Uses the context, id and name that the send left in the fields; 1 means one request was
        // cancelled.
        QCOMPARE(m_client->CancelRequest(f.context, id, f.qdxName), 1);
        // The service's count of held requests drops to 0, which shows the cancel was passed on to
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->delayedInHand(), 0, Patience);
        QCOMPARE(m_client->CancelRequest(f.context, id, f.qdxName), 0); // once only
        // 900 ms outlasts the 700 ms delay, so any reply that would still come has had time to
        // arrive.
        QTest::qWait(900);
        QVERIFY(sink.calls.isEmpty());
        const OperationCounts after = countsOf(GatewayOperation::ZEBSend);
        QCOMPARE(after.cancels, before.cancels + 1);
        // The late count stays unchanged, so no reply turned up as late after the cancel.
        QCOMPARE(after.late, before.late);
        QVERIFY(after.balances());
    }

    // The statistics window lists the network's outstanding requests and cancels them like the
    // embedded gateway's.
    void statisticsWindowListsAndCancels()
    {
        RecordingCallback sink;
        Fields f = network();
        f.request = QStringLiteral("STATUS !delay=800");
        // A no-wait QDX send held 800 ms by the service, so it stays outstanding long enough to be
        // listed.
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
        const QString id = f.requestId.toString();
        QTRY_COMPARE_WITH_TIMEOUT(m_service->delayedInHand(), 1, Patience);
        bool listed = false;
        for (const auto &request : GatewayStatistics::instance().outstandingRequests())
            listed = listed || (request.id == id && request.qdxName == f.qdxName.toString());
        QVERIFY(listed);
        // Cancelling by id through the statistics returns the number cancelled, here 1.
        QCOMPARE(GatewayStatistics::instance().cancelOutstanding({id}), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->delayedInHand(), 0, Patience);
        // 1000 ms outlasts the 800 ms delay, so a reply that was not dropped would have reached
        // the sink by now.
        QTest::qWait(1000);
        QVERIFY(sink.calls.isEmpty());
    }

    // A waited send with a 1 s time-out for a reply delayed 1600 ms: the caller gets TimedOut, and
    // the reply that comes about 600 ms later is counted as late, not as a reply.
    void lateReplyIsDroppedAndCounted()
    {
        Fields f = network();
        f.request = QStringLiteral("VERSION !delay=1600");
        f.timeout = QStringLiteral("1");
        const OperationCounts before = countsOf(GatewayOperation::ZEBSendWait);
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::TimedOut);
        QCOMPARE(f.replySubStatus, GatewayStatus::TimedOutWaiting);
        // Polled because the late reply only arrives after the send has already returned.
        QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSendWait).late, before.late + 1, Patience);
        const OperationCounts after = countsOf(GatewayOperation::ZEBSendWait);
        QCOMPARE(after.timeouts, before.timeouts + 1);
        QCOMPARE(after.replies, before.replies);
        QVERIFY(after.balances());
    }

    void noWaitWithoutReplyTimesOutAtTheDeadline()
    {
        // With the deadline at 400 ms, a no-wait request that never gets a reply must be settled
        // as timed out instead of staying outstanding.
        NatsGateway::setNoWaitDeadlineMs(400);
        RecordingCallback sink;
        Fields f = network();
        // !noreply makes the service never answer, so only the deadline can end the request.
        f.request = QStringLiteral("INFO !noreply");
        const OperationCounts before = countsOf(GatewayOperation::QDXSend);
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
        // Outstanding right after the send returns, before any event has run.
        QCOMPARE(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding + 1);
        QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).timeouts, before.timeouts + 1, Patience);
        const OperationCounts after = countsOf(GatewayOperation::QDXSend);
        QCOMPARE(after.outstanding, before.outstanding);
        QVERIFY(after.balances());
        QVERIFY(sink.calls.isEmpty());
        // Put back to 0; cleanupTestCase does the same in case a check above returned early.
        NatsGateway::setNoWaitDeadlineMs(0);
    }

    // The callback object's thread ends with replies still to come: they are settled as undelivered
    // as it ends, as with the embedded gateway, not left outstanding until the deadline.
    void callbackThreadEndsBeforeReply()
    {
        const OperationCounts before = countsOf(GatewayOperation::QDXSend);
        // The sink lives on its own thread and is deleted by that thread's finished signal, so it
        // is never used after the thread is gone.
        QThread worker;
        auto *sink = new RecordingCallback;
        sink->moveToThread(&worker);
        connect(&worker, &QThread::finished, sink, &QObject::deleteLater);
        // Stops and joins the worker on every way out of the test, so the QThread is never
        // destroyed while still running.
        const auto stopWorker = qScopeGuard([&worker] {
            worker.quit();
            worker.wait();
        });
        worker.start();
        Fields f = network();
        f.request = QStringLiteral("INFO !delay=1000");
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, sink, f), qint16(0));
        // The same fields are reused: the first request waits 1000 ms, the second is never
        // answered, so neither has replied when the worker quits.
        f.request = QStringLiteral("INFO !noreply");
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, sink, f), qint16(0));
        QCOMPARE(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding + 2);
        worker.quit();
        // Both requests must be settled as undelivered while the thread finishes, not later at a
        // deadline.
        QVERIFY(worker.wait(Patience));
        const OperationCounts after = countsOf(GatewayOperation::QDXSend);
        QCOMPARE(after.outstanding, before.outstanding);
        QCOMPARE(after.undelivered - before.undelivered, 2);
        QCOMPARE(after.replies, before.replies);
        QVERIFY(after.balances());
    }

    // Sessions on the "Second" gateway: status before, during and after a session, a separate
    // client without one, replay keys, queue depth, and the failure codes for stopping twice and
    // for a missing password.
    void sessionsAndStatus()
    {
        QVariant name = m_server.qdxName(QStringLiteral("Second"));
        QString user = QStringLiteral("alice"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z9"),
                node = QStringLiteral("N1");
        // Starts at -1 so the check below proves StartSession set it to 0.
        qint16 sub = -1;
        QVariant tag, userId, zebId, depth, replay;
        // With no session open QueryStatus returns 0 and reports replay as "Off".
        QCOMPARE(m_client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(0));
        QCOMPARE(replay.toString(), QStringLiteral("Off"));
        QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, name), qint16(0));
        QCOMPARE(sub, qint16(0));
        // With a session open QueryStatus returns -1 and fills in the user, ZEB id, queue depth
        // and replay mode.
        QCOMPARE(m_client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(-1));
        QCOMPARE(userId.toString(), user);
        QCOMPARE(zebId.toString(), zeb);
        QCOMPARE(depth.toString(), QStringLiteral("0"));
        QCOMPARE(replay.toString(), QStringLiteral("Record"));

        // Another client object is another console: it has no session.
        auto other = GatewayFactory::createClient();
        // Returns 0: the session belongs only to the client object that started it.
        QCOMPARE(other->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(0));

        // The replay key is recorded in the session, wherever it is kept.
        Fields f = network();
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        f.key = QStringLiteral("KEY7.1");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        // Set again because the first send wrote its reply into the request field.
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(m_client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(-1));
        // After two sends carrying the same key, the session's replay mode has moved from "Record"
        // to "Replay".
        QCOMPARE(replay.toString(), QStringLiteral("Replay"));

        // A no-wait request in flight shows in the queue depth.
        RecordingCallback sink;
        Fields pending = network();
        pending.qdxName = name;
        pending.request = QStringLiteral("PING !delay=400");
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, pending), qint16(0));
        QCOMPARE(m_client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(-1));
        // The no-wait request held 400 ms by the service is counted in the depth until its reply
        // arrives.
        QCOMPARE(depth.toString(), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);

        QCOMPARE(m_client->StopSession(sub, name), qint16(0));
        // Stopping a second time fails, and the sub-status says no session is open.
        QCOMPARE(m_client->StopSession(sub, name), GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::NoSessionOpen);
        QVERIFY(m_client->ErrorText(GatewayStatus::SessionFailed, sub).contains(u"No session is open"));
        QString noPassword;
        // An empty password is refused with SessionFailed and the sub-status PasswordMissing.
        QCOMPARE(m_client->StartSession(user, noPassword, zeb, node, sub, name), GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::PasswordMissing);
    }

    void passwordNeverTravelsInClear_data()
    {
        // Never contacted: refused before any connection.
        QTest::addColumn<QString>("name");
        QTest::newRow("another machine") << "nats://192.0.2.10:4222/QDX";
        QTest::newRow("a list, this machine first") << "nats://127.0.0.1:4222,192.0.2.10:4222/QDX";
        QTest::newRow("a list, another machine first") << "nats://192.0.2.10:4222,127.0.0.1:4222/QDX";
    }
    void passwordNeverTravelsInClear()
    {
        QFETCH(QString, name);
        QVariant qdxName = name;
        QString user = QStringLiteral("alice"), password = QStringLiteral("secret"), zeb, node;
        // StartSession must overwrite this sub-status with PasswordInClear.
        qint16 sub = 0;
        QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, qdxName), GatewayStatus::SendFailed);
        QCOMPARE(sub, GatewayStatus::PasswordInClear);
        QVERIFY(m_client->ErrorText(GatewayStatus::SendFailed, sub).contains(u"tls://"));
    }

    void unreachableAndUnservedNames()
    {
        Fields f = network();
        // A free loopback port where nothing listens, so no connection can be made at all.
        f.qdxName = QStringLiteral("nats://127.0.0.1:%1/QDX").arg(NatsServerFixture::freeLoopbackPort());
        f.request = QStringLiteral("VERSION");
        // Here send itself returns Unreachable, unlike the other failures in this file, which
        // return 0 and report through replyStatus.
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), GatewayStatus::Unreachable);
        QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
        QVERIFY(m_client->ErrorText(f.replyStatus, f.replySubStatus).contains(u"cannot be reached"));

        Fields unserved = sendUnserved();
        // If sendUnserved recorded a failure, its fields do not hold the expected statuses, so the
        // text check is skipped.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_client->ErrorText(unserved.replyStatus, unserved.replySubStatus).contains(u"no qdxd"));
    }

    // Two callers wait at once on one connection, one for a served gateway, one for a gateway nobody
    // serves: the "no responders" answer fails only the second, and the first gets its reply.
    void noRespondersFailOnlyTheirCaller()
    {
        qint16 servedStatus = -1;
        QString servedReply;
        // The worker has its own client and sends a waited request held 700 ms to the served
        // gateway; its result lands in locals of this function, which outlive the thread because
        // the thread is waited for below.
        QThread *worker = QThread::create([&] {
            auto client = GatewayFactory::createClient();
            Fields served = network();
            served.request = QStringLiteral("VERSION !delay=700");
            // servedStatus stays -1 if the call itself failed.
            if (send(*client, GatewayOperation::ZEBSendWait, nullptr, served) == 0)
                servedStatus = served.replyStatus;
            servedReply = served.request;
        });
        worker->start();
        // 150 ms lets the worker's request go out before the unserved send, so the two waits
        // overlap.
        QTest::qWait(150); // the worker's request is out and waiting
        sendUnserved();
        // The polling macro keeps this thread's events running, which the in-process service needs
        // to answer the worker's delayed request.
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000); // this thread's events keep running meanwhile
        delete worker;
        QCOMPARE(servedStatus, qint16(0));
        QVERIFY2(servedReply.contains(u"ZEB"), qPrintable(servedReply));
    }

    // A worker thread's waited send needs nothing of the main thread, here blocked in wait(): the reply
    // comes after the 2 ms the caller reads itself, so the worker's own event loop takes it. The
    // qdxd is a process of its own (the one in this process answers delayed requests from the main
    // thread's loop).
    void waitedSendFromAWorkerWhileTheMainThreadIsBlocked()
    {
        // A separate qdxd process serving "EXT", a gateway the in-process service does not serve,
        // so only that process can answer.
        QdxdProcess qdxd;
        QString error;
        QVERIFY2(qdxd.start(m_server.qdxdArguments(QStringLiteral("EXT"))
                                + QStringList{QStringLiteral("--no-session-store")},
                            &error),
                 qPrintable(error));
        qint16 status = -1;
        QString reply;
        // As in noRespondersFailOnlyTheirCaller, the results land in locals that stay alive while
        // the thread runs.
        QThread *worker = QThread::create([&] {
            auto client = GatewayFactory::createClient();
            Fields f = network();
            f.qdxName = m_server.qdxName(QStringLiteral("EXT"));
            f.request = QStringLiteral("VERSION !delay=700");
            if (send(*client, GatewayOperation::ZEBSendWait, nullptr, f) == 0)
                status = f.replyStatus;
            reply = f.request;
        });
        worker->start();
        // A plain wait() with no time-out: this thread runs no events until the worker has
        // finished.
        worker->wait(); // the main thread's loop does not run; the send ends within its 10 s at most
        delete worker;
        QCOMPARE(status, qint16(0));
        QVERIFY2(reply.contains(u"ZEB"), qPrintable(reply));
    }

    // Waitdemo, unchanged, reaches the network gateway when the library's default names it.
    void waitdemoUnchanged()
    {
        // The waitdemo window takes its gateway from this environment variable, so setting it
        // points the demo at the network without changing its code.
        qputenv("QDX_DEFAULT_GATEWAY", m_server.qdxName(QStringLiteral("QDX")).toUtf8());
        const OperationCounts before = countsOf(GatewayOperation::ZEBSendPrivateWait);
        {
            WaitdemoWindow window;
            // Clicking the window's first push button starts its private waited send.
            auto *button = window.findChild<QPushButton *>();
            QVERIFY(button);
            button->click();
            auto *box = window.findChild<QPlainTextEdit *>();
            QVERIFY(box);
            QTRY_VERIFY_WITH_TIMEOUT(box->toPlainText().contains(u"JOR"), Patience);
        }
        qunsetenv("QDX_DEFAULT_GATEWAY");
        // Exactly one more ZEBSendPrivateWait reply was counted, the one from the demo.
        QCOMPARE(countsOf(GatewayOperation::ZEBSendPrivateWait).replies, before.replies + 1);
    }

    // Kelvo, unchanged, with the network gateway's name in its QDX name field.
    void kelvoUnchanged()
    {
        MainWindow::Options options;
        options.showBanner = false;
        MainWindow window(options);
        MainUi &ui = window.ui();
        // Buttons ignore click() while disabled, so both are enabled before they are clicked.
        for (QPushButton *button : {ui.ConnectBtn, ui.cmdQDXStatus})
            button->setEnabled(true);
        ui.QDXName->setText(m_server.qdxName(QStringLiteral("QDX")));
        ui.UserID->setText(QStringLiteral("OPER1"));
        ui.Password->setText(QStringLiteral("s3cret"));
        ui.ZEBID->setText(QStringLiteral("ZB7"));
        ui.VondrelCtlNode->setText(QStringLiteral("NODE2"));
        // Connect starts a session with the fields above; the status button then fills the session
        // labels checked below.
        ui.ConnectBtn->click();
        ui.cmdQDXStatus->click();
        QCOMPARE(ui.lblSessionState->text(), QStringLiteral("True"));
        QCOMPARE(ui.lblUserID->text(), QStringLiteral("OPER1"));

        const int info = ui.send_type[0]->findText(QStringLiteral("QDX INFO"));
        QVERIFY(info >= 0);
        ui.send_type[0]->setCurrentIndex(info);
        ui.Waited->setChecked(true);
        // A waited QDX INFO: status 0, and the reply shows the session's user OPER1.
        ui.ZEBSendOle->click();
        QCOMPARE(ui.pnlStatus->text(), QStringLiteral("0"));
        QVERIFY2(ui.receive->toPlainText().contains(u"OPER1"), qPrintable(ui.receive->toPlainText()));

        ui.Waited->setChecked(false);
        ui.receive->clear();
        // The same request as no-wait: the request id shows a network id at once, and the reply
        // comes later through the event loop.
        ui.ZEBSendOle->click();
        QVERIFY(ui.pnlRequestID->text().startsWith(u"NET"));
        QTRY_VERIFY_WITH_TIMEOUT(ui.receive->toPlainText().contains(u"OPER1"), Patience);
    }

    // Declared last, so it runs after every other test; every operation's totals must balance, and
    // balanceText shows them on failure.
    void statisticsBalance()
    {
        const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
        QVERIFY2(snapshot.total.balances(), qPrintable(balanceText(snapshot.total)));
    }
};

// Builds the application object and runs every private slot above in declaration order; the moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestNatsGateway)
#include "test_nats_gateway.moc"
