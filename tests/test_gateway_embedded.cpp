// The embedded gateway through the GatewayClient interface, without any window.
#include "gateway/client/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"
#include "tests/support/gateway_calls.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>
#include <functional>
#include <memory>
#include <stdexcept>

// Registers GatewayOperation with the meta-type system, which QTest::addColumn and QFETCH need for
// a column of that type.
Q_DECLARE_METATYPE(GatewayOperation)

using namespace GatewayCalls;
// The console's seven reply methods, every call recorded.
using ReplySink = RecordingCallback;

// Lives on another thread; notes where its reply came.
class ThreadProbe final : public QObject
{
    Q_OBJECT
public:
    // Written on the worker thread and read by the test thread while QTRY polls it, hence atomic;
    // nullptr means no reply has come yet.
    std::atomic<QThread *> repliedOn{nullptr};
    // Five arguments, the arity a QDX reply has in noWaitRepliesByName; Q_INVOKABLE lets the
    // gateway find and call it by name through the meta-object.
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, QString, QString, QString)
    {
        repliedOn = QThread::currentThread();
        return 0;
    }
};

// Callback objects that fail to take their reply.
class Unfit final : public QObject
{
    Q_OBJECT
public:
    // Counts calls so the test can check that the throwing method ran once and was not tried again
    // after it threw.
    int calls = 0;
    // Throws from inside the reply call; callbackObjectsThatFail expects this to count as
    // undelivered and as a failure, never as a reply.
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, QString, QString, QString)
    {
        ++calls;
        throw std::runtime_error("refused by the callback");
    }
    // Only an unrelated method named like a reply, with the wrong argument count.
    Q_INVOKABLE qint16 SRVReply(qint16) { return 0; }
};

// Reply methods with parameters other than texts: variants, and a number for a text.
class OddlyTyped final : public QObject
{
    Q_OBJECT
public:
    // All ten reply values as received; empty until the reply comes, which the test polls for.
    QVariantList variants;
    // Stays -1 until ZEBReplyShare is called, so -1 afterwards shows the call never happened.
    int cacheIndex = -1;
    // Sum of the reply values converted to int; it changes only if a reply arrives.
    int pings = 0;
    // ZEBSendListdev's reply as variants: each one must hold its value.
    Q_INVOKABLE qint16 ZEBReplyListdev(QVariant ReplyStatus, QVariant ReplySubStatus, QVariant Reply,
                                       QVariant CacheIndex, QVariant Tag, QVariant Term, QVariant Vondrel,
                                       QVariant Server, QVariant ClientContext, QVariant RequestID)
    {
        // Stored in parameter order, so index 8 is the context and 9 the request ID, as
        // variantParametersGetTheirValues reads them.
        variants = {ReplyStatus, ReplySubStatus, Reply, CacheIndex, Tag, Term, Vondrel, Server, ClientContext, RequestID};
        return 0;
    }
    // The cache index as a number (a text of digits: converted), the reply too (not a number: refused).
    Q_INVOKABLE qint16 ZEBReplyShare(qint16, qint16, QString, int Reply, QString, int CacheIndex, QString, QString,
                                     QString, QString, QString, QString)
    {
        cacheIndex = CacheIndex;
        pings += Reply;
        return 0;
    }
};

// Drives the in-process gateway through the GatewayClient calls a console makes, with the send
// helper issuing any operation by its enum. Statistics, sessions and outstanding requests are
// process-wide and shared by every client object, so tests compare counts taken before and after,
// and many use their own gateway names and contexts so that requests left by one test are not
// cancelled or counted by another.
class TestGatewayEmbedded final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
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
    void sessions();
    void sessionsArePerName();
    void sessionFieldTexts_data();
    void sessionFieldTexts();
    void malformedDirectiveBeatsNoReply_data();
    void malformedDirectiveBeatsNoReply();
    void queryStatusTracksRequests();
    void directives();
    void malformedDirective();
    void sizeDirective();
    void emptyEverything_data();
    void emptyEverything();
    void oversizedAndNulRequests();
    void nonAsciiIsCarried();
    void badNames_data();
    void badNames();
    void badTimeouts_data();
    void badTimeouts();
    void missingCallbackObject();
    void callbackObjectsThatFail();
    void callbackObjectGoneBeforeReply();
    void errorTextOfClient();
    void statisticsBalance();
    void statisticsWindowNeedsWidgets();
    // Every accepted request ends as exactly one of replied, timed out, cancelled or undelivered.
    void replyToSendFromThreadWithoutEventLoop();
    void callbackThreadEndsBeforeReply_data();
    void callbackThreadEndsBeforeReply();
    void callbackInThreadWithoutEventLoop();
    void nestedWaitsAreCapped();
    void replyPreparedWhenDue();
    void outstandingCappedByCount();
    void outstandingCappedByBytes();
    void lateRepliesAreDroppedAndCounted();
    void outstandingListedAndCancelled();
    void variantParametersGetTheirValues();
    void unconvertibleValueIsUndelivered();

private:
    // Recreated by init() before each test function, so a test starts with a client that has no
    // failure of its own yet, which errorTextOfClient relies on.
    std::unique_ptr<GatewayClient> m_client;
};

// QTest calls init() before every test function; assigning the unique_ptr destroys the previous
// test's client.
void TestGatewayEmbedded::init()
{
    m_client = EmbeddedGateway::createClient();
}

