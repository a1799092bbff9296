// The embedded gateway given bad input: empty, oversized and odd requests, bad names and
// time-outs, callback objects that are missing, fail or are gone before their reply.
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"
#include "tests/support/embedded_client_test.h"
#include "tests/support/gateway_calls.h"

#include <QTest>

#include <memory>
#include <stdexcept>

// Registers GatewayOperation with Qt's meta-type system so it can be a QTest data column and be
// read back with QFETCH.
Q_DECLARE_METATYPE(GatewayOperation)

using namespace GatewayCalls;
// The console's seven reply methods, every call recorded.
using ReplySink = RecordingCallback;

// Callback objects that fail to take their reply.
class Unfit final : public QObject
{
    Q_OBJECT
public:
    // Counts the times QDXReply was entered, so the test can show that the gateway tried to
    // deliver exactly once and did not retry after the throw.
    int calls = 0;
    // Has the five-argument shape of the QDX reply, so the gateway finds and calls it, and only
    // then meets the exception.
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, QString, QString, QString)
    {
        // Counted before the throw, so the attempt is recorded even though the method never
        // returns.
        ++calls;
        // The exception leaves the callback inside the gateway's delivery; the test expects this
        // to be counted as an undelivered reply, not to end the run.
        throw std::runtime_error("refused by the callback");
    }
    // Only an unrelated method named like a reply, with the wrong argument count.
    Q_INVOKABLE qint16 SRVReply(qint16) { return 0; }
};

// Each slot drives the shared m_client from EmbeddedClientTest with a Fields record through the
// send helper from GatewayCalls.
class TestGatewayEmbeddedInput final : public EmbeddedClientTest
{
    Q_OBJECT
private Q_SLOTS:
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
};

// Adds one row per operation, from 0 up to GatewayOperationCount minus one and named by
// operationName, so every operation meets the all-empty input.
void TestGatewayEmbeddedInput::emptyEverything_data()
{
    QTest::addColumn<GatewayOperation>("operation");
    for (int i = 0; i < GatewayOperationCount; ++i)
        QTest::newRow(qPrintable(operationName(GatewayOperation(i)))) << GatewayOperation(i);
}

void TestGatewayEmbeddedInput::emptyEverything()
{
    // Every string and variant field is emptied below, including the gateway name and the timeout.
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
    // A return of 0 only means the send was taken; the refusal itself comes back as the reply
    // status.
    QCOMPARE(send(*m_client, operation, &sink, f), qint16(0));
    // For waited operations the status is in the out-fields of f; for no-wait ones these values
    // are replaced by the first two arguments of the single reply.
    qint16 status = f.replyStatus;
    qint16 sub = f.replySubStatus;
    if (!isWaited(operation)) {
        // Waits up to Patience for the reply, which always arrives after the send has returned.
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        status = qint16(sink.calls.at(0).args.at(0).toInt());
        sub = qint16(sink.calls.at(0).args.at(1).toInt());
    }
    // Status of an empty STATUS or LISTDEV request is the full list; everything else is refused clearly.
    if (operation == GatewayOperation::ZEBSendStatus || operation == GatewayOperation::ZEBSendStatusWait
        || operation == GatewayOperation::ZEBSendListdev || operation == GatewayOperation::ZEBSendListdevWait) {
        // Only STATUS and LISTDEV, waited or not, answer an empty request with success.
        QCOMPARE(status, qint16(0));
    } else {
        QCOMPARE(status, GatewayStatus::HostRefused);
        // The refusal gets specific text, not the generic "Status N, substatus M" fallback that
        // errorTextOfClient shows for an unknown code.
        QVERIFY(!m_client->ErrorText(status, sub).startsWith(QStringLiteral("Status ")));
    }
}

