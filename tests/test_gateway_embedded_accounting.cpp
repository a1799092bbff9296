// The embedded gateway's accounting: every accepted request ends as exactly one of replied, timed
// out, cancelled or undelivered, whichever thread sends or takes the reply; the caps on nested waits
// and on outstanding requests; late replies; reply parameters of other types than text.
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"
#include "tests/support/embedded_client_test.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/thread_probe.h"

#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <thread>

using namespace GatewayCalls;
// The console's seven reply methods, every call recorded.
using ReplySink = RecordingCallback;

// Reply methods with parameters other than texts: variants, and a number for a text.
class OddlyTyped final : public QObject
{
    Q_OBJECT
public:
    // Filled by ZEBReplyListdev in parameter order, so index 0 is ReplyStatus, 2 is Reply, 4 is
    // Tag, 8 is ClientContext and 9 is RequestID; it stays empty until the reply arrives, which
    // variantParametersGetTheirValues polls for.
    QVariantList variants;
    // -1 means the method was never called: unconvertibleValueIsUndelivered checks that it is
    // still -1 after the refused reply and becomes 42 after the accepted one.
    int cacheIndex = -1;
    int pings = 0;
    // ZEBSendListdev's reply as variants: each one must hold its value.
    Q_INVOKABLE qint16 ZEBReplyListdev(QVariant ReplyStatus, QVariant ReplySubStatus, QVariant Reply,
                                       QVariant CacheIndex, QVariant Tag, QVariant Term, QVariant Vondrel,
                                       QVariant Server, QVariant ClientContext, QVariant RequestID)
    {
        // All ten arguments are copied in one assignment, so a test that polls until the list is
        // non-empty sees every value together.
        variants = {ReplyStatus, ReplySubStatus, Reply,  CacheIndex,    Tag,
                    Term,        Vondrel,        Server, ClientContext, RequestID};
        return 0;
    }
    // The cache index as a number (a text of digits: converted), the reply too (not a number: refused).
    Q_INVOKABLE qint16 ZEBReplyShare(qint16, qint16, QString, int Reply, QString, int CacheIndex, QString, QString,
                                     QString, QString, QString, QString)
    {
        // Only reached once every argument has converted; a reply text that is not a number never
        // gets here, so the field keeps its -1.
        cacheIndex = CacheIndex;
        pings += Reply;
        return 0;
    }
};

namespace {
// Waits until every operation balances again with nothing outstanding beyond `outstanding`.
bool settles(qint64 outstanding)
{
    // Captured by value so the same check can be run repeatedly inside the polling loop and once
    // more for the result.
    const auto done = [outstanding] {
        // A fresh snapshot on each check, because the counts change as queued replies are
        // processed between tries.
        const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
        // The outstanding total must come back to exactly the value taken before the test, for
        // example 3 before and 3 again after, so requests left by earlier tests do not count
        // against it.
        return snapshot.total.balances() && snapshot.total.outstanding == outstanding;
    };
    // Retries every 10 ms for at most Patience ms, processing events between tries so that pending
    // replies can finish.
    QTRY_LOOP_IMPL(done(), Patience, 10);
    // Checked once more after the loop, so the result is right whether the loop ended early or ran
    // out of time.
    return done();
}

qint64 outstandingNow()
{
    // Counted across all operations; tests take it as a baseline before adding their own requests.
    return GatewayStatistics::instance().snapshot().total.outstanding;
}
} // namespace

// The tests share m_client from the EmbeddedClientTest base and the process-wide GatewayStatistics
// singleton, so they compare differences against counts taken beforehand rather than absolute
// values.
class TestGatewayEmbeddedAccounting final : public EmbeddedClientTest
{
    Q_OBJECT
private Q_SLOTS:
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
};