// The factory must give a working client: a waited QDX VERSION writes its reply text back into
// f.request, which names the embedded gateway.
void TestGatewayEmbedded::factoryGivesEmbeddedGateway()
{
    const std::unique_ptr<GatewayClient> client = GatewayFactory::createClient();
    QVERIFY(client);
    Fields f;
    f.request = QStringLiteral("VERSION");
    // A waited operation needs no callback object, hence nullptr; the call's own result is 0 when
    // the request was accepted.
    QCOMPARE(send(*client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QVERIFY2(f.request.contains(QStringLiteral("embedded gateway")), qPrintable(f.request));
    // createStats must give an object too, though this test does not use it.
    QVERIFY(GatewayFactory::createStats());
}

// One row per no-wait operation: the reply method it must call by name, that method's argument
// count, and a piece of text the reply must hold.
void TestGatewayEmbedded::noWaitRepliesByName_data()
{
    QTest::addColumn<GatewayOperation>("operation");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("arity");
    QTest::addColumn<QString>("contains");
    QTest::newRow("ZEBSend") << GatewayOperation::ZEBSend << QByteArray("ZEBReply") << 7 << "ZEB 4.1.7";
    QTest::newRow("ZEBSendPrivate") << GatewayOperation::ZEBSendPrivate << QByteArray("ZEBReplyPrivate") << 11 << "HOV CPU";
    QTest::newRow("ZEBSendShare") << GatewayOperation::ZEBSendShare << QByteArray("ZEBReplyShare") << 12 << "Shared copy";
    QTest::newRow("ZEBSendStatus") << GatewayOperation::ZEBSendStatus << QByteArray("ZEBReplyStatus") << 7 << "KASTRUM";
    QTest::newRow("ZEBSendListdev") << GatewayOperation::ZEBSendListdev << QByteArray("ZEBReplyListdev") << 10 << "D51A01";
    QTest::newRow("SRVSend") << GatewayOperation::SRVSend << QByteArray("SRVReply") << 7 << "SERVERCLASS";
    QTest::newRow("QDXSend") << GatewayOperation::QDXSend << QByteArray("QDXReply") << 5 << "QDX gateway";
}

// Checks where each value lands in the reply's argument list, counting from both ends because the
// arities differ.
void TestGatewayEmbedded::noWaitRepliesByName()
{
    QFETCH(GatewayOperation, operation);
    QFETCH(QByteArray, method);
    QFETCH(int, arity);
    QFETCH(QString, contains);
    ReplySink sink;
    Fields f;
    f.request = goodRequest(operation);
    // Statistics are process-wide, so only differences from this snapshot are checked.
    const OperationCounts before = countsOf(operation);

    QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
    // Nothing arrives until QTRY below spins the event loop.
    QVERIFY(sink.calls.isEmpty()); // never inside the send
    const QString id = f.requestId.toString();
    // The send writes an ID starting with RID back into f.requestId.
    QVERIFY(id.startsWith(QStringLiteral("RID")));

    // QTRY_COMPARE_WITH_TIMEOUT runs the event loop while it polls, which is what lets the reply
    // arrive.
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    const ReplySink::Call &call = sink.calls.first();
    QCOMPARE(call.method, method);
    // The sink lives on this thread, so the reply comes on it.
    QCOMPARE(call.thread, QThread::currentThread());
    QCOMPARE(call.args.size(), arity);
    // Every reply starts with status and substatus, both 0 for a good request, and ends with the
    // request ID, with the context just before it.
    QCOMPARE(call.args.at(0).toInt(), 0);
    QCOMPARE(call.args.at(1).toInt(), 0);
    QCOMPARE(call.args.last().toString(), id);
    QCOMPARE(call.args.at(arity - 2).toString(), f.context);
    // For the Private and Share replies argument 2 carries the CI, HOV as checked below, so the
    // reply text moves to 3.
    const int replyAt = (operation == GatewayOperation::ZEBSendPrivate || operation == GatewayOperation::ZEBSendShare) ? 3 : 2;
    QVERIFY2(call.args.at(replyAt).toString().contains(contains), qPrintable(call.args.at(replyAt).toString()));
    // For ZEBReply's seven arguments, for instance, arity - 4 is 3 for Vondrel and arity - 3 is 4
    // for Server, just before the context at 5 and the ID at 6.
    if (arity >= 7) {
        QCOMPARE(call.args.at(arity - 4).toString(), QStringLiteral("VONDREL")); // "*" resolved
        QCOMPARE(call.args.at(arity - 3).toString(), QStringLiteral("KASTRUM"));
    }
    if (operation == GatewayOperation::ZEBSendPrivate || operation == GatewayOperation::ZEBSendShare)
        QCOMPARE(call.args.at(2).toString(), QStringLiteral("HOV"));
    // For ZEBReplyListdev, arity 10: cache index at 3, tag at 4, term at 5; the same offsets from
    // the end give the 12-argument ZEBReplyShare its cache index at 5.
    if (arity >= 10) {
        QCOMPARE(call.args.at(arity - 6).toString(), QStringLiteral("Tag"));
        QCOMPARE(call.args.at(arity - 5).toString(), QStringLiteral("@@TERM"));
        QVERIFY(call.args.at(arity - 7).toInt() > 0); // the cache slot the host chose
    }

    const OperationCounts after = countsOf(operation);
    QCOMPARE(after.sent - before.sent, 1);
    QCOMPARE(after.replies - before.replies, 1);
    // The answered request no longer counts as outstanding.
    QCOMPARE(after.outstanding, before.outstanding);
}

// The reply goes to the callback object's thread, not the sender's: first with a reply due at
// once, then with one timed by the library.
void TestGatewayEmbedded::replyOnCallbackObjectsThread()
{
    QThread worker;
    auto *probe = new ThreadProbe;
    // The probe now belongs to worker, so queued calls to it run in worker's event loop.
    probe->moveToThread(&worker);
    // However the test ends, even on a failed check: the probe goes with its thread, and the thread
    // is stopped before its QThread object is destroyed (destroying a running one aborts the run).
    connect(&worker, &QThread::finished, probe, &QObject::deleteLater);
    const auto stopWorker = qScopeGuard([&worker] {
        worker.quit();
        // Gives up after Patience with a fatal error rather than hang the test run.
        if (!worker.wait(Patience))
            qFatal("the callback object's thread did not end");
    });
    worker.start();
    // The first reply may well be posted before the thread runs its event loop: it stays queued.
    Fields f;
    f.request = QStringLiteral("VERSION !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    // The atomic is set only inside QDXReply on the worker, and polled here while events run.
    QTRY_VERIFY_WITH_TIMEOUT(probe->repliedOn.load() != nullptr, Patience);
    // QThread::currentThread() inside the worker returns the worker's QThread object, so the two
    // pointers are equal.
    QCOMPARE(probe->repliedOn.load(), &worker);

    f.request = QStringLiteral("VERSION !delay=10"); // timed by the library, then posted to the worker
    // Cleared so the second check sees only the second reply.
    probe->repliedOn = nullptr;
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    QTRY_VERIFY_WITH_TIMEOUT(probe->repliedOn.load() != nullptr, Patience);
    QCOMPARE(probe->repliedOn.load(), &worker);
}

// hasCache says whether the operation's reply carries a cache index the host fills.
void TestGatewayEmbedded::waited_data()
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

void TestGatewayEmbedded::waited()
{
    QFETCH(GatewayOperation, operation);
    QFETCH(QString, contains);
    QFETCH(bool, hasCache);
    Fields f;
    f.request = goodRequest(operation);
    // Preset to 99 so that reading 0 afterwards proves the wait wrote both.
    f.replyStatus = f.replySubStatus = 99;
    f.timeout = QVariant(); // empty: the default 60 seconds
    const OperationCounts before = countsOf(operation);
    // A waited send returns only after the reply has come, having written it into f.
    QCOMPARE(send(*m_client, operation, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QCOMPARE(f.replySubStatus, qint16(0));
    // The reply text replaces the request text in f.request.
    QVERIFY2(f.request.contains(contains), qPrintable(f.request));
    QCOMPARE(f.tag.toString(), QStringLiteral("Tag"));
    QCOMPARE(f.term.toString(), QStringLiteral("@@TERM"));
    QCOMPARE(f.key.toString(), QStringLiteral("KEY1.1"));
    // The QDX reply has five arguments and none for Vondrel or Server, so those are checked for
    // the other operations only.
    if (operation != GatewayOperation::QDXSendWait) {
        QCOMPARE(f.vondrel.toString(), QStringLiteral("VONDREL"));
        QCOMPARE(f.server.toString(), QStringLiteral("KASTRUM"));
    }
    // Operations without a cache leave the index at 0.
    if (hasCache)
        QVERIFY(f.cacheIndex.toInt() > 0);
    else
        QCOMPARE(f.cacheIndex.toInt(), 0);
    // The share reply also sets an age-generation above 0.
    if (operation == GatewayOperation::ZEBSendShareWait)
        QVERIFY(f.ageGen.toInt() > 0);

    const OperationCounts after = countsOf(operation);
    QCOMPARE(after.sent - before.sent, 1);
    QCOMPARE(after.replies - before.replies, 1);
    QCOMPARE(after.outstanding, before.outstanding);

    // A caller's own cache slot is kept; names other than "*" come back as sent.
    if (hasCache) {
        f.request = goodRequest(operation);
        f.cacheIndex = s16(42);
        f.vondrel = QStringLiteral("V7");
        QCOMPARE(send(*m_client, operation, nullptr, f), qint16(0));
        QCOMPARE(f.cacheIndex.toInt(), 42);
        QCOMPARE(f.vondrel.toString(), QStringLiteral("V7"));
    }
}

// Two ways to outlast a wait of 1 second: no reply at all, or a reply due after 30000 ms.
void TestGatewayEmbedded::waitedTimeout_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("no reply") << "INFO !noreply";
    QTest::newRow("reply later than the timeout") << "INFO !delay=30000";
}

void TestGatewayEmbedded::waitedTimeout()
{
    QFETCH(QString, request);
    Fields f;
    f.request = request;
    // The timeout is a text of seconds; empty means 60, as waited shows.
    f.timeout = QStringLiteral("1");
    const OperationCounts before = countsOf(GatewayOperation::QDXSendWait);
    // The send itself still returns 0; the timeout is reported through the reply status fields.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::TimedOut);
    QCOMPARE(f.replySubStatus, GatewayStatus::TimedOutWaiting);
    QCOMPARE(f.request, request); // no reply text came
    const OperationCounts after = countsOf(GatewayOperation::QDXSendWait);
    QCOMPARE(after.timeouts - before.timeouts, 1);
    // The timed-out request no longer counts as outstanding, though a delayed reply may still come
    // late, as lateRepliesAreDroppedAndCounted shows.
    QCOMPARE(after.outstanding, before.outstanding);
    // ErrorText takes the substatus by non-const reference, so a local copy is passed.
    qint16 sub = f.replySubStatus;
    QVERIFY(m_client->ErrorText(f.replyStatus, sub).startsWith(QStringLiteral("Timed out")));
}

// A waited send runs the event loop while it waits: a 10 ms timer must tick, and the earlier
// no-wait reply, due at 20 ms, must arrive during the 400 ms wait.
void TestGatewayEmbedded::waitKeepsTimersAndEarlierRepliesRunning()
{
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start();

    ReplySink sink;
    Fields early;
    early.request = QStringLiteral("VERSION !delay=20");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, early), qint16(0));

    Fields f;
    f.request = QStringLiteral("VERSION !delay=400");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QVERIFY2(ticks > 0, "the timer did not run during the wait");
    // Exactly one call and no QTRY: it had to come before the waited send returned.
    QCOMPARE(sink.calls.size(), 1); // the earlier no-wait reply came during the wait
}

// Sends from inside a reply call and from a timer, all while an outer waited send is running, must
// complete. The outer ZEBSendWait of 200 ms runs the event loop; the VERSION reply and a 5 ms
// timer fire inside it, and the reply handler itself waits for PING.
void TestGatewayEmbedded::reentrantSends()
{
    ReplySink sink;
    // A reply that sends again, waited and no-wait, from inside the reply call.
    Fields inner;
    qint16 innerStatus = -1;
    QString innerReply;
    sink.onReply = [&](const ReplySink::Call &call) {
        // Only the VERSION reply, whose text starts with QDX 2.2.8, sends again; the STATUS
        // SESSION reply does not, so the chain stops at two calls.
        if (call.args.at(2).toString().startsWith(QStringLiteral("QDX 2.2.8"))) {
            inner.request = QStringLiteral("PING");
            send(*m_client, GatewayOperation::ZEBSendWait, nullptr, inner);
            innerStatus = inner.replyStatus;
            innerReply = inner.request;
            Fields next;
            next.request = QStringLiteral("STATUS SESSION");
            // A no-wait send to the same sink from inside its own reply call.
            send(*m_client, GatewayOperation::QDXSend, &sink, next);
        }
    };
    // A timer during the outer wait sends waited as well.
    Fields fromTimer;
    // Fires 5 ms into the outer wait and nests a waited SRV send of 50 ms inside it.
    QTimer::singleShot(5, this, [&] {
        fromTimer.request = QStringLiteral("VARS !delay=50");
        send(*m_client, GatewayOperation::SRVSendWait, nullptr, fromTimer);
    });
    Fields first;
    first.request = QStringLiteral("VERSION !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, first), qint16(0));

    Fields outer;
    outer.request = QStringLiteral("LISTDEV DISK !delay=200");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, outer), qint16(0));
    QCOMPARE(outer.replyStatus, qint16(0));
    // The outer reply still carries its own text after the nested sends.
    QVERIFY2(outer.request.contains(QStringLiteral("DSK001")), qPrintable(outer.request));
    QCOMPARE(innerStatus, qint16(0));
    QCOMPARE(innerReply, QStringLiteral("PONG"));
    QVERIFY2(fromTimer.request.contains(QStringLiteral("SERVERCLASS")), qPrintable(fromTimer.request));
    // The second reply may come after the outer wait has ended, hence QTRY.
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 2, Patience);
    QVERIFY(sink.calls.at(1).args.at(2).toString().startsWith(QStringLiteral("Session:")));
}

