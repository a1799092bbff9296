// Backend servers behind the network gateway: qdxd maps a backend's status and faults, answers when
// there is no backend, drops a second or a late answer, and tells the backend of a cancel.
#include "gateway/core/gateway_status.h"
#include "tests/support/backend_test.h"
#include "tests/support/raw_backend.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

using namespace GatewayCalls;

// Each slot drives the gateway through the fixture's client and, where a backend is needed, a
// RawBackend subscribed to the subject qdx.<gateway>.srv.<class> in lower case; the backend
// counters of m_service (gateway QDX) and m_strict (gateway STRICT) must stay balanced after every
// case.
class TestBackendFaults final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    // A nonzero status of the backend's own: its words are the error text.
    void backendStatusCarriesItsWords()
    {
        RawBackend backend;
        // Gateway QDX and class HR in the ask below give the subject qdx.qdx.srv.hr.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.hr", [](natsConnection *nc, natsMsg *m) {
            // The status and substatus travel in headers; the body becomes the error text, and
            // Qdx-Server names the answering server.
            RawBackend::answer(nc, natsMsg_GetReply(m), "Employee 42 not found",
                               {{"Qdx-Status", "12"}, {"Qdx-Substatus", "3"}, {"Qdx-Server", "HR-2"}});
        }));
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("HR"), QStringLiteral("FIND 42"), 5000);
        // Checked first because the comparisons below dereference reply, which is empty when no
        // answer comes.
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(12));
        QCOMPARE(reply->subStatus, qint64(3));
        QCOMPARE(reply->errorText, QStringLiteral("Employee 42 not found"));
        QCOMPARE(reply->server, QStringLiteral("HR-2"));
        // The gateway adds a Qdx-Deadline header to the request the backend sees.
        QCOMPARE(backend.seen().first().headers.value("Qdx-Deadline").isEmpty(), false);

        // Through the waited send the call itself still returns 0; the backend's pair 12/3 lands
        // in replyStatus and replySubStatus, and its words are looked up by that pair.
        Fields f = srv(QStringLiteral("HR"), QStringLiteral("FIND 42"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(12));
        QCOMPARE(f.replySubStatus, qint16(3));
        QCOMPARE(errorText(12, 3), QStringLiteral("Employee 42 not found"));
    }

    // No backend: NATS says so at once; the simulation answers, or with it off a status naming the class.
    void noBackendSimulatedOrRefusedAtOnce()
    {
        // Both sends below must finish within 5000 ms together, showing that "no responders" ends
        // the request at once instead of waiting out a deadline.
        QElapsedTimer timer;
        timer.start();
        Fields f = srv(QStringLiteral("NOBODY"), QStringLiteral("VARS"));
        // On gateway QDX a class without a subscriber is answered by the simulation with status 0.
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QVERIFY(f.request.contains(u"SERVERCLASS=KASTRUM"));

        // The third argument selects the STRICT gateway, where the simulation is off for server
        // classes, so the same request fails and its text quotes the class.
        Fields r = srv(QStringLiteral("NOBODY"), QStringLiteral("VARS"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, r), qint16(0));
        QCOMPARE(r.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(r.replySubStatus, GatewayStatus::NoBackend);
        QVERIFY2(errorText(r.replyStatus, r.replySubStatus).contains(u"\"NOBODY\""),
                 qPrintable(errorText(r.replyStatus, r.replySubStatus)));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        const auto counts = m_strict->backendCounts();
        // At least one, not exactly one, since the counters are shared by every case in the run.
        QVERIFY(counts.noResponders >= 1);
        QVERIFY2(balanced(counts), qPrintable(countsText(counts)));
    }

    // "No responders" fails only the request that had none, while another waits on its backend.
    void noBackendFailsOnlyItsOwnRequest()
    {
        RawBackend backend;
        // Holds each request 300 ms before answering, so the BUSY request is still open while the
        // NOBODY request fails.
        QVERIFY(backend.start(m_server.url(), "qdx.strict.srv.busy", [](natsConnection *nc, natsMsg *m) {
            const QByteArray reply = natsMsg_GetReply(m);
            QThread::msleep(300);
            RawBackend::answer(nc, reply, "worked");
        }));
        RecordingCallback sink;
        Fields busy = srv(QStringLiteral("BUSY"), QStringLiteral("WORK"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, busy), qint16(0));
        // Waits until the backend holds BUSY, so it is truly in flight when NOBODY is sent.
        QTRY_COMPARE_WITH_TIMEOUT(backend.count(), 1, Patience);

        Fields nobody = srv(QStringLiteral("NOBODY"), QStringLiteral("VARS"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, nobody), qint16(0));
        QCOMPARE(nobody.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(nobody.replySubStatus, GatewayStatus::NoBackend);
        // Right after NOBODY has failed, BUSY's callback has not fired: the no-responders status
        // was not applied to it.
        QVERIFY(sink.calls.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        // Argument 0 of a callback is the status and argument 2 the reply text.
        QCOMPARE(sink.calls.first().args.at(0).value<qint16>(), qint16(0));
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("worked"));
        QVERIFY2(balanced(m_strict->backendCounts()), qPrintable(countsText(m_strict->backendCounts())));
    }

    // Each row gives the body and at most one header the backend answers with, the substatus the
    // gateway must map that to, and a piece of the error text; 70000 lies outside qint16, hence
    // the range text.
    void backendFaults_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("subStatus");
        QTest::addColumn<QString>("says");
        QTest::newRow("status not a number") << QByteArray("x") << QByteArray("Qdx-Status") << QByteArray("abc")
                                             << int(GatewayStatus::BadBackendReply) << "Qdx-Status \"abc\"";
        QTest::newRow("status out of range") << QByteArray("x") << QByteArray("Qdx-Status") << QByteArray("70000")
                                             << int(GatewayStatus::BadBackendReply) << "-32768 to 32767";
        QTest::newRow("substatus a fraction") << QByteArray("x") << QByteArray("Qdx-Substatus") << QByteArray("1.5")
                                              << int(GatewayStatus::BadBackendReply) << "Qdx-Substatus";
        // These body bytes are not valid UTF-8, and the reply is refused with BadBackendReply.
        QTest::newRow("body not UTF-8") << QByteArray("caf\xc3\x28 \xff") << QByteArray() << QByteArray()
                                        << int(GatewayStatus::BadBackendReply) << "UTF-8";
        QTest::newRow("header not UTF-8") << QByteArray("ok") << QByteArray("Qdx-Server") << QByteArray("\xff\xfe")
                                          << int(GatewayStatus::BadBackendReply) << "Qdx-Server";
        // Fault: a backend's names reached the client's fields with their terminal escapes and bells.
        QTest::newRow("vondrel with an escape")
            << QByteArray("ok") << QByteArray("Qdx-Vondrel") << QByteArray("V\x1b]0;owned\x07")
            << int(GatewayStatus::BadBackendReply) << "Qdx-Vondrel holds control characters";
        QTest::newRow("server with a bell") << QByteArray("ok") << QByteArray("Qdx-Server") << QByteArray("S\x07")
                                            << int(GatewayStatus::BadBackendReply) << "Qdx-Server holds control";
        // One byte over MaxReplySize selects BackendReplyTooLarge rather than BadBackendReply.
        QTest::newRow("body past the limit") << QByteArray(GatewayStatus::MaxReplySize + 1, 'x') << QByteArray()
                                             << QByteArray() << int(GatewayStatus::BackendReplyTooLarge) << "larger";
        // An empty body with a service-error header: the header's own words become the error text.
        QTest::newRow("service error") << QByteArray() << QByteArray("Nats-Service-Error")
                                       << QByteArray("database down") << int(GatewayStatus::BackendServiceError)
                                       << "database down";
    }
    void backendFaults()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, subStatus);
        QFETCH(QString, says);
        RawBackend backend;
        // The handler captures the fetched row by reference; the variables live until the test
        // ends, after the backend has answered.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.faulty", [&](natsConnection *nc, natsMsg *m) {
            QList<std::pair<const char *, QByteArray>> headers;
            if (!header.isEmpty())
                headers.append(std::pair<const char *, QByteArray>(header.constData(), value));
            // A service error is sent with its code header, 503 here, as well.
            if (header == "Nats-Service-Error")
                headers.append(std::pair<const char *, QByteArray>("Nats-Service-Error-Code", "503"));
            RawBackend::answer(nc, natsMsg_GetReply(m), body, headers);
        }));
        // Taken before the request so the check below is one more fault, whatever earlier rows
        // counted.
        const auto before = m_service->backendCounts();
        Fields f = srv(QStringLiteral("FAULTY"), QStringLiteral("GO"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(f.replySubStatus, qint16(subStatus));
        const QString text = errorText(f.replyStatus, f.replySubStatus);
        QVERIFY2(text.contains(says), qPrintable(text));
        const auto after = m_service->backendCounts();
        // Every row counts exactly one fault, whatever substatus it maps to.
        QCOMPARE(after.faults, before.faults + 1);
        QVERIFY2(balanced(after), qPrintable(countsText(after)));
    }

    // A second answer never reaches the client: it is dropped and counted late.
    void backendAnswersTwice()
    {
        RawBackend backend;
        // Both answers go to the same reply subject; only the first can match the open request.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.twice", [](natsConnection *nc, natsMsg *m) {
            RawBackend::answer(nc, natsMsg_GetReply(m), "first");
            RawBackend::answer(nc, natsMsg_GetReply(m), "second");
        }));
        const auto before = m_service->backendCounts();
        // The client's own late count: the second answer must end in the gateway and never reach
        // the client's statistics.
        const qint64 clientLate = GatewayStatistics::instance().snapshot().total.late;
        RecordingCallback sink;
        Fields f = srv(QStringLiteral("TWICE"), QStringLiteral("GO"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        // A short pause gives a stray second callback time to arrive before the count is checked
        // again.
        QTest::qWait(100);
        QCOMPARE(sink.calls.size(), 1);
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("first"));
        QCOMPARE(GatewayStatistics::instance().snapshot().total.late, clientLate);
    }

    // A slow backend: the gateway gives up at the client's deadline, tells the backend, and drops the
    // reply that comes after; a waited client sees its own time-out.
    void slowBackendPastTheDeadline()
    {
        // Atomic because the handler increments it on the backend's thread while the test thread
        // polls it.
        std::atomic<int> answered{0};
        // Subscribes to the class's .cancel subject with no handler, only recording the notices
        // that arrive.
        RawBackend cancels;
        QVERIFY(cancels.start(m_server.url(), "qdx.qdx.srv.slow.cancel", {}, nullptr));
        RawBackend backend;
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.slow", [&](natsConnection *nc, natsMsg *m) {
            const QByteArray reply = natsMsg_GetReply(m);
            // 1500 ms outlasts both times passed to ask (300 and 1000), so this answer always
            // comes after the gateway has given up.
            QThread::msleep(1500);
            RawBackend::answer(nc, reply, "too late");
            ++answered;
        }));
        const auto before = m_service->backendCounts();
        QElapsedTimer timer;
        timer.start();
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("SLOW"), QStringLiteral("WORK"), 300, 1000);
        QVERIFY(!reply); // nothing comes: the client itself says it timed out
        // Waits for the answer to have been sent, so the late count below includes it.
        QTRY_COMPARE_WITH_TIMEOUT(answered.load(), 1, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        const auto after = m_service->backendCounts();
        QCOMPARE(after.gaveUp, before.gaveUp + 1);
        QVERIFY2(balanced(after), qPrintable(countsText(after)));
        QTRY_COMPARE_WITH_TIMEOUT(cancels.count(), 1, Patience);
        // The cancel notice names the same Qdx-Request-Id the backend saw on the request.
        QCOMPARE(cancels.seen().first().headers.value("Qdx-Request-Id"),
                 backend.seen().first().headers.value("Qdx-Request-Id"));

        Fields f = srv(QStringLiteral("SLOW"), QStringLiteral("WORK"));
        // A short timeout for the waited send, which must end in TimedOut/TimedOutWaiting long
        // before the 1500 ms answer.
        f.timeout = QStringLiteral("1");
        timer.restart();
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        // On failure the message shows the reply text and the elapsed milliseconds.
        QVERIFY2(f.replyStatus == GatewayStatus::TimedOut, qPrintable(f.request + QString::number(timer.elapsed())));
        QCOMPARE(f.replySubStatus, GatewayStatus::TimedOutWaiting);
    }

    // CancelRequest drops the reply and tells the backend, which may stop working on it.
    void cancelSendsNotice()
    {
        // replyTo is written on the backend's thread and read on the test thread, hence the mutex.
        QByteArray replyTo;
        QMutex mutex;
        RawBackend cancels;
        QVERIFY(cancels.start(m_server.url(), "qdx.qdx.srv.hold.cancel", {}, nullptr));
        RawBackend backend;
        // Records the reply subject and never answers, keeping the request open until the test
        // answers it itself.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.hold", [&](natsConnection *, natsMsg *m) {
            const QMutexLocker lock(&mutex);
            replyTo = natsMsg_GetReply(m);
        }));
        RecordingCallback sink;
        Fields f = srv(QStringLiteral("HOLD"), QStringLiteral("LONG JOB"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(backend.count(), 1, Patience);
        // Taken once the request is held, so the cancelled and late counts below are measured from
        // this point.
        const auto before = m_service->backendCounts();
        QString context = f.context;
        QVariant id = f.requestId;
        QVariant name = f.qdxName;
        // The same context, request id and name identify the pending SRVSend; 1 is expected for
        // it.
        QCOMPARE(m_client->CancelRequest(context, id, name), 1);
        QTRY_COMPARE_WITH_TIMEOUT(cancels.count(), 1, Patience);
        const RawBackend::Seen notice = cancels.seen().first();
        QCOMPARE(notice.headers.value("Qdx-Request-Id"), f.requestId.toString().toUtf8());
        // The notice carries the client's context as well as its request id.
        QCOMPARE(notice.headers.value("Qdx-Context"), QByteArray("Test.1"));
        QCOMPARE(m_service->backendCounts().cancelled, before.cancelled + 1);
        {
            const QMutexLocker lock(&mutex);
            // Answering after the cancel: the gateway must count this reply late and pass nothing
            // to the callback.
            RawBackend::answer(backend.connection(), replyTo, "done anyway");
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        QTest::qWait(100);
        // A cancelled request gets no callback at all, not even an error status.
        QCOMPARE(sink.calls.size(), 0);
        QVERIFY2(balanced(m_service->backendCounts()), qPrintable(countsText(m_service->backendCounts())));
    }

    // Last: everything the tests above sent has ended one way.
    void statisticsBalance() { verifyEverythingBalances(); }
};

// Qt Test runs the private slots in declaration order, which is what lets statisticsBalance run
// after every other case.
QTEST_MAIN(TestBackendFaults)
#include "test_backend_faults.moc"