void TestGatewayEmbeddedAccounting::statisticsBalance()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("PING");
    // A waited send with no callback object returns only after its reply, so it adds one finished
    // request and one latency sample.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
    f.request = QStringLiteral("INFO !noreply");
    // "!noreply" keeps this request outstanding and the sink is never called, which is why at
    // least one outstanding request is expected below.
    send(*m_client, GatewayOperation::QDXSend, &sink, f);
    f.qdxName = QStringLiteral("x:1");
    // The same request sent again to the gateway named "x:1" adds one more outstanding request.
    send(*m_client, GatewayOperation::QDXSend, &sink, f);
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    // Each operation must balance on its own, not just the total.
    for (const OperationCounts &counts : snapshot.operations)
        QVERIFY2(counts.balances(), qPrintable(balanceText(counts)));
    QVERIFY2(snapshot.total.balances(), qPrintable(balanceText(snapshot.total)));
    QVERIFY(snapshot.total.outstanding >= 1);
    // The waited PING above guarantees at least one sample, so the order min, median, p95, max can
    // be checked.
    QVERIFY(snapshot.latency.count > 0);
    QVERIFY(snapshot.latency.minNs <= snapshot.latency.medianNs);
    QVERIFY(snapshot.latency.medianNs <= snapshot.latency.p95Ns);
    QVERIFY(snapshot.latency.p95Ns <= snapshot.latency.maxNs);
    QString context = QStringLiteral("Test.1");
    QVariant empty, name;
    // Cancels by context with an empty id and name, which must remove at least one of the requests
    // left outstanding above.
    QVERIFY(m_client->CancelRequest(context, empty, name) >= 1);
}

void TestGatewayEmbeddedAccounting::statisticsWindowNeedsWidgets()
{
    // The test runs under QTEST_GUILESS_MAIN with no widgets application, so opening the
    // statistics window must raise NoApplication.
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    try {
        stats->Statistics();
        // Only reached if Statistics() returned without throwing.
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::NoApplication);
    }
}

void TestGatewayEmbeddedAccounting::replyToSendFromThreadWithoutEventLoop()
{
    // A plain thread with no event loop sends; the reply goes to the callback object's (this) thread.
    ReplySink sink;
    // Baseline; settles(before) waits until the total returns to it.
    const qint64 before = outstandingNow();
    QString id;
    qint16 code = -1;
    // A std::thread has no Qt event loop, so the reply can only run in the sink's thread, which is
    // the test's main thread.
    std::thread sender([&] {
        Fields f;
        f.request = QStringLiteral("VERSION !delay=20");
        code = send(*m_client, GatewayOperation::QDXSend, &sink, f);
        // Read inside the thread because send fills f.requestId; join makes id and code visible to
        // the main thread.
        id = f.requestId.toString();
    });
    sender.join();
    QCOMPARE(code, qint16(0));
    // QTRY processes events on the main thread, where the queued reply call runs.
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // The last reply argument is the request id, and it must match the id the send returned.
    QCOMPARE(sink.calls.first().args.last().toString(), id);
    QCOMPARE(sink.calls.first().thread, QThread::currentThread());
    QVERIFY(settles(before));
}

void TestGatewayEmbeddedAccounting::callbackThreadEndsBeforeReply_data()
{
    // One row deletes the callback object together with its thread; the other keeps it alive
    // afterwards and deletes it by hand.
    QTest::addColumn<bool>("deleteObject");
    QTest::newRow("object deleted with its thread") << true;
    QTest::newRow("object outlives its thread") << false;
}

void TestGatewayEmbeddedAccounting::callbackThreadEndsBeforeReply()
{
    QFETCH(bool, deleteObject);
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    auto worker = std::make_unique<QThread>();
    worker->start();
    auto *probe = new ThreadProbe;
    // Moved before sending, so replies are aimed at the worker's thread.
    probe->moveToThread(worker.get());
    Fields f;
    // With a 300 ms delay the reply is due after the worker has quit, so it cannot be delivered.
    f.request = QStringLiteral("VERSION !delay=300");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    f.request = QStringLiteral("VERSION !delay=0"); // due at once, possibly still queued as the thread ends
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, probe, f), qint16(0));
    if (deleteObject)
        probe->deleteLater(); // done as the thread finishes, even when its loop has already quit
    worker->quit();
    // wait must return true, because the QThread may only be destroyed after it has finished.
    QVERIFY(worker->wait(Patience));
    // Both end, the quick one delivered or not, the slow one undelivered at its due time.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding, Patience);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    // Exactly the two sends of this test.
    QCOMPARE(after.sent - before.sent, 2);
    // Each request ends once: if the quick reply is delivered this is 1 + 1, and if not it is 0 +
    // 2.
    QCOMPARE((after.replies - before.replies) + (after.undelivered - before.undelivered), 2);
    // The slow request is always among the undelivered.
    QVERIFY(after.undelivered - before.undelivered >= 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
    worker.reset();
    if (!deleteObject)
        delete probe; // its thread is gone; nothing else touches it
}