// The client object is destroyed by a timer 5 ms into its own 100 ms wait; the wait still finishes
// with the reply.
void TestGatewayEmbedded::clientDeletedDuringWait()
{
    std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    // raw keeps a way to call send after client has been reset.
    GatewayClient *raw = client.get();
    QTimer::singleShot(5, this, [&client] { client.reset(); });
    Fields f;
    f.request = QStringLiteral("VERSION !delay=100");
    QCOMPARE(send(*raw, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    // The client was gone before send returned, yet f holds the reply.
    QVERIFY(!client);
    QCOMPARE(f.replyStatus, qint16(0));
    QVERIFY(f.request.contains(QStringLiteral("QDX 2.2.8")));
}

// Cancelling by request ID needs the context, the ID and the gateway name to match together.
void TestGatewayEmbedded::cancelById()
{
    ReplySink sink;
    Fields a;
    a.qdxName = QStringLiteral("cancel1");
    a.context = QStringLiteral("Cancel.1");
    a.request = QStringLiteral("VERSION !delay=20");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, a), qint16(0));
    // b shares a's gateway name and context; it is never answered.
    Fields b = a;
    b.request = QStringLiteral("VERSION !noreply");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, b), qint16(0));
    // Taken after both sends so the deltas below count only the cancels.
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);

    QString context = a.context;
    QVariant otherName = QStringLiteral("cancel2");
    QVariant id = a.requestId;
    QString otherContext = QStringLiteral("Someone.2");
    QCOMPARE(m_client->CancelRequest(otherContext, id, a.qdxName), 0); // not ours
    QCOMPARE(m_client->CancelRequest(context, id, otherName), 0);      // another gateway
    // The ID is matched after trimming blanks and ignoring case.
    QVariant typed = QStringLiteral("  ") + a.requestId.toString().toLower() + QStringLiteral(" ");
    QCOMPARE(m_client->CancelRequest(context, typed, a.qdxName), 1);   // as an operator types it
    // a is no longer outstanding, so a second cancel finds nothing.
    QCOMPARE(m_client->CancelRequest(context, id, a.qdxName), 0);      // only once
    QVariant nonsense = QStringLiteral("RIDxyz");
    // The RID prefix with a malformed rest matches nothing.
    QCOMPARE(m_client->CancelRequest(context, nonsense, a.qdxName), 0);
    QVariant noReplyId = b.requestId;
    // An unanswerable request can be cancelled too.
    QCOMPARE(m_client->CancelRequest(context, noReplyId, a.qdxName), 1);

    // A later request is answered; the cancelled ones never are.
    Fields later = a;
    // Due at 120 ms, well after a's 20 ms; once it arrives, a's due time has passed without a
    // delivery.
    later.request = QStringLiteral("VERSION !delay=120");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, later), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.count(later.requestId.toString()), 1, Patience);
    QCOMPARE(sink.count(a.requestId.toString()), 0);
    QCOMPARE(sink.count(b.requestId.toString()), 0);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.cancels - before.cancels, 2);
    // Two cancels lower the outstanding count by two.
    QCOMPARE(after.outstanding - before.outstanding, -2);
}

// An empty request ID cancels every request of one context on one gateway name, and no other.
void TestGatewayEmbedded::cancelAllOfContext()
{
    ReplySink sink;
    QVariant name = QStringLiteral("cancelall");
    Fields mine;
    mine.qdxName = name;
    mine.context = QStringLiteral("Mine.7");
    QStringList mineIds;
    // Three no-wait operations of different kinds, all in context Mine.7, each due at 30 ms.
    const GatewayOperation operations[] = {GatewayOperation::ZEBSendPrivate, GatewayOperation::SRVSend,
                                           GatewayOperation::ZEBSendListdev};
    for (GatewayOperation operation : operations) {
        mine.request = goodRequest(operation) + QStringLiteral(" !delay=30");
        QCOMPARE(send(*m_client, operation, &sink, mine), qint16(0));
        mineIds.append(mine.requestId.toString());
    }
    // Same gateway name, another context: it must survive the cancel.
    Fields theirs = mine;
    theirs.context = QStringLiteral("Theirs.8");
    theirs.request = QStringLiteral("VERSION !delay=60");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, theirs), qint16(0));

    QVariant tag, user, zeb, depth, replay;
    m_client->QueryStatus(name, tag, user, zeb, depth, replay);
    // QueryStatus reports the depth as text: three of Mine.7 and one of Theirs.8 on this name.
    QCOMPARE(depth.toString(), QStringLiteral("4"));

    QString context = mine.context;
    QVariant empty = QString();
    // An empty ID cancels all three of Mine.7; a repeat finds none.
    QCOMPARE(m_client->CancelRequest(context, empty, name), 3);
    QCOMPARE(m_client->CancelRequest(context, empty, name), 0);
    m_client->QueryStatus(name, tag, user, zeb, depth, replay);
    QCOMPARE(depth.toString(), QStringLiteral("1"));

    QTRY_COMPARE_WITH_TIMEOUT(sink.count(theirs.requestId.toString()), 1, Patience);
    for (const QString &id : mineIds)
        QCOMPARE(sink.count(id), 0);
    // Only the one reply of Theirs.8 arrived.
    QCOMPARE(sink.calls.size(), 1);
}

