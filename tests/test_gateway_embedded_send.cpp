// The embedded gateway through the GatewayClient interface, without any window: sends with and
// without a wait, the thread a reply comes on, re-entrant sends and cancelling.
#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"
#include "tests/support/embedded_client_test.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/thread_probe.h"

#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

// Registers GatewayOperation so it can be a QTest data column read with QFETCH.
Q_DECLARE_METATYPE(GatewayOperation)

using namespace GatewayCalls;
// The console's seven reply methods, every call recorded.
using ReplySink = RecordingCallback;

// Slots use m_client from EmbeddedClientTest and the send and countsOf helpers; OperationCounts
// differences taken before and after isolate each test's effect on the shared statistics.
class TestGatewayEmbeddedSend final : public EmbeddedClientTest
{
    Q_OBJECT
private Q_SLOTS:
    void factoryGivesEmbeddedGateway();
    void noWaitRepliesByName_data();
    void noWaitRepliesByName();
    void replyOnCallbackObjectsThread();
    void waited_data();
    void waited();
    void waitedTimeout_data();
    void waitedTimeout();
    void waitKeepsTimersAndEarlierRepliesRunning();
    void reentrantSends();
    void clientDeletedDuringWait();
    void cancelById();
    void cancelAllOfContext();
};

void TestGatewayEmbeddedSend::factoryGivesEmbeddedGateway()
{
    // With no arguments, the factory gives a client that the VERSION reply identifies as the
    // embedded gateway.
    const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
    QVERIFY(client);
    Fields f;
    f.request = QStringLiteral("VERSION");
    // A waited send puts its reply text into f.request, which is why the request field is checked
    // for the version text.
    QCOMPARE(send(*client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QVERIFY2(f.request.contains(QStringLiteral("embedded gateway")), qPrintable(f.request));
    QVERIFY(GatewayFactory::createStats());
}

// Each row gives a no-wait operation, the name of the reply method it must call, that method's
// argument count and a piece of the reply text.
void TestGatewayEmbeddedSend::noWaitRepliesByName_data()
{
    QTest::addColumn<GatewayOperation>("operation");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("arity");
    QTest::addColumn<QString>("contains");
    // The argument counts are 7 for ZEBReply, 11 for ZEBReplyPrivate, 12 for ZEBReplyShare, 7 for
    // ZEBReplyStatus, 10 for ZEBReplyListdev, 7 for SRVReply and 5 for QDXReply.
    QTest::newRow("ZEBSend") << GatewayOperation::ZEBSend << QByteArray("ZEBReply") << 7 << "ZEB 4.1.7";
    QTest::newRow("ZEBSendPrivate") << GatewayOperation::ZEBSendPrivate << QByteArray("ZEBReplyPrivate") << 11
                                    << "HOV CPU";
    QTest::newRow("ZEBSendShare") << GatewayOperation::ZEBSendShare << QByteArray("ZEBReplyShare") << 12
                                  << "Shared copy";
    QTest::newRow("ZEBSendStatus") << GatewayOperation::ZEBSendStatus << QByteArray("ZEBReplyStatus") << 7 << "KASTRUM";
    QTest::newRow("ZEBSendListdev") << GatewayOperation::ZEBSendListdev << QByteArray("ZEBReplyListdev") << 10
                                    << "D51A01";
    QTest::newRow("SRVSend") << GatewayOperation::SRVSend << QByteArray("SRVReply") << 7 << "SERVERCLASS";
    QTest::newRow("QDXSend") << GatewayOperation::QDXSend << QByteArray("QDXReply") << 5 << "QDX gateway";
}

void TestGatewayEmbeddedSend::noWaitRepliesByName()
{
    QFETCH(GatewayOperation, operation);
    QFETCH(QByteArray, method);
    QFETCH(int, arity);
    QFETCH(QString, contains);
    ReplySink sink;
    Fields f;
    // goodRequest gives a request the embedded host answers with success for this operation.
    f.request = goodRequest(operation);
    const OperationCounts before = countsOf(operation);

    QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
    QVERIFY(sink.calls.isEmpty()); // never inside the send
    const QString id = f.requestId.toString();
    // The request id is filled in during the send, before any reply exists.
    QVERIFY(id.startsWith(QStringLiteral("RID")));

    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    const ReplySink::Call &call = sink.calls.first();
    QCOMPARE(call.method, method);
    // The sink lives on the test thread, so the reply must be delivered there.
    QCOMPARE(call.thread, QThread::currentThread());
    QCOMPARE(call.args.size(), arity);
    // Arguments 0 and 1 are always the status and substatus, and the request id is always last,
    // whatever the arity.
    QCOMPARE(call.args.at(0).toInt(), 0);
    QCOMPARE(call.args.at(1).toInt(), 0);
    QCOMPARE(call.args.last().toString(), id);
    // The context sits just before the id; for the five-argument QDXReply that is index 3.
    QCOMPARE(call.args.at(arity - 2).toString(), f.context);
    // Private and Share put the CI name at index 2, which moves the reply text to index 3.
    const int replyAt =
        (operation == GatewayOperation::ZEBSendPrivate || operation == GatewayOperation::ZEBSendShare) ? 3 : 2;
    QVERIFY2(call.args.at(replyAt).toString().contains(contains), qPrintable(call.args.at(replyAt).toString()));
    // For ZEBReply with arity 7, vondrel is at index 3 and server at index 4; the same offsets
    // from the end hold for the longer replies.
    if (arity >= 7) {
        // The request asked for vondrel "*", and the reply carries the resolved name instead.
        QCOMPARE(call.args.at(arity - 4).toString(), QStringLiteral("VONDREL")); // "*" resolved
        QCOMPARE(call.args.at(arity - 3).toString(), QStringLiteral("KASTRUM"));
    }
    if (operation == GatewayOperation::ZEBSendPrivate || operation == GatewayOperation::ZEBSendShare)
        QCOMPARE(call.args.at(2).toString(), QStringLiteral("HOV"));
    // For ZEBReplyListdev with arity 10, the cache slot is at 3, the tag at 4 and the term at 5.
    if (arity >= 10) {
        QCOMPARE(call.args.at(arity - 6).toString(), QStringLiteral("Tag"));
        QCOMPARE(call.args.at(arity - 5).toString(), QStringLiteral("@@TERM"));
        QVERIFY(call.args.at(arity - 7).toInt() > 0); // the cache slot the host chose
    }

    // One send, one reply, and the outstanding count back where it was.
    const OperationCounts after = countsOf(operation);
    QCOMPARE(after.sent - before.sent, 1);
    QCOMPARE(after.replies - before.replies, 1);
    QCOMPARE(after.outstanding, before.outstanding);
}

void TestGatewayEmbeddedSend::replyOnCallbackObjectsThread()
{
    QThread worker;
    // Heap-allocated because it must be destroyed on its own thread through deleteLater once the
    // worker finishes.
    auto *probe = new ThreadProbe;
    // Moving the probe gives it thread affinity to the worker, so the gateway has to deliver the
    // reply there and not on the test thread.
    probe->moveToThread(&worker);
    // However the test ends, even on a failed check: the probe goes with its thread, and the thread
    // is stopped before its QThread object is destroyed (destroying a running one aborts the run).
    connect(&worker, &QThread::finished, probe, &QObject::deleteLater);
    const auto stopWorker = qScopeGuard([&worker] {
        worker.quit();
        if (!worker.wait(Patience))
            qFatal("the callback object's thread did not end");
    });
    worker.start();
    // The first reply may well be posted before the thread runs its event loop: it stays queued.
    Fields f;
    f.request = QStringLiteral("VERSION !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    // repliedOn is read with load(), so the test thread reads the pointer that the worker thread
    // stored.
    QTRY_VERIFY_WITH_TIMEOUT(probe->repliedOn.load() != nullptr, Patience);
    // Inside the worker, QThread::currentThread() is &worker, which proves which thread delivered
    // the reply.
    QCOMPARE(probe->repliedOn.load(), &worker);

    f.request = QStringLiteral("VERSION !delay=10"); // timed by the library, then posted to the worker
    // Cleared so the next check waits for the second reply and not the first.
    probe->repliedOn = nullptr;
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    QTRY_VERIFY_WITH_TIMEOUT(probe->repliedOn.load() != nullptr, Patience);
    QCOMPARE(probe->repliedOn.load(), &worker);
}

// hasCache marks the operations whose reply fills a cache slot.
void TestGatewayEmbeddedSend::waited_data()
{
    QTest::addColumn<GatewayOperation>("operation");
    QTest::addColumn<QString>("contains");
    QTest::addColumn<bool>("hasCache");
    QTest::newRow("ZEBSendWait") << GatewayOperation::ZEBSendWait << "ZEB 4.1.7" << false;
    QTest::newRow("ZEBSendPrivateWait") << GatewayOperation::ZEBSendPrivateWait << "HOV CPU" << true;
    QTest::newRow("ZEBSendShareWait") << GatewayOperation::ZEBSendShareWait << "Shared copy" << true;
    QTest::newRow("ZEBSendStatusWait") << GatewayOperation::ZEBSendStatusWait << "KASTRUM" << false;
    QTest::newRow("ZEBSendListdevWait") << GatewayOperation::ZEBSendListdevWait << "D51A01" << true;
    QTest::newRow("SRVSendWait") << GatewayOperation::SRVSendWait << "SERVERCLASS" << false;
    QTest::newRow("QDXSendWait") << GatewayOperation::QDXSendWait << "QDX gateway" << false;
}

void TestGatewayEmbeddedSend::waited()
{
    QFETCH(GatewayOperation, operation);
    QFETCH(QString, contains);
    QFETCH(bool, hasCache);
    Fields f;
    f.request = goodRequest(operation);
    // Set to 99 beforehand, so the zeros checked below show that the waited send wrote both
    // fields.
    f.replyStatus = f.replySubStatus = 99;
    f.timeout = QVariant(); // empty: the default 60 seconds
    const OperationCounts before = countsOf(operation);
    QCOMPARE(send(*m_client, operation, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QCOMPARE(f.replySubStatus, qint16(0));
    // The reply text replaces the request text in the same field.
    QVERIFY2(f.request.contains(contains), qPrintable(f.request));
    QCOMPARE(f.tag.toString(), QStringLiteral("Tag"));
    QCOMPARE(f.term.toString(), QStringLiteral("@@TERM"));
    QCOMPARE(f.key.toString(), QStringLiteral("KEY1.1"));
    // Vondrel and server are checked for every waited operation except QDX.
    if (operation != GatewayOperation::QDXSendWait) {
        QCOMPARE(f.vondrel.toString(), QStringLiteral("VONDREL"));
        QCOMPARE(f.server.toString(), QStringLiteral("KASTRUM"));
    }
    if (hasCache)
        QVERIFY(f.cacheIndex.toInt() > 0);
    else
        QCOMPARE(f.cacheIndex.toInt(), 0);
    // Only Share is checked for an age generation greater than zero.
    if (operation == GatewayOperation::ZEBSendShareWait)
        QVERIFY(f.ageGen.toInt() > 0);

    const OperationCounts after = countsOf(operation);
    QCOMPARE(after.sent - before.sent, 1);
    QCOMPARE(after.replies - before.replies, 1);
    QCOMPARE(after.outstanding, before.outstanding);

    // A caller's own cache slot is kept; names other than "*" come back as sent.
    if (hasCache) {
        f.request = goodRequest(operation);
        // A nonzero slot given by the caller must come back unchanged, not be replaced by the
        // host's choice.
        f.cacheIndex = s16(42);
        f.vondrel = QStringLiteral("V7");
        QCOMPARE(send(*m_client, operation, nullptr, f), qint16(0));
        QCOMPARE(f.cacheIndex.toInt(), 42);
        QCOMPARE(f.vondrel.toString(), QStringLiteral("V7"));
    }
}

// The two rows cover a request that is never answered and one whose answer comes far after the
// timeout.
void TestGatewayEmbeddedSend::waitedTimeout_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("no reply") << "INFO !noreply";
    QTest::newRow("reply later than the timeout") << "INFO !delay=30000";
}

void TestGatewayEmbeddedSend::waitedTimeout()
{
    QFETCH(QString, request);
    Fields f;
    f.request = request;
    // The timeout is given as text, like the values rejected in badTimeouts.
    f.timeout = QStringLiteral("1");
    const OperationCounts before = countsOf(GatewayOperation::QDXSendWait);
    // The send itself succeeds; the timeout shows up only in the reply status.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::TimedOut);
    QCOMPARE(f.replySubStatus, GatewayStatus::TimedOutWaiting);
    QCOMPARE(f.request, request); // no reply text came
    const OperationCounts after = countsOf(GatewayOperation::QDXSendWait);
    // One timeout is counted, and the abandoned request no longer counts as outstanding.
    QCOMPARE(after.timeouts - before.timeouts, 1);
    QCOMPARE(after.outstanding, before.outstanding);
    qint16 sub = f.replySubStatus;
    // The status pair has its own text, distinct from the generic fallback.
    QVERIFY(m_client->ErrorText(f.replyStatus, sub).startsWith(QStringLiteral("Timed out")));
}

void TestGatewayEmbeddedSend::waitKeepsTimersAndEarlierRepliesRunning()
{
    int ticks = 0;
    QTimer ticker;
    // Ticks every 10 ms; a wait that blocked the thread without running events would leave ticks
    // at 0.
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start();

    ReplySink sink;
    Fields early;
    // Due after 20, well inside the waited request's 400, so it must arrive while the waited send
    // is still blocked.
    early.request = QStringLiteral("VERSION !delay=20");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, early), qint16(0));

    Fields f;
    f.request = QStringLiteral("VERSION !delay=400");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QVERIFY2(ticks > 0, "the timer did not run during the wait");
    QCOMPARE(sink.calls.size(), 1); // the earlier no-wait reply came during the wait
}

void TestGatewayEmbeddedSend::reentrantSends()
{
    ReplySink sink;
    // A reply that sends again, waited and no-wait, from inside the reply call.
    Fields inner;
    qint16 innerStatus = -1;
    QString innerReply;
    // onReply runs for each reply the sink records, from inside the reply call.
    sink.onReply = [&](const ReplySink::Call &call) {
        // Reacts only to the VERSION reply, so the STATUS SESSION reply sent below does not start
        // another round.
        if (call.args.at(2).toString().startsWith(QStringLiteral("QDX 2.2.8"))) {
            inner.request = QStringLiteral("PING");
            // A waited send nested inside the outer waited send, inside a reply callback; it must
            // still get its own PONG.
            send(*m_client, GatewayOperation::ZEBSendWait, nullptr, inner);
            innerStatus = inner.replyStatus;
            innerReply = inner.request;
            Fields next;
            next.request = QStringLiteral("STATUS SESSION");
            // This no-wait reply comes back to the same sink as its second recorded call.
            send(*m_client, GatewayOperation::QDXSend, &sink, next);
        }
    };
    // A timer during the outer wait sends waited as well.
    Fields fromTimer;
    // Fires 5 after the start, inside the outer wait's 200, and its own waited SRV send takes 50.
    QTimer::singleShot(5, this, [&] {
        fromTimer.request = QStringLiteral("VARS !delay=50");
        send(*m_client, GatewayOperation::SRVSendWait, nullptr, fromTimer);
    });
    Fields first;
    first.request = QStringLiteral("VERSION !delay=0");
    // With delay 0, this reply arrives during the outer wait and so sets off the re-entrant sends
    // there.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, first), qint16(0));

    Fields outer;
    outer.request = QStringLiteral("LISTDEV DISK !delay=200");
    // Returns only after the nested waits inside it have completed.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, outer), qint16(0));
    QCOMPARE(outer.replyStatus, qint16(0));
    QVERIFY2(outer.request.contains(QStringLiteral("DSK001")), qPrintable(outer.request));
    QCOMPARE(innerStatus, qint16(0));
    QCOMPARE(innerReply, QStringLiteral("PONG"));
    QVERIFY2(fromTimer.request.contains(QStringLiteral("SERVERCLASS")), qPrintable(fromTimer.request));
    // The first call is the VERSION reply, and the second is the reply to STATUS SESSION.
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 2, Patience);
    QVERIFY(sink.calls.at(1).args.at(2).toString().startsWith(QStringLiteral("Session:")));
}

void TestGatewayEmbeddedSend::clientDeletedDuringWait()
{
    // A separate client, so that deleting it does not touch the shared m_client.
    std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    // Keeps a plain pointer to make the call after the unique_ptr is reset.
    GatewayClient *raw = client.get();
    // Runs 5 into the 100 delay, while the waited send below is still blocked.
    QTimer::singleShot(5, this, [&client] { client.reset(); });
    Fields f;
    f.request = QStringLiteral("VERSION !delay=100");
    // The test expects the waited call to end normally with its reply although its client was
    // destroyed during the wait.
    QCOMPARE(send(*raw, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QVERIFY(!client);
    QCOMPARE(f.replyStatus, qint16(0));
    QVERIFY(f.request.contains(QStringLiteral("QDX 2.2.8")));
}

void TestGatewayEmbeddedSend::cancelById()
{
    ReplySink sink;
    Fields a;
    // A gateway name and context of their own, so the cancels below cannot match other tests'
    // requests.
    a.qdxName = QStringLiteral("cancel1");
    a.context = QStringLiteral("Cancel.1");
    a.request = QStringLiteral("VERSION !delay=20");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, a), qint16(0));
    // Copies the name and context, so b differs from a only in its request and the new id the send
    // gives it.
    Fields b = a;
    b.request = QStringLiteral("VERSION !noreply");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, b), qint16(0));
    // Counted after both sends, so both requests are outstanding in this snapshot.
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);

    QString context = a.context;
    QVariant otherName = QStringLiteral("cancel2");
    QVariant id = a.requestId;
    QString otherContext = QStringLiteral("Someone.2");
    // A matching id under another context cancels nothing.
    QCOMPARE(m_client->CancelRequest(otherContext, id, a.qdxName), 0); // not ours
    QCOMPARE(m_client->CancelRequest(context, id, otherName), 0);      // another gateway
    // The id is lowercased and padded with spaces, and still matches, so the comparison ignores
    // case and the surrounding spaces.
    QVariant typed = QStringLiteral("  ") + a.requestId.toString().toLower() + QStringLiteral(" ");
    QCOMPARE(m_client->CancelRequest(context, typed, a.qdxName), 1); // as an operator types it
    // The request is gone after its first cancel.
    QCOMPARE(m_client->CancelRequest(context, id, a.qdxName), 0);    // only once
    QVariant nonsense = QStringLiteral("RIDxyz");
    QCOMPARE(m_client->CancelRequest(context, nonsense, a.qdxName), 0);
    QVariant noReplyId = b.requestId;
    // A request that would never be answered can still be cancelled.
    QCOMPARE(m_client->CancelRequest(context, noReplyId, a.qdxName), 1);

    // A later request is answered; the cancelled ones never are.
    Fields later = a;
    // Its delay of 120 exceeds a's 20, so when this reply arrives, a's reply would already have
    // come had it not been cancelled.
    later.request = QStringLiteral("VERSION !delay=120");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, later), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(later.requestId.toString()), 1, Patience);
    QCOMPARE(sink.count(a.requestId.toString()), 0);
    QCOMPARE(sink.count(b.requestId.toString()), 0);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.cancels - before.cancels, 2);
    // Both cancelled requests left the outstanding count, a drop of 2 from the snapshot taken
    // while they were pending.
    QCOMPARE(after.outstanding - before.outstanding, -2);
}