void TestGatewayEmbeddedAccounting::callbackInThreadWithoutEventLoop()
{
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    // The reply waits for an event loop that never runs; when the thread ends it is undelivered.
    std::thread owner([this] {
        // On this thread's stack, so it is destroyed when the lambda returns, after the sleep.
        ThreadProbe probe; // lives in a thread that never runs an event loop
        Fields f;
        f.request = QStringLiteral("VERSION !delay=10");
        QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &probe, f), qint16(0));
        // Sleeping 200 ms against a 10 ms delay keeps the thread and the probe alive past the due
        // time, so the reply waits for a loop that never processes it.
        QTest::qSleep(200); // past the due time, with the object still there
    });
    owner.join();
    // Outstanding returns to the baseline only once that pending reply is counted as undelivered.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).outstanding, before.outstanding, Patience);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.undelivered - before.undelivered, 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
}

void TestGatewayEmbeddedAccounting::nestedWaitsAreCapped()
{
    // Each level's timer sends waited inside the wait of the level before; level 17 must be refused.
    constexpr int Levels = 24;
    // Statuses of the waited sends that returned, deepest first, since inner waits finish before
    // outer ones.
    QList<qint16> statuses;
    int refusedAt = 0;
    int refusedNumber = 0;
    QString refusedText;
    // Held in a std::function so the lambda can call itself.
    std::function<void(int)> nest = [&](int level) {
        if (level > Levels)
            return;
        // A zero-delay timer with this as its context runs only when events are processed, which
        // here happens inside the previous level's waited send.
        QTimer::singleShot(0, this, [&, level] {
            // Schedules the next level before this level waits, so that level starts inside this
            // wait and the waits nest.
            nest(level + 1);
            Fields f;
            f.request = QStringLiteral("PING !delay=30");
            try {
                send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f);
                statuses.append(f.replyStatus);
            } catch (const GatewayError &error) {
                // Only the first refusal is recorded, because every deeper level is refused too.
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
    // Finishes when every level has answered or been refused: a refusal at 17 gives 16 statuses
    // plus 24 - 17 + 1 = 8 refused levels, which makes 24.
    QTRY_VERIFY_WITH_TIMEOUT(statuses.size() + (refusedAt ? Levels - refusedAt + 1 : 0) >= Levels, Patience);
    // One past the cap: with a cap of 16, level 17 is the first refused.
    QCOMPARE(refusedAt, GatewayArgs::MaxNestedWaits + 1);
    QCOMPARE(refusedNumber, GatewayErrors::WaitsTooDeep);
    QVERIFY2(refusedText.contains(QStringLiteral("at most 16")), qPrintable(refusedText));
    // Exactly MaxNestedWaits zero statuses: only the levels within the cap were answered.
    QCOMPARE(statuses, QList<qint16>(GatewayArgs::MaxNestedWaits, 0)); // the shallow ones all answered
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendWait);
    // Only the answered levels count as replies; refused sends never became requests.
    QCOMPARE(after.replies - before.replies, GatewayArgs::MaxNestedWaits);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));
}

void TestGatewayEmbeddedAccounting::replyPreparedWhenDue()
{
    // The answer reflects the host when the reply is due, not when it was sent: nothing is prepared
    // (and held) while the request waits.
    ReplySink sink;
    // The same name is used as the send's gateway and as the session's name.
    QVariant name = QStringLiteral("due1");
    Fields f;
    f.qdxName = name;
    // The 300 ms delay leaves time to start the session before the reply is due.
    f.request = QStringLiteral("STATUS SESSION !delay=300");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
    QString user = QStringLiteral("ann"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z1"),
            node = QStringLiteral("N1");
    qint16 sub = 0;
    QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, name), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // Argument 2 is the reply text, which must show the session opened after the send, proving the
    // text was built when the reply was due.
    QVERIFY2(sink.calls.first().args.at(2).toString().startsWith(QStringLiteral("Session: open, user ann")),
             qPrintable(sink.calls.first().args.at(2).toString()));
    // Closes the session so later tests do not see it.
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
}