// StartSession refuses empty, blank, too long and control-character fields with SessionFailed and
// a substatus naming the problem; a good start opens a session that QueryStatus, the host's
// replies and StopSession all see.
void TestGatewayEmbedded::sessions()
{
    QVariant name = QStringLiteral("session1");
    struct Attempt
    {
        QString user, password;
        qint16 status, subStatus;
    };
    // A string of one BEL character, code 7.
    const QString control = QString(QChar(7));
    const Attempt refused[] = {
        {QString(), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing},
        {QStringLiteral("   "), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing},
        {QStringLiteral("ann"), QString(), GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing},
        {QStringLiteral("ann") + control, QStringLiteral("pw"), GatewayStatus::SessionFailed,
         GatewayStatus::SessionFieldInvalid},
        {QString(300, u'u'), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::SessionFieldInvalid},
    };
    QString zebId = QStringLiteral("ZEB7");
    QString node = QStringLiteral("NODE1");
    for (const Attempt &attempt : refused) {
        QString user = attempt.user;
        QString password = attempt.password;
        qint16 sub = 0;
        // Each refusal sets the substatus through its reference argument.
        QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), attempt.status);
        QCOMPARE(sub, attempt.subStatus);
        // The texts for these codes must be specific, not the generic fallback that starts with
        // "Status ", as errorTextOfClient shows.
        QVERIFY(!m_client->ErrorText(attempt.status, sub).startsWith(QStringLiteral("Status ")));
    }
    QVariant tag, user, zeb, depth, replay;
    // QueryStatus returns 0 when no session is open on the name and -1 once one is; replay reads
    // Off without a session.
    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(0));
    QCOMPARE(replay.toString(), QStringLiteral("Off"));

    QString userId = QStringLiteral("ann");
    QString password = QStringLiteral("s3cret");
    qint16 sub = -1;
    // sub is preset to -1 to show that a good start writes 0 into it.
    QCOMPARE(m_client->StartSession(userId, password, zebId, node, sub, name), qint16(0));
    QCOMPARE(sub, qint16(0));
    QCOMPARE(password, QStringLiteral("s3cret")); // the caller's copy is left alone

    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(-1));
    QCOMPARE(user.toString(), QStringLiteral("ann"));
    QCOMPARE(zeb.toString(), QStringLiteral("ZEB7"));
    QCOMPARE(depth.toString(), QStringLiteral("0"));
    // An open session reports Record as its replay state and depth 0 with nothing outstanding.
    QCOMPARE(replay.toString(), QStringLiteral("Record"));
    // None of the five texts QueryStatus returns holds the password.
    for (const QVariant *text : {&tag, &user, &zeb, &depth, &replay})
        QVERIFY(!text->toString().contains(QStringLiteral("s3cret")));

    // The session shows in the host's replies, the password nowhere.
    Fields f;
    f.qdxName = name;
    f.request = QStringLiteral("INFO");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    // The INFO reply names the session's user, ZEB ID and control node.
    QVERIFY(f.request.contains(QStringLiteral("Session: open, user ann, ZEB ID ZEB7, control node NODE1")));
    QVERIFY(!f.request.contains(QStringLiteral("s3cret")));

    // Stopping clears the session: QueryStatus returns 0 and no user.
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
    QCOMPARE(sub, qint16(0));
    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(0));
    QCOMPARE(user.toString(), QString());
    // A second stop finds no session to stop; its error text names the gateway.
    QCOMPARE(m_client->StopSession(sub, name), GatewayStatus::SessionFailed);
    QCOMPARE(sub, GatewayStatus::NoSessionOpen);
    QVERIFY(m_client->ErrorText(GatewayStatus::SessionFailed, sub).contains(QStringLiteral("session1")));
}

// One row per invalid field; names is how the error text must begin, naming the field at fault.
// 300 characters is over the 256 allowed, and 257 for the control node is one over.
void TestGatewayEmbedded::sessionFieldTexts_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("zebId");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("names");
    const QString bell = QString(QChar(7));
    QTest::newRow("password with a control character") << "ann" << "pa" + bell + "ss" << "Z1" << "N1" << "The password ";
    QTest::newRow("password too long") << "ann" << QString(300, u'p') << "Z1" << "N1" << "The password ";
    QTest::newRow("user ID too long") << QString(300, u'u') << "pw" << "Z1" << "N1" << "The user ID ";
    QTest::newRow("ZEB ID with a control character") << "ann" << "pw" << "Z" + bell << "N1" << "The ZEB ID ";
    QTest::newRow("control node too long") << "ann" << "pw" << "Z1" << QString(257, u'n') << "The control node ";
}

// The error must name only the faulty field and never echo the password.
void TestGatewayEmbedded::sessionFieldTexts()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, zebId);
    QFETCH(QString, node);
    QFETCH(QString, names);
    QVariant name = QStringLiteral("fields1");
    qint16 sub = 0;
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), GatewayStatus::SessionFailed);
    QCOMPARE(sub, GatewayStatus::SessionFieldInvalid);
    const QString text = m_client->ErrorText(GatewayStatus::SessionFailed, sub);
    QVERIFY2(text.startsWith(names), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("longer than 256 characters or holds control characters")), qPrintable(text));
    // mid(4) drops "The ", so "user ID", "password", "ZEB ID" or "control node" of any other field
    // must not appear.
    for (const char *other : {"The user ID", "The password", "The ZEB ID", "The control node"}) {
        if (!names.startsWith(QLatin1String(other)))
            QVERIFY2(!text.contains(QLatin1String(other).mid(4)), qPrintable(text)); // no other field named
    }
    // The password's first three characters, "pa" and BEL or "ppp", must not be in the text; rows
    // whose password is "pw" are not checked here.
    QVERIFY(!text.contains(password.left(3)) || password.left(3) == u"pw"); // never the password's value
}

// Every request holds a malformed directive beside !noreply or a long delay; the malformed one
// must be refused at once, in either order.
void TestGatewayEmbedded::malformedDirectiveBeatsNoReply_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("noreply first") << "INFO !noreply !delay=abc";
    QTest::newRow("noreply last") << "INFO !delay=abc !noreply";
    // Here the delay is well-formed and long, and !status=x is the bad one.
    QTest::newRow("with a long delay") << "INFO !delay=3600000 !status=x";
}

void TestGatewayEmbedded::malformedDirectiveBeatsNoReply()
{
    QFETCH(QString, request);
    Fields f;
    f.request = request;
    f.timeout = QStringLiteral("3"); // the bug made this wait run out: 3/19
    // The refusal must come back within the 3-second timeout as HostRefused, not as a timeout.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::BadDirective);

    ReplySink sink;
    Fields noWait;
    noWait.request = request;
    // The no-wait path refuses it the same way, through the callback.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, noWait), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QCOMPARE(sink.calls.at(0).args.at(0).toInt(), int(GatewayStatus::HostRefused));
    QCOMPARE(sink.calls.at(0).args.at(1).toInt(), int(GatewayStatus::BadDirective));
}

// Sessions belong to gateway names, matched without regard to case, and every client object in the
// process shares them.
void TestGatewayEmbedded::sessionsArePerName()
{
    QString user = QStringLiteral("bob");
    QString password = QStringLiteral("pw");
    QString zebId, node;
    qint16 sub = 0;
    QVariant a = QStringLiteral("PerNameA");
    QVariant aOtherCase = QStringLiteral("pernamea");
    QVariant b = QStringLiteral("PerNameB");
    // An empty ZEB ID and control node are accepted.
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, a), qint16(0));
    QVariant tag, userOut, zeb, depth, replay;
    // -1 means a session is open: the lower-case name sees PerNameA's session, while PerNameB has
    // none.
    QCOMPARE(m_client->QueryStatus(aOtherCase, tag, userOut, zeb, depth, replay), qint16(-1));
    QCOMPARE(m_client->QueryStatus(b, tag, userOut, zeb, depth, replay), qint16(0));
    // Another client object in the process sees the same gateway instance.
    const std::unique_ptr<GatewayClient> other = EmbeddedGateway::createClient();
    QCOMPARE(other->QueryStatus(a, tag, userOut, zeb, depth, replay), qint16(-1));
    // Stopping through the other client ends it, so later tests do not find it open.
    QCOMPARE(other->StopSession(sub, a), qint16(0));
}

// QueryStatus follows the session's latest request: its tag, or its key when the operation has no
// tag, the outstanding depth, and whether the key was seen before.
void TestGatewayEmbedded::queryStatusTracksRequests()
{
    QVariant name = QStringLiteral("query1");
    QString user = QStringLiteral("cy");
    QString password = QStringLiteral("pw");
    QString zebId = QStringLiteral("Z1");
    QString node;
    qint16 sub = 0;
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), qint16(0));

    Fields f;
    f.qdxName = name;
    f.tag = QStringLiteral("T-17");
    f.key = QStringLiteral("KEY9.1");
    // A waited private send with tag T-17 and key KEY9.1; after it the tag is shown and the first
    // use of the key reads Record.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QVariant tag, userOut, zeb, depth, replay;
    QCOMPARE(m_client->QueryStatus(name, tag, userOut, zeb, depth, replay), qint16(-1));
    QCOMPARE(tag.toString(), QStringLiteral("T-17"));
    QCOMPARE(replay.toString(), QStringLiteral("Record"));

    // The same replay key again is a replay; an operation without a tag reports its key.
    f.request = QStringLiteral("CPU 1");
    f.tag = QStringLiteral("T-18");
    // Same key, KEY9.1, again, so the state reads Replay.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    m_client->QueryStatus(name, tag, userOut, zeb, depth, replay);
    QCOMPARE(replay.toString(), QStringLiteral("Replay"));
    Fields srv;
    srv.qdxName = name;
    srv.request = QStringLiteral("VARS !noreply");
    srv.key = QStringLiteral("KEY33.1");
    ReplySink sink;
    // A no-wait SRV request that is never answered, with a new key: depth 1, the key reported as
    // the tag, and Record again.
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, srv), qint16(0));
    m_client->QueryStatus(name, tag, userOut, zeb, depth, replay);
    QCOMPARE(tag.toString(), QStringLiteral("KEY33.1"));
    QCOMPARE(depth.toString(), QStringLiteral("1"));
    QCOMPARE(replay.toString(), QStringLiteral("Record"));
    QString context = srv.context;
    QVariant empty;
    // Cancels that outstanding request so the session is stopped with nothing left.
    QCOMPARE(m_client->CancelRequest(context, empty, name), 1);
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
}