void TestGatewayEmbeddedInput::oversizedAndNulRequests()
{
    ReplySink sink;
    Fields f;
    // 10 × 1024 × 1024 = 10,485,760 characters, which the send refuses before anything is queued.
    f.request = QString(10 * 1024 * 1024, u'x');
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivate, &sink, f), GatewayStatus::RequestTooLong);
    // A refused send assigns no request id.
    QCOMPARE(f.requestId.toString(), QString());
    qint16 code = GatewayStatus::RequestTooLong;
    // The refusal code is passed as the substatus under SendFailed, and the text names the cause.
    QVERIFY(m_client->ErrorText(GatewayStatus::SendFailed, code).contains(QStringLiteral("too long")));

    // Filled again so that the waited send starts from the same oversized text.
    f.request = QString(10 * 1024 * 1024, u'x');
    // The waited send reports in two ways: the code as its return value, and SendFailed with that
    // code in the reply fields.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), GatewayStatus::RequestTooLong);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(f.replySubStatus, GatewayStatus::RequestTooLong);

    // A NUL inside the text and a NUL at its end are both refused, so the check covers more than a
    // trailing character.
    f.request = QStringLiteral("INFO") + QChar(0) + QStringLiteral("x");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, f), GatewayStatus::RequestHasNul);
    f.request = QStringLiteral("INFO") + QChar(0);
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), GatewayStatus::RequestHasNul);
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);

    // NUL in other fields is carried or refused, never fatal; the library goes on working.
    f.request = QStringLiteral("CPU 0");
    // With a NUL in it, the CI name matches no host entry, so the host refuses it with UnknownCi
    // rather than the send failing.
    f.ci = QStringLiteral("H") + QChar(0);
    // The vondrel keeps its NUL through both sends; the second one still succeeds with it.
    f.vondrel = QStringLiteral("V") + QChar(0);
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::UnknownCi);
    f.ci = QStringLiteral("HOV");
    // Reset because the waited reply replaced f.request with its reply text.
    f.request = QStringLiteral("CPU 0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    // Handles pending events, so that any reply posted to sink would have arrived before the count
    // is checked; the sends that used sink were all refused.
    QTest::qWait(0);
    QCOMPARE(sink.calls.size(), 0);
}

void TestGatewayEmbeddedInput::nonAsciiIsCarried()
{
    ReplySink sink;
    Fields f;
    f.context = QStringLiteral("Käse.1");
    f.request = QStringLiteral("ECHO Grüße 日本 🚀");
    f.server = QStringLiteral("Sérveur");
    // ECHO answers with the rest of the request, so any change to the text during transport would
    // show in the reply.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // Reply argument 2 is the reply text; the emoji lies outside the Basic Multilingual Plane, so
    // it is held as a surrogate pair and must survive intact.
    QCOMPARE(sink.calls.at(0).args.at(2).toString(), QStringLiteral("Grüße 日本 🚀"));
    // For the seven-argument ZEBReply, argument 4 is the server and argument 5 is the context, the
    // second to last.
    QCOMPARE(sink.calls.at(0).args.at(4).toString(), QStringLiteral("Sérveur"));
    QCOMPARE(sink.calls.at(0).args.at(5).toString(), QStringLiteral("Käse.1"));
}

// Each row gives a gateway name, the expected status code and a piece of the error text for that
// code.
void TestGatewayEmbeddedInput::badNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    // A well-formed host:port is accepted as a name, and the failure is that nothing answers, not
    // that the name is bad.
    QTest::newRow("host:port") << "gw.example:7001" << int(GatewayStatus::NoGateway)
                               << "No gateway answers at gw.example:7001";
    QTest::newRow("blank") << "my gateway" << int(GatewayStatus::InvalidName) << "\"my gateway\" is not valid";
    QTest::newRow("bad port") << "gw:port" << int(GatewayStatus::InvalidName) << "host:port";
    // The error text shows the NUL as "?" inside the quoted name.
    QTest::newRow("NUL") << QStringLiteral("gw") + QChar(0) << int(GatewayStatus::InvalidName) << "\"gw?\"";
    // Splitting on commas gives "a:1", "" and "b:2/QDX", so the text names server 2 of 3 as empty.
    QTest::newRow("faulty server list") << "nats://a:1,,b:2/QDX" << int(GatewayStatus::InvalidName)
                                        << "\"nats://a:1,,b:2/QDX\" is not valid: server 2 of 3 is empty";
}