void TestGatewayEmbeddedAccounting::outstandingCappedByCount()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("cap1");
    f.context = QStringLiteral("Cap.1");
    f.request = QStringLiteral("INFO !noreply");
    // Fills "cap1" exactly to the cap with requests that are never answered.
    for (int i = 0; i < GatewayStatus::MaxOutstandingRequests; ++i) {
        if (send(*m_client, GatewayOperation::QDXSend, &sink, f) != 0)
            QFAIL(qPrintable(QStringLiteral("refused at %1").arg(i)));
    }
    // Baseline taken at the cap, so the refusals below are counted on their own.
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), GatewayStatus::TooManyOutstanding);
    // A refused send gets no request id.
    QCOMPARE(f.requestId.toString(), QString());
    qint16 sub = GatewayStatus::TooManyOutstanding;
    // The error text for SendFailed with sub-status TooManyOutstanding names the gateway and
    // states the cap of 10000 requests.
    const QString text = m_client->ErrorText(GatewayStatus::SendFailed, sub);
    QVERIFY2(text.contains(QStringLiteral("cap1")) && text.contains(QStringLiteral("at most 10000 requests")),
             qPrintable(text));
    // A waited send to that gateway is refused the same way; another gateway is not affected.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), GatewayStatus::TooManyOutstanding);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(f.replySubStatus, GatewayStatus::TooManyOutstanding);
    // The copy keeps the context but targets another gateway, whose count is separate.
    Fields other = f;
    other.qdxName = QStringLiteral("cap2");
    other.request = QStringLiteral("VERSION");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, other), qint16(0));
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    // Only the refused plain QDXSend is counted here; the waited refusal is counted under
    // QDXSendWait.
    QCOMPARE(after.failures - before.failures, 1);
    QVERIFY(after.balances());

    QString context = f.context;
    QVariant all;
    // An empty id cancels everything for that context and gateway, which is exactly the cap,
    // because the refused sends were never added.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), GatewayStatus::MaxOutstandingRequests);
    f.request = QStringLiteral("VERSION");
    // Once cancelled, "cap1" accepts requests again.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
}

void TestGatewayEmbeddedAccounting::outstandingCappedByBytes()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("capbytes");
    f.context = QStringLiteral("Cap.2");
    // "!noreply " is 9 characters, so each request is exactly MaxRequestLength long.
    const QString big = QStringLiteral("!noreply ") + QString(GatewayStatus::MaxRequestLength - 9, u'x');
    // Each request is taken as 2 × MaxRequestLength bytes; for example, if MaxOutstandingBytes
    // were 100 times MaxRequestLength, this would give 50 - 1 = 49.
    const int fit = int(GatewayStatus::MaxOutstandingBytes / (2 * GatewayStatus::MaxRequestLength)) - 1;
    int accepted = 0;
    // Two extra tries, so that accepting too many would show; the loop stops at the first refusal.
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
    // A short request still fits in the bytes that remain after the big ones.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    QString context = f.context;
    QVariant all;
    // The fit big requests plus the small one.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), fit + 1);
}

void TestGatewayEmbeddedAccounting::lateRepliesAreDroppedAndCounted()
{
    ReplySink sink;
    const OperationCounts before = countsOf(GatewayOperation::QDXSend);
    Fields f;
    f.context = QStringLiteral("Late.1");
    f.request = QStringLiteral("VERSION !delay=100");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), qint16(0));
    QString context = f.context;
    // Cancelled before its 100 ms delay has passed.
    QCOMPARE(m_client->CancelRequest(context, f.requestId, f.qdxName), 1);
    // The reply still arrives and is counted as late, without calling the sink.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).late - before.late, 1, Patience);
    QCOMPARE(sink.calls.size(), 0);
    const OperationCounts after = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(after.cancels - before.cancels, 1);
    QVERIFY2(after.balances(), qPrintable(balanceText(after)));

    // A waited send that timed out: its reply still comes, late.
    const OperationCounts waitedBefore = countsOf(GatewayOperation::QDXSendWait);
    Fields w;
    w.request = QStringLiteral("VERSION !delay=1200");
    // The timeout "1" runs out before the 1200 ms delay, so the wait ends first.
    w.timeout = QStringLiteral("1");
    // The call itself returns 0; the timeout shows only in replyStatus.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, w), qint16(0));
    QCOMPARE(w.replyStatus, GatewayStatus::TimedOut);
    // Right after the timeout nothing is late yet; the reply comes later.
    QCOMPARE(countsOf(GatewayOperation::QDXSendWait).late, waitedBefore.late);
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSendWait).late - waitedBefore.late, 1, Patience);
    // The request is counted once as a timeout, and its reply is counted as late.
    QCOMPARE(countsOf(GatewayOperation::QDXSendWait).timeouts - waitedBefore.timeouts, 1);
}