// Directives in the request text steer the embedded host's reply: !status sets the status pair,
// !delay when the reply is due, !noreply that none comes.
void TestGatewayEmbedded::directives()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("INFO !status=5,12");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(5));
    QCOMPARE(f.replySubStatus, qint16(12));

    // A directive may stand before the request and in upper case, and a negative status is
    // accepted; the reply text no longer holds it.
    f.request = QStringLiteral("!STATUS=-1,7 CPU 0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivate, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QCOMPARE(sink.calls.at(0).args.at(0).toInt(), -1);
    QCOMPARE(sink.calls.at(0).args.at(1).toInt(), 7);
    QVERIFY(sink.calls.at(0).args.at(3).toString().contains(QStringLiteral("HOV CPU 0")));

    // !delay=0 is still answered after the send has returned.
    f.request = QStringLiteral("VERSION !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    // Still one call: the delay-0 reply has not come inside the send.
    QCOMPARE(sink.calls.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 2, Patience);

    // !noreply: outstanding until cancelled.
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendStatus);
    f.request = QStringLiteral("!noreply");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendStatus, &sink, f), qint16(0));
    // The !noreply request stays outstanding.
    QCOMPARE(countsOf(GatewayOperation::ZEBSendStatus).outstanding - before.outstanding, 1);
    QString context = f.context;
    // Cancelled so nothing from this test is left outstanding.
    QCOMPARE(m_client->CancelRequest(context, f.requestId, f.qdxName), 1);

    // !delay orders replies: the longer delay comes last although sent first.
    Fields slow = f;
    slow.request = QStringLiteral("VARS !delay=300");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, slow), qint16(0));
    Fields fast = f;
    fast.request = QStringLiteral("VARS !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, fast), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 4, Patience);
    // Calls 2 and 3, counting from 0, are fast then slow, told apart by request ID.
    QCOMPARE(sink.calls.at(2).args.last().toString(), fast.requestId.toString());
    QCOMPARE(sink.calls.at(3).args.last().toString(), slow.requestId.toString());
}

// A malformed directive is refused with BadDirective, and the error text quotes the directive as
// written.
void TestGatewayEmbedded::malformedDirective()
{
    Fields f;
    f.request = QStringLiteral("INFO !delay=soon");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::BadDirective);
    qint16 sub = f.replySubStatus;
    const QString text = m_client->ErrorText(f.replyStatus, sub);
    QVERIFY2(text.contains(QStringLiteral("!delay=soon")), qPrintable(text));
}

// !size=N makes the reply text exactly N characters: 1000, then 0 (empty), then 4194304 (4 × 1024
// × 1024).
void TestGatewayEmbedded::sizeDirective()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("VARS !size=1000");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QCOMPARE(f.request.size(), 1000);

    f.request = QStringLiteral("!size=0 VARS");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // Argument 2 of SRVReply is the reply text.
    QCOMPARE(sink.calls.at(0).args.at(2).toString(), QString());

    f.request = QStringLiteral("!size=4194304");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.request.size(), 4194304);
}

// One row per operation, from 0 up to GatewayOperationCount - 1, each named by operationName.
void TestGatewayEmbedded::emptyEverything_data()
{
    QTest::addColumn<GatewayOperation>("operation");
    for (int i = 0; i < GatewayOperationCount; ++i)
        QTest::newRow(qPrintable(operationName(GatewayOperation(i)))) << GatewayOperation(i);
}

// Every field emptied, timeout included, for every operation: each must end with a status, and
// each refusal must have a specific text.
void TestGatewayEmbedded::emptyEverything()
{
    QFETCH(GatewayOperation, operation);
    ReplySink sink;
    Fields f;
    f.context.clear();
    f.ci.clear();
    f.request.clear();
    for (QVariant *value : {&f.qdxName, &f.cacheIndex, &f.ageGen, &f.tag, &f.term, &f.key, &f.vondrel, &f.server,
                            &f.optional, &f.requestId})
        *value = QString();
    f.timeout = QString();
    QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
    qint16 status = f.replyStatus;
    qint16 sub = f.replySubStatus;
    // A no-wait send reports its outcome through the callback, so status and substatus are read
    // from its first two arguments instead.
    if (!isWaited(operation)) {
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        status = qint16(sink.calls.at(0).args.at(0).toInt());
        sub = qint16(sink.calls.at(0).args.at(1).toInt());
    }
    // Status of an empty STATUS or LISTDEV request is the full list; everything else is refused clearly.
    if (operation == GatewayOperation::ZEBSendStatus || operation == GatewayOperation::ZEBSendStatusWait
        || operation == GatewayOperation::ZEBSendListdev || operation == GatewayOperation::ZEBSendListdevWait) {
        // An empty STATUS or LISTDEV request returns the full list with status 0.
        QCOMPARE(status, qint16(0));
    } else {
        QCOMPARE(status, GatewayStatus::HostRefused);
        QVERIFY(!m_client->ErrorText(status, sub).startsWith(QStringLiteral("Status ")));
    }
}

// Requests too long or holding a NUL are refused before they are accepted, for no-wait and waited
// sends alike; a NUL in other fields leaves the library working.
void TestGatewayEmbedded::oversizedAndNulRequests()
{
    ReplySink sink;
    Fields f;
    // 10 × 1024 × 1024 characters: refused as the send's own result, and no request ID is given
    // out.
    f.request = QString(10 * 1024 * 1024, u'x');
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivate, &sink, f), GatewayStatus::RequestTooLong);
    QCOMPARE(f.requestId.toString(), QString());
    qint16 code = GatewayStatus::RequestTooLong;
    // As after a failed no-wait send: SendFailed as the status and the send's result as the
    // substatus.
    QVERIFY(m_client->ErrorText(GatewayStatus::SendFailed, code).contains(QStringLiteral("too long")));

    f.request = QString(10 * 1024 * 1024, u'x');
    // The waited form returns the same code and also writes SendFailed and the code into the reply
    // status fields.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), GatewayStatus::RequestTooLong);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(f.replySubStatus, GatewayStatus::RequestTooLong);

    // A NUL in the middle is refused, and so is one at the end two lines down.
    f.request = QStringLiteral("INFO") + QChar(0) + QStringLiteral("x");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), GatewayStatus::RequestHasNul);
    f.request = QStringLiteral("INFO") + QChar(0);
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), GatewayStatus::RequestHasNul);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);

    // NUL in other fields is carried or refused, never fatal; the library goes on working.
    f.request = QStringLiteral("CPU 0");
    // The host refuses the CI with a NUL as UnknownCi; the waited send still ends with a reply
    // status.
    f.ci = QStringLiteral("H") + QChar(0);
    f.vondrel = QStringLiteral("V") + QChar(0);
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::UnknownCi);
    // With a valid CI the same client works again.
    f.ci = QStringLiteral("HOV");
    f.request = QStringLiteral("CPU 0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    // Lets pending events run: no reply may reach the sink, since every no-wait send here was
    // refused at the send.
    QTest::qWait(0);
    QCOMPARE(sink.calls.size(), 0);
}

// Text outside ASCII, including a character outside the Basic Multilingual Plane, comes back
// unchanged as the reply, the Server and the context.
void TestGatewayEmbedded::nonAsciiIsCarried()
{
    ReplySink sink;
    Fields f;
    f.context = QStringLiteral("Käse.1");
    f.request = QStringLiteral("ECHO Grüße 日本 🚀");
    f.server = QStringLiteral("Sérveur");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // ECHO answers with the text after the word ECHO; in ZEBReply argument 2 is the reply, 4 the
    // Server and 5 the context.
    QCOMPARE(sink.calls.at(0).args.at(2).toString(), QStringLiteral("Grüße 日本 🚀"));
    QCOMPARE(sink.calls.at(0).args.at(4).toString(), QStringLiteral("Sérveur"));
    QCOMPARE(sink.calls.at(0).args.at(5).toString(), QStringLiteral("Käse.1"));
}