void TestGatewayEmbeddedInput::badNames()
{
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, says);
    ReplySink sink;
    // Taken before the send, so the checks below see only this failure.
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendShare);
    Fields f;
    f.qdxName = name;
    // The no-wait send reports the bad name at once as its return value.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShare, &sink, f), qint16(code));
    QCOMPARE(f.requestId.toString(), QString());
    qint16 sub = qint16(code);
    QString text = m_client->ErrorText(GatewayStatus::SendFailed, sub); // as callers ask after a failed no-wait send
    QVERIFY2(text.contains(says), qPrintable(text));
    const OperationCounts after = countsOf(GatewayOperation::ZEBSendShare);
    QCOMPARE(after.failures - before.failures, 1);
    // A refused send never becomes outstanding.
    QCOMPARE(after.outstanding, before.outstanding);

    // The same bad name with the waited variant gives the same code, and also SendFailed in the
    // reply fields.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShareWait, nullptr, f), qint16(code));
    QCOMPARE(f.replyStatus, GatewayStatus::SendFailed);
    QCOMPARE(int(f.replySubStatus), code);

    QString user = QStringLiteral("ann"), password = QStringLiteral("pw"), zebId, node;
    sub = 0;
    QVariant qdxName = name;
    // Session calls report the bad name as SendFailed, with the code in the substatus
    // out-parameter.
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, qdxName), GatewayStatus::SendFailed);
    QCOMPARE(int(sub), code);
    QCOMPARE(m_client->StopSession(sub, qdxName), GatewayStatus::SendFailed);
    QVariant tag, userOut, zeb, depth, replay;
    // QueryStatus answers 0 for an unusable name instead of failing.
    QCOMPARE(m_client->QueryStatus(qdxName, tag, userOut, zeb, depth, replay), qint16(0));
    QString context = f.context;
    QVariant empty;
    // There is nothing to cancel, so the count is 0.
    QCOMPARE(m_client->CancelRequest(context, empty, qdxName), 0);

    // The library goes on working.
    f.qdxName = QString();
    f.request = QStringLiteral("SET");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendShareWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    // Handles pending events so that any stray reply to sink would show in the count.
    QTest::qWait(0);
    QCOMPARE(sink.calls.size(), 0);
}

// One non-numeric value, one negative value and one large value, each given as text.
void TestGatewayEmbeddedInput::badTimeouts_data()
{
    QTest::addColumn<QVariant>("timeout");
    QTest::newRow("abc") << QVariant(QStringLiteral("abc"));
    QTest::newRow("-1") << QVariant(QStringLiteral("-1"));
    QTest::newRow("99999") << QVariant(QStringLiteral("99999"));
}

void TestGatewayEmbeddedInput::badTimeouts()
{
    QFETCH(QVariant, timeout);
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendListdevWait);
    Fields f;
    f.request = QStringLiteral("DISK");
    f.timeout = timeout;
    // A bad timeout is not returned as a status: the waited send throws GatewayError.
    try {
        send(*m_client, GatewayOperation::ZEBSendListdevWait, nullptr, f);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidTimeout);
        // The report starts with the error number and its text.
        QVERIFY(error.report().startsWith(QStringLiteral("1001 Invalid timeout")));
    }
    // No reply text replaced the request, because nothing was sent.
    QCOMPARE(f.request, QStringLiteral("DISK"));
    // The thrown error still counts as exactly one failure for the operation.
    QCOMPARE(countsOf(GatewayOperation::ZEBSendListdevWait).failures - before.failures, 1);
    // The same Fields with a valid timeout succeeds, so the earlier error left no state behind.
    f.timeout = QStringLiteral("5");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdevWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
}

void TestGatewayEmbeddedInput::missingCallbackObject()
{
    Fields f;
    try {
        // A no-wait send has nowhere to deliver its reply without a callback object, so it throws
        // instead of returning a status.
        send(*m_client, GatewayOperation::ZEBSendPrivate, nullptr, f);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidCallback);
        // The description names the operation that lacked the callback.
        QVERIFY(error.description().contains(QStringLiteral("ZEBSendPrivate")));
    }
}