void TestGatewayEmbeddedAccounting::outstandingListedAndCancelled()
{
    ReplySink sink;
    Fields f;
    f.qdxName = QStringLiteral("listed1");
    f.context = QStringLiteral("List.1");
    QStringList ids;
    // Three different operations under one gateway and context, all kept outstanding by
    // "!noreply".
    for (GatewayOperation operation :
         {GatewayOperation::QDXSend, GatewayOperation::SRVSend, GatewayOperation::ZEBSendStatus}) {
        f.request = QStringLiteral("!noreply");
        QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
        ids.append(f.requestId.toString());
    }
    QList<GatewayStatistics::OutstandingRequest> listed;
    // Filtered by id, because the list also holds requests from other tests.
    for (const auto &request : GatewayStatistics::instance().outstandingRequests()) {
        if (ids.contains(request.id))
            listed.append(request);
    }
    QCOMPARE(listed.size(), 3);
    QCOMPARE(listed.at(0).id, ids.at(0)); // oldest first
    QCOMPARE(listed.at(1).operation, GatewayOperation::SRVSend);
    QCOMPARE(listed.at(2).qdxName, QStringLiteral("listed1"));
    // Listed oldest first, so the first has waited at least as long as the third.
    QVERIFY(listed.at(0).ageMs >= listed.at(2).ageMs);

    const OperationCounts before = countsOf(GatewayOperation::SRVSend);
    // Only ids.at(1) is outstanding; the unknown id and "junk" are skipped, so the count is 1.
    QCOMPARE(GatewayStatistics::instance().cancelOutstanding(
                 {ids.at(1), QStringLiteral("RID99999999999"), QStringLiteral("junk")}),
             1);
    QCOMPARE(countsOf(GatewayOperation::SRVSend).cancels - before.cancels, 1);
    QString context = f.context;
    QVariant all;
    // The two requests left after the SRVSend cancel.
    QCOMPARE(m_client->CancelRequest(context, all, f.qdxName), 2);
}

void TestGatewayEmbeddedAccounting::variantParametersGetTheirValues()
{
    OddlyTyped callback;
    Fields f;
    f.request = QStringLiteral("TYPE 51");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, &callback, f), qint16(0));
    QTRY_VERIFY_WITH_TIMEOUT(!callback.variants.isEmpty(), Patience);
    QCOMPARE(callback.variants.at(0).toInt(), 0);
    // isValid rules out a default QVariant whose toInt also gives 0.
    QVERIFY(callback.variants.at(0).isValid());
    QVERIFY2(callback.variants.at(2).toString().contains(QStringLiteral("D51A01")),
             qPrintable(callback.variants.at(2).toString()));
    QCOMPARE(callback.variants.at(4).toString(), QStringLiteral("Tag"));
    QCOMPARE(callback.variants.at(8).toString(), f.context);
    // The ninth and tenth arguments carry the sender's context and the request id.
    QCOMPARE(callback.variants.at(9).toString(), f.requestId.toString());
}

void TestGatewayEmbeddedAccounting::unconvertibleValueIsUndelivered()
{
    OddlyTyped callback;
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendShare);
    Fields f;
    f.cacheIndex = s16(42);
    f.request = QStringLiteral("SET"); // the reply text is no number for the int parameter
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &callback, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSendShare).undelivered - before.undelivered, 1, Patience);
    // Still -1, so the method was not called with a made-up value.
    QCOMPARE(callback.cacheIndex, -1); // not called with a made-up 0
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendShare);
    QCOMPARE(after.replies, before.replies);
    // The reason names the request id, the argument position and the target type.
    const QString why = GatewayStatistics::instance().snapshot().lastUndelivered;
    QVERIFY2(why.contains(f.requestId.toString()) && why.contains(QStringLiteral("argument 4"))
                 && why.contains(QStringLiteral("int")),
             qPrintable(why));

    // A reply whose text is a number goes through, the cache index text converted.
    f.request = QStringLiteral("!size=1 SET");
    // This time the reply converts to int, so the method runs and receives the cache index
    // converted to 42.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &callback, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(callback.cacheIndex, 42, Patience);
}

// Runs with QCoreApplication and no widgets application, which statisticsWindowNeedsWidgets relies
// on.
QTEST_GUILESS_MAIN(TestGatewayEmbeddedAccounting)
#include "test_gateway_embedded_accounting.moc"