// Gateway names: a valid host:port with nobody there gives NoGateway, while a blank, a port that
// is no number or a NUL makes the name invalid.
void TestGatewayEmbedded::badNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("host:port") << "gw.example:7001" << int(GatewayStatus::NoGateway) << "No gateway answers at gw.example:7001";
    QTest::newRow("blank") << "my gateway" << int(GatewayStatus::InvalidName) << "\"my gateway\" is not valid";
    QTest::newRow("bad port") << "gw:port" << int(GatewayStatus::InvalidName) << "host:port";
    // The NUL is shown as ? in the error text.
    QTest::newRow("NUL") << QStringLiteral("gw") + QChar(0) << int(GatewayStatus::InvalidName) << "\"gw?\"";
}

// A bad name fails every operation on it the same way, counts one failure, leaves nothing
// outstanding and leaves the library working.
void TestGatewayEmbedded::badNames()
{
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, says);
    ReplySink sink;
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendShare);
    Fields f;
    f.qdxName = name;
    // The code comes back as the send's own result, and no request ID is given.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &sink, f), qint16(code));
    QCOMPARE(f.requestId.toString(), QString());
    qint16 sub = qint16(code);
    QString text = m_client->ErrorText(GatewayStatus::SendFailed, sub); // as callers ask after a failed no-wait send
    QVERIFY2(text.contains(says), qPrintable(text));
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendShare);
    QCOMPARE(after.failures - before.failures, 1);
    QCOMPARE(after.outstanding, before.outstanding);

    // The waited form also writes SendFailed and the code into the reply status fields.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShareWait, nullptr, f), qint16(code));
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(int(f.replySubStatus), code);

    QString user = QStringLiteral("ann"), password = QStringLiteral("pw"), zebId, node;
    sub = 0;
    QVariant qdxName = name;
    // Sessions on a bad name fail with SendFailed and the code as substatus.
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, qdxName), GatewayStatus::SendFailed);
    QCOMPARE(int(sub), code);
    QCOMPARE(m_client->StopSession(sub, qdxName), GatewayStatus::SendFailed);
    QVariant tag, userOut, zeb, depth, replay;
    // QueryStatus answers 0, no session, rather than an error, and CancelRequest finds nothing.
    QCOMPARE(m_client->QueryStatus(qdxName, tag, userOut, zeb, depth, replay), qint16(0));
    QString context = f.context;
    QVariant empty;
    QCOMPARE(m_client->CancelRequest(context, empty, qdxName), 0);

    // The library goes on working.
    f.qdxName = QString();
    f.request = QStringLiteral("SET");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShareWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    // No reply may reach the sink: the only no-wait send was refused.
    QTest::qWait(0);
    QCOMPARE(sink.calls.size(), 0);
}

// A timeout that is no number, a negative one, and one above the allowed range.
void TestGatewayEmbedded::badTimeouts_data()
{
    QTest::addColumn<QVariant>("timeout");
    QTest::newRow("abc") << QVariant(QStringLiteral("abc"));
    QTest::newRow("-1") << QVariant(QStringLiteral("-1"));
    QTest::newRow("99999") << QVariant(QStringLiteral("99999"));
}

// A bad timeout raises a GatewayError instead of returning a status; the request text stays as it
// was, the attempt counts as a failure, and a valid timeout works right after.
void TestGatewayEmbedded::badTimeouts()
{
    QFETCH(QVariant, timeout);
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendListdevWait);
    Fields f;
    f.request = QStringLiteral("DISK");
    f.timeout = timeout;
    try {
        send(*m_client, GatewayOperation::ZEBSendListdevWait, nullptr, f);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidTimeout);
        // report() starts with the error number and its title.
        QVERIFY(error.report().startsWith(QStringLiteral("1001 Invalid timeout")));
    }
    QCOMPARE(f.request, QStringLiteral("DISK"));
    QCOMPARE(countsOf(GatewayOperation::ZEBSendListdevWait).failures - before.failures, 1);
    f.timeout = QStringLiteral("5");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdevWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
}

// A no-wait operation needs a callback object: nullptr raises InvalidCallback, and the description
// names the operation.
void TestGatewayEmbedded::missingCallbackObject()
{
    Fields f;
    try {
        send(*m_client, GatewayOperation::ZEBSendPrivate, nullptr, f);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidCallback);
        QVERIFY(error.description().contains(QStringLiteral("ZEBSendPrivate")));
    }
}

// A callback object that throws, or lacks a reply method of the right name and argument count,
// leaves the reply undelivered; the throwing method is called once, and a failure is counted, not
// a reply.
void TestGatewayEmbedded::callbackObjectsThatFail()
{
    const OperationCounts qdxBefore = countsOf(GatewayOperation::QDXSend);
    const OperationCounts srvBefore = countsOf(GatewayOperation::SRVSend);
    Unfit unfit;
    Fields f;
    f.request = QStringLiteral("VERSION !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &unfit, f), qint16(0)); // the method throws
    f.request = QStringLiteral("VARS !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &unfit, f), qint16(0)); // no SRVReply of 7 arguments
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::SRVSend).undelivered - srvBefore.undelivered, 1, Patience);
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).undelivered - qdxBefore.undelivered, 1, Patience);
    // The throwing method ran exactly once.
    QCOMPARE(unfit.calls, 1);
    const OperationCounts qdxAfter = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(qdxAfter.failures - qdxBefore.failures, 1);
    QCOMPARE(qdxAfter.replies, qdxBefore.replies);
    QCOMPARE(qdxAfter.outstanding, qdxBefore.outstanding);
    // The statistics keep a text for the last undelivered reply.
    QVERIFY(!GatewayStatistics::instance().snapshot().lastUndelivered.isEmpty());

    // Both go on working with a proper callback object.
    ReplySink sink;
    // f still holds "VARS !delay=0".
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
}

// The sink is deleted right after both sends, before the event loop runs, so neither reply, due at
// 0 and 20 ms, reaches it; both count as undelivered and none stays outstanding.
void TestGatewayEmbedded::callbackObjectGoneBeforeReply()
{
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendListdev);
    auto *sink = new ReplySink;
    Fields f;
    f.request = QStringLiteral("DISK !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, sink, f), qint16(0));
    f.request = QStringLiteral("DISK !delay=20");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, sink, f), qint16(0));
    // Deleted before the event loop has had a chance to deliver either reply.
    delete sink;
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSendListdev).undelivered - before.undelivered, 2, Patience);
    QCOMPARE(countsOf(GatewayOperation::ZEBSendListdev).outstanding, before.outstanding);
}

void TestGatewayEmbedded::errorTextOfClient()
{
    // Codes alone give the general text; the client adds what it knows of its own last failure.
    qint16 sub = GatewayStatus::NoGateway;
    // A client fresh from init() has no failure of its own, so it gives the same text as the
    // static GatewayStatus::errorText.
    QCOMPARE(m_client->ErrorText(GatewayStatus::SendFailed, sub),
             GatewayStatus::errorText(GatewayStatus::SendFailed, GatewayStatus::NoGateway));
    QVERIFY(m_client->ErrorText(GatewayStatus::SendFailed, sub).contains(QStringLiteral("that address")));

    Fields f;
    f.ci = QStringLiteral("NOPE");
    // The host does not know the CI NOPE and refuses; the client then adds that name to the text.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    sub = f.replySubStatus;
    QVERIFY(m_client->ErrorText(f.replyStatus, sub).contains(QStringLiteral("CI name \"NOPE\"")));
    QCOMPARE(sub, GatewayStatus::UnknownCi); // read, not changed

    sub = 3;
    // An unknown status falls back to "Status N, substatus M".
    QVERIFY(m_client->ErrorText(12345, sub).startsWith(QStringLiteral("Status 12345, substatus 3")));
    sub = 0;
    // Status 0 also has a text.
    QVERIFY(!m_client->ErrorText(0, sub).isEmpty());
}