void TestGatewayEmbeddedInput::callbackObjectsThatFail()
{
    const OperationCounts qdxBefore = countsOf(GatewayOperation::QDXSend);
    const OperationCounts srvBefore = countsOf(GatewayOperation::SRVSend);
    Unfit unfit;
    Fields f;
    f.request = QStringLiteral("VERSION !delay=0");
    // Returns 0 because delivery happens later, outside the send.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &unfit, f), qint16(0)); // the method throws
    f.request = QStringLiteral("VARS !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &unfit, f), qint16(0)); // no SRVReply of 7 arguments
    // The SRV reply has no matching seven-argument method, and the QDX reply's method throws; each
    // ends as one undelivered reply.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::SRVSend).undelivered - srvBefore.undelivered, 1, Patience);
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::QDXSend).undelivered - qdxBefore.undelivered, 1, Patience);
    // Only one call was made, so delivery was attempted once and not repeated.
    QCOMPARE(unfit.calls, 1);
    const OperationCounts qdxAfter = countsOf(GatewayOperation::QDXSend);
    QCOMPARE(qdxAfter.failures - qdxBefore.failures, 1);
    QCOMPARE(qdxAfter.replies, qdxBefore.replies);
    // The failed delivery still ends the request: one failure, no reply counted, nothing left
    // outstanding.
    QCOMPARE(qdxAfter.outstanding, qdxBefore.outstanding);
    // The process-wide statistics keep a record of the last undelivered reply.
    QVERIFY(!GatewayStatistics::instance().snapshot().lastUndelivered.isEmpty());

    // Both go on working with a proper callback object.
    ReplySink sink;
    // Uses the same VARS request, now with a callback object that has the right method.
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
}

void TestGatewayEmbeddedInput::callbackObjectGoneBeforeReply()
{
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendListdev);
    // Created on the heap so it can be deleted while its two replies are still pending.
    auto *sink = new ReplySink;
    Fields f;
    f.request = QStringLiteral("DISK !delay=0");
    // With delay 0 the reply is due at once, but it is handed over through the event loop, so it
    // is still pending when the sink is deleted.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, sink, f), qint16(0));
    f.request = QStringLiteral("DISK !delay=20");
    // With delay 20 this reply is still in the library's timer when the sink goes.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendListdev, sink, f), qint16(0));
    delete sink;
    // Both replies find their callback object gone, and each is counted as undelivered rather than
    // being called.
    QTRY_COMPARE_WITH_TIMEOUT(countsOf(GatewayOperation::ZEBSendListdev).undelivered - before.undelivered, 2, Patience);
    // Neither request stays outstanding after its undelivered reply.
    QCOMPARE(countsOf(GatewayOperation::ZEBSendListdev).outstanding, before.outstanding);
}

void TestGatewayEmbeddedInput::errorTextOfClient()
{
    // Codes alone give the general text; the client adds what it knows of its own last failure.
    qint16 sub = GatewayStatus::NoGateway;
    // With only the two codes, the client's text equals the general text that GatewayStatus gives
    // for that pair.
    QCOMPARE(m_client->ErrorText(GatewayStatus::SendFailed, sub),
             GatewayStatus::errorText(GatewayStatus::SendFailed, GatewayStatus::NoGateway));
    QVERIFY(m_client->ErrorText(GatewayStatus::SendFailed, sub).contains(QStringLiteral("that address")));

    Fields f;
    f.ci = QStringLiteral("NOPE");
    // An unknown CI name makes the host refuse the request, and the client remembers the failure.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    sub = f.replySubStatus;
    // The client's text adds the CI name from its own last failure.
    QVERIFY(m_client->ErrorText(f.replyStatus, sub).contains(QStringLiteral("CI name \"NOPE\"")));
    QCOMPARE(sub, GatewayStatus::UnknownCi); // read, not changed

    sub = 3;
    // A code it does not know falls back to the generic "Status N, substatus M" text.
    QVERIFY(m_client->ErrorText(12345, sub).startsWith(QStringLiteral("Status 12345, substatus 3")));
    sub = 0;
    // Success also has text, not an empty string.
    QVERIFY(!m_client->ErrorText(0, sub).isEmpty());
}

// Creates a QCoreApplication without a GUI; the QTRY checks and queued replies need its event
// loop.
QTEST_GUILESS_MAIN(TestGatewayEmbeddedInput)
#include "test_gateway_embedded_input.moc"