void TestGatewayEmbeddedSend::cancelAllOfContext()
{
    ReplySink sink;
    QVariant name = QStringLiteral("cancelall");
    Fields mine;
    mine.qdxName = name;
    mine.context = QStringLiteral("Mine.7");
    QStringList mineIds;
    // Three no-wait operations of different kinds, all under one context and one gateway name.
    const GatewayOperation operations[] = {GatewayOperation::ZEBSendPrivate, GatewayOperation::SRVSend,
                                           GatewayOperation::ZEBSendListdev};
    for (GatewayOperation operation : operations) {
        mine.request = goodRequest(operation) + QStringLiteral(" !delay=30");
        QCOMPARE(send(*m_client, operation, &sink, mine), qint16(0));
        mineIds.append(mine.requestId.toString());
    }
    // Copies the gateway name but uses another context, so the context-wide cancel must leave this
    // request alone.
    Fields theirs = mine;
    theirs.context = QStringLiteral("Theirs.8");
    theirs.request = QStringLiteral("VERSION !delay=60");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, theirs), qint16(0));

    QVariant tag, user, zeb, depth, replay;
    m_client->QueryStatus(name, tag, user, zeb, depth, replay);
    // Depth is given as text: three requests of Mine.7 plus one of Theirs.8 pending on that name
    // make "4".
    QCOMPARE(depth.toString(), QStringLiteral("4"));

    QString context = mine.context;
    QVariant empty = QString();
    // An empty id cancels every pending request of the context on that name, all three here.
    QCOMPARE(m_client->CancelRequest(context, empty, name), 3);
    QCOMPARE(m_client->CancelRequest(context, empty, name), 0);
    m_client->QueryStatus(name, tag, user, zeb, depth, replay);
    // Only the request of Theirs.8 remains pending.
    QCOMPARE(depth.toString(), QStringLiteral("1"));

    QTRY_COMPARE_WITH_TIMEOUT(sink.count(theirs.requestId.toString()), 1, Patience);
    for (const QString &id : mineIds)
        QCOMPARE(sink.count(id), 0);
    // The only reply that arrives is theirs, so none of the cancelled requests was answered late.
    QCOMPARE(sink.calls.size(), 1);
}

// Creates a QCoreApplication without a GUI; the timers, queued replies and QTRY checks all need
// its event loop.
QTEST_GUILESS_MAIN(TestGatewayEmbeddedSend)
#include "test_gateway_embedded_send.moc"