// After a waited reply, an outstanding no-wait request and a send that fails, every operation's
// counts and the total must balance, and the latency figures must run min ≤ median ≤ p95 ≤ max.
void TestGatewayEmbedded::statisticsBalance()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("PING");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
    f.request = QStringLiteral("INFO !noreply");
    send(*m_client, GatewayOperation::QDXSend, &sink, f);
    f.qdxName = QStringLiteral("x:1");
    // x:1 has the host:port form with no gateway there, so this send fails at once.
    send(*m_client, GatewayOperation::QDXSend, &sink, f);
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    for (const OperationCounts &counts : snapshot.operations)
        QVERIFY2(counts.balances(), qPrintable(balanceText(counts)));
    QVERIFY2(snapshot.total.balances(), qPrintable(balanceText(snapshot.total)));
    // The !noreply request stays outstanding.
    QVERIFY(snapshot.total.outstanding >= 1);
    QVERIFY(snapshot.latency.count > 0);
    QVERIFY(snapshot.latency.minNs <= snapshot.latency.medianNs);
    QVERIFY(snapshot.latency.medianNs <= snapshot.latency.p95Ns);
    QVERIFY(snapshot.latency.p95Ns <= snapshot.latency.maxNs);
    QString context = QStringLiteral("Test.1");
    QVariant empty, name;
    QVERIFY(m_client->CancelRequest(context, empty, name) >= 1);
}

// Opening the statistics window needs a widget application; under QTEST_GUILESS_MAIN there is
// none, so NoApplication is raised.
void TestGatewayEmbedded::statisticsWindowNeedsWidgets()
{
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    try {
        stats->Statistics();
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::NoApplication);
    }
}

namespace {
// Waits until every operation balances again with nothing outstanding beyond `outstanding`.
bool settles(qint64 outstanding)
{
    // Done when the total balances and exactly the given count is outstanding.
    const auto done = [outstanding] {
        const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
        return snapshot.total.balances() && snapshot.total.outstanding == outstanding;
    };
    // QTRY_LOOP_IMPL runs the event loop and retries done() every 10 ms for up to Patience; it
    // returns no result, so done() is asked once more.
    QTRY_LOOP_IMPL(done(), Patience, 10);
    return done();
}

// Outstanding requests over all operations, from the process-wide statistics.
qint64 outstandingNow()
{
    return GatewayStatistics::instance().snapshot().total.outstanding;
}
} // namespace

void TestGatewayEmbedded::replyToSendFromThreadWithoutEventLoop()
{
    // A plain thread with no event loop sends; the reply goes to the callback object's (this) thread.
    ReplySink sink;
    // Recorded first so the test can wait for the total to come back to it.
    const qint64 before = outstandingNow();
    QString id;
    qint16 code = -1;
    // Captures by reference; join() below ends the thread before code and id are read.
    std::thread sender([&] {
        Fields f;
        f.request = QStringLiteral("VERSION !delay=20");
        code = send(*m_client, GatewayOperation::QDXSend, &sink, f);
        id = f.requestId.toString();
    });
    sender.join();
    QCOMPARE(code, qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QCOMPARE(sink.calls.first().args.last().toString(), id);
    // Delivered on the sink's thread, this one, not the sender's.
    QCOMPARE(sink.calls.first().thread, QThread::currentThread());
    // Every count balances again and the outstanding total is back where it started.
    QVERIFY(settles(before));
}

void TestGatewayEmbedded::callbackThreadEndsBeforeReply_data()
{
    // Whether the callback object is deleted along with its thread or outlives it.
    QTest::addColumn<bool>("deleteObject");
    QTest::newRow("object deleted with its thread") << true;
    QTest::newRow("object outlives its thread") << false;
}

// The callback object's thread ends before its replies are due: the 300 ms one must end
// undelivered, the quick one either way, and nothing may stay outstanding.
void TestGatewayEmbedded::callbackThreadEndsBeforeReply()
{
    QFETCH(bool, deleteObject);
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    // On the heap so it can be destroyed at a chosen point below, after both outcomes are counted.
    auto worker = std::make_unique<QThread>();
    worker->start();
    auto *probe = new ThreadProbe;
    probe->moveToThread(worker.get());
    Fields f;
    f.request = QStringLiteral("VERSION !delay=300");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    f.request = QStringLiteral("VERSION !delay=0"); // due at once, possibly still queued as the thread ends
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    if (deleteObject)
        probe->deleteLater(); // done as the thread finishes, even when its loop has already quit
    worker->quit();
    // Fails the test if the thread does not finish within Patience.
    QVERIFY(worker->wait(Patience));
    // Both end, the quick one delivered or not, the slow one undelivered at its due time.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding, Patience);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.sent - before.sent, 2);
    // Each of the two requests ends as a reply or as undelivered, never both and never neither.
    QCOMPARE((after.replies - before.replies) + (after.undelivered - before.undelivered), 2);
    QVERIFY(after.undelivered - before.undelivered >= 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
    // Destroys the finished QThread.
    worker.reset();
    if (!deleteObject)
        delete probe; // its thread is gone; nothing else touches it
}

// A callback object living in a plain thread that never runs an event loop: the reply, due at 10
// ms, cannot be delivered, and once the thread ends it counts as undelivered.
void TestGatewayEmbedded::callbackInThreadWithoutEventLoop()
{
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    // The reply waits for an event loop that never runs; when the thread ends it is undelivered.
    std::thread owner([this] {
        ThreadProbe probe; // lives in a thread that never runs an event loop
        Fields f;
        f.request = QStringLiteral("VERSION !delay=10");
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &probe, f), qint16(0));
        QTest::qSleep(200); // past the due time, with the object still there
    });
    // Once joined, the thread and its probe are gone.
    owner.join();
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding, Patience);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.undelivered - before.undelivered, 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
}

void TestGatewayEmbedded::nestedWaitsAreCapped()
{
    // Each level's timer sends waited inside the wait of the level before; level 17 must be refused.
    constexpr int Levels = 24;
    QList<qint16> statuses;
    int refusedAt = 0;
    int refusedNumber = 0;
    QString refusedText;
    // A std::function so the lambda can call itself; each call queues the given level on a
    // zero-delay timer and returns at once.
    std::function<void(int)> nest = [&](int level) {
        if (level > Levels)
            return;
        // level is captured by copy because the timer runs after nest has returned; everything
        // else by reference.
        QTimer::singleShot(0, this, [&, level] {
            // The next level's timer is queued before this level waits, so it fires inside this
            // wait's event loop, one level deeper.
            nest(level + 1);
            Fields f;
            f.request = QStringLiteral("PING !delay=30");
            try {
                // Returns after the reply, 30 ms later, or throws at once when the nesting is too
                // deep.
                send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f);
                statuses.append(f.replyStatus);
            } catch (const GatewayError &error) {
                // Only the first refusal is kept; deeper levels are refused too.
                if (!refusedAt) {
                    refusedAt = level;
                    refusedNumber = error.number();
                    refusedText = error.description();
                }
            }
        });
    };
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendWait);
    nest(1);
    // Ends when every level has answered or lies at or past the first refusal: with 16 as the cap,
    // 16 answers plus 24 - 17 + 1 = 8 refused levels make 24.
    QTRY_VERIFY_WITH_TIMEOUT(statuses.size() + (refusedAt ? Levels - refusedAt + 1 : 0) >= Levels, Patience);
    QCOMPARE(refusedAt, GatewayArgs::MaxNestedWaits + 1);
    QCOMPARE(refusedNumber, GatewayErrors::WaitsTooDeep);
    QVERIFY2(refusedText.contains(QStringLiteral("at most 16")), qPrintable(refusedText));
    // Exactly MaxNestedWaits statuses, all 0.
    QCOMPARE(statuses, QList<qint16>(GatewayArgs::MaxNestedWaits, 0)); // the shallow ones all answered
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendWait);
    QCOMPARE(after.replies - before.replies, GatewayArgs::MaxNestedWaits);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
}

void TestGatewayEmbedded::replyPreparedWhenDue()
{
    // The answer reflects the host when the reply is due, not when it was sent: nothing is prepared
    // (and held) while the request waits.
    ReplySink sink;
    QVariant name = QStringLiteral("due1");
    Fields f;
    f.qdxName = name;
    f.request = QStringLiteral("STATUS SESSION !delay=300");
    // Sent before the session exists, due 300 ms later.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
    QString user = QStringLiteral("ann"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z1"),
            node = QStringLiteral("N1");
    qint16 sub = 0;
    // Opened while the request waits; the reply must show it open.
    QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, name), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QVERIFY2(sink.calls.first().args.at(2).toString().startsWith(QStringLiteral("Session: open, user ann")),
             qPrintable(sink.calls.first().args.at(2).toString()));
    // Stopped so the name carries no session into later tests.
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
}

// Up to MaxOutstandingRequests unanswered requests per gateway name are accepted; the next is
// refused with TooManyOutstanding, for waited sends too, while other names go on working, and
// cancelling them all frees the name again.
void TestGatewayEmbedded::outstandingCappedByCount()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("cap1");
    f.context = QStringLiteral("Cap.1");
    f.request = QStringLiteral("INFO !noreply");
    for (int i = 0; i < GatewayStatus::MaxOutstandingRequests; ++i) {
        // QFAIL names the index at which the sends were refused early.
        if (send(*m_client, GatewayOperation::QDXSend, &sink, f) != 0)
            QFAIL(qPrintable(QStringLiteral("refused at %1").arg(i)));
    }
    // Taken after filling, so the failure delta below counts only the refused QDXSend.
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), GatewayStatus::TooManyOutstanding);
    // A refused send gets no request ID.
    QCOMPARE(f.requestId.toString(), QString());
    qint16 sub = GatewayStatus::TooManyOutstanding;
    const QString text = m_client->ErrorText(GatewayStatus::SendFailed, sub);
    // The text names the gateway and the limit.
    QVERIFY2(text.contains(QStringLiteral("cap1")) && text.contains(QStringLiteral("at most 10000 requests")), qPrintable(text));
    // A waited send to that gateway is refused the same way; another gateway is not affected.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), GatewayStatus::TooManyOutstanding);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(f.replySubStatus, GatewayStatus::TooManyOutstanding);
    Fields other = f;
    other.qdxName = QStringLiteral("cap2");
    other.request = QStringLiteral("VERSION");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, other), qint16(0));
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    // The waited refusal counts under QDXSendWait, so QDXSend has exactly one new failure.
    QCOMPARE(after.failures - before.failures, 1);
    QVERIFY(after.balances());

    QString context = f.context;
    QVariant all;
    // All of them are cancelled in one call, and the count returned is exactly the limit.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), GatewayStatus::MaxOutstandingRequests);
    f.request = QStringLiteral("VERSION");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
}

// A byte budget on outstanding requests per name: requests as long as allowed fill it after fit of
// them, the next big one is refused, but a short one still fits.
void TestGatewayEmbedded::outstandingCappedByBytes()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("capbytes");
    f.context = QStringLiteral("Cap.2");
    // "!noreply " is 9 characters, so big is exactly MaxRequestLength characters long.
    const QString big = QStringLiteral("!noreply ") + QString(GatewayStatus::MaxRequestLength - 9, u'x');
    // How many such requests must fit: the byte budget divided by twice the request length, less
    // one.
    const int fit = int(GatewayStatus::MaxOutstandingBytes / (2 * GatewayStatus::MaxRequestLength)) - 1;
    int accepted = 0;
    // Tries two more than fit, so accepting too many would show as accepted > fit; stops at the
    // first refusal.
    for (int i = 0; i < fit + 2; ++i) {
        f.request = big;
        if (send(*m_client, GatewayOperation::ZEBSend, &sink, f) != 0)
            break;
        ++accepted;
    }
    QCOMPARE(accepted, fit);
    f.request = big;
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), GatewayStatus::TooManyOutstanding);
    // Small requests still fit in what is left.
    f.request = QStringLiteral("VERSION !noreply");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    QString context = f.context;
    QVariant all;
    // The fit big requests and the short one.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), fit + 1);
}

// A reply to a request no longer waited for, whether cancelled or timed out on a waited send, is
// dropped when due and counted as late.
void TestGatewayEmbedded::lateRepliesAreDroppedAndCounted()
{
    ReplySink sink;
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    Fields f;
    f.context = QStringLiteral("Late.1");
    f.request = QStringLiteral("VERSION !delay=100");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
    QString context = f.context;
    // Cancelled long before its 100 ms due time.
    QCOMPARE(m_client->CancelRequest(context, f.requestId, f.qdxName), 1);
    // At its due time the reply is counted late instead of delivered.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).late - before.late, 1, Patience);
    QCOMPARE(sink.calls.size(), 0);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.cancels - before.cancels, 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));

    // A waited send that timed out: its reply still comes, late.
    const OperationCounts waitedBefore = countsOf(GatewayOperation::QDXSendWait);
    Fields w;
    // Due at 1200 ms, past the 1-second timeout.
    w.request = QStringLiteral("VERSION !delay=1200");
    w.timeout = QStringLiteral("1");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, w), qint16(0));
    QCOMPARE(w.replyStatus, GatewayStatus::TimedOut);
    // Right after the timeout the reply is not yet due, so nothing is late yet; it turns late some
    // 200 ms later.
    QCOMPARE(countsOf(GatewayOperation::QDXSendWait).late, waitedBefore.late);
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSendWait).late - waitedBefore.late, 1, Patience);
    QCOMPARE(countsOf(GatewayOperation::QDXSendWait).timeouts - waitedBefore.timeouts, 1);
}

// The statistics list outstanding requests, oldest first, and cancel them by ID.
void TestGatewayEmbedded::outstandingListedAndCancelled()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("listed1");
    f.context = QStringLiteral("List.1");
    QStringList ids;
    for (GatewayOperation operation : {GatewayOperation::QDXSend, GatewayOperation::SRVSend, GatewayOperation::ZEBSendStatus}) {
        f.request = QStringLiteral("!noreply");
        QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
        ids.append(f.requestId.toString());
    }
    QList<GatewayStatistics::OutstandingRequest> listed;
    // Requests left by other tests may be listed too, so only this test's IDs are kept.
    for (const auto &request : GatewayStatistics::instance().outstandingRequests()) {
        if (ids.contains(request.id))
            listed.append(request);
    }
    QCOMPARE(listed.size(), 3);
    QCOMPARE(listed.at(0).id, ids.at(0)); // oldest first
    QCOMPARE(listed.at(1).operation, GatewayOperation::SRVSend);
    QCOMPARE(listed.at(2).qdxName, QStringLiteral("listed1"));
    // Oldest first: the first listed is at least as old as the last.
    QVERIFY(listed.at(0).ageMs >= listed.at(2).ageMs);

    const OperationCounts before = countsOf(GatewayOperation::SRVSend);
    // Unknown and malformed IDs are ignored; only the SRV request is cancelled.
    QCOMPARE(GatewayStatistics::instance().cancelOutstanding({ids.at(1), QStringLiteral("RID99999999999"), QStringLiteral("junk")}), 1);
    QCOMPARE(countsOf(GatewayOperation::SRVSend).cancels - before.cancels, 1);
    QString context = f.context;
    QVariant all;
    // The QDX and ZEBSendStatus requests remain and are cancelled by context.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), 2);
}

// Reply parameters declared as QVariant receive valid variants holding each value, status 0
// included.
void TestGatewayEmbedded::variantParametersGetTheirValues()
{
    OddlyTyped callback;
    Fields f;
    f.request = QStringLiteral("TYPE 51");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, &callback, f), qint16(0));
    QTRY_VERIFY_WITH_TIMEOUT(!callback.variants.isEmpty(), Patience);
    QCOMPARE(callback.variants.at(0).toInt(), 0);
    // A valid variant holding 0, not an invalid QVariant.
    QVERIFY(callback.variants.at(0).isValid());
    QVERIFY2(callback.variants.at(2).toString().contains(QStringLiteral("D51A01")), qPrintable(callback.variants.at(2).toString()));
    QCOMPARE(callback.variants.at(4).toString(), QStringLiteral("Tag"));
    QCOMPARE(callback.variants.at(8).toString(), f.context);
    QCOMPARE(callback.variants.at(9).toString(), f.requestId.toString());
}

// When a reply value cannot be converted to its parameter's type, the method is not called and the
// reply counts as undelivered, with a reason naming the argument.
void TestGatewayEmbedded::unconvertibleValueIsUndelivered()
{
    OddlyTyped callback;
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendShare);
    Fields f;
    f.cacheIndex = s16(42);
    f.request = QStringLiteral("SET"); // the reply text is no number for the int parameter
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &callback, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSendShare).undelivered - before.undelivered, 1, Patience);
    QCOMPARE(callback.cacheIndex, -1); // not called with a made-up 0
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendShare);
    QCOMPARE(after.replies, before.replies);
    const QString why = GatewayStatistics::instance().snapshot().lastUndelivered;
    // The reason names the request ID, the argument (fourth counting from 1, which is index 3, the
    // int Reply) and the type.
    QVERIFY2(why.contains(f.requestId.toString()) && why.contains(QStringLiteral("argument 4"))
                 && why.contains(QStringLiteral("int")),
             qPrintable(why));

    // A reply whose text is a number goes through, the cache index text converted.
    f.request = QStringLiteral("!size=1 SET");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &callback, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(callback.cacheIndex, 42, Patience);
}

// Builds main around a QCoreApplication without widgets; the moc include is needed for the
// Q_OBJECT classes declared in this .cpp.
QTEST_GUILESS_MAIN(TestGatewayEmbedded)
#include "test_gateway_embedded.moc"
