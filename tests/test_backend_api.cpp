// Backend servers behind the network gateway, written with the server API: a class served waited and
// no-wait, two servers sharing the load, the service protocol's discovery (answered only on inboxes),
// and Kelvo showing a backend's reply.
#include "gateway/server/backend_server.h"
#include "kelvo/main_ui.h"
#include "kelvo/main_window.h"
#include "tests/support/backend_test.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

using namespace GatewayCalls;

// Test class for backend servers. The helpers and members it uses (m_server, m_client, m_service,
// m_raw, srv, send, discover and Patience) are not declared here, so they come from BackendTest or
// an enclosing scope. QTest runs the private slots in the order they are declared.
class TestBackendApi final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    // Our own server API answers a class: every header arrives as the protocol names it, and the reply's
    // text and routing names come back, waited and no-wait.
    void serverApiAnswersWaitedAndNoWait()
    {
        // The handler writes to received and the test body later reads it, so every access to
        // received holds this mutex.
        QMutex mutex;
        QList<Backend::Incoming> received;
        Backend::Server::Options options;
        // The gateway is named through m_server.qdxName, as the client session below is, so the
        // server and the client reach the same gateway.
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("Payroll");
        // Nothing is served until start succeeds. start takes the request handler and reports
        // failure through the error string, which QVERIFY2 prints.
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start(
                     [&](const Backend::Incoming &request, const Backend::Responder &responder) {
                         {
                             const QMutexLocker lock(&mutex);
                             received.append(request);
                         }
                         Backend::Answer answer;
                         // The reply is the request text with "PAID " in front, so the test can
                         // tell that the backend actually answered rather than something echoing
                         // the request.
                         answer.text = QStringLiteral("PAID ") + request.text;
                         answer.vondrel = QStringLiteral("V9");
                         responder.answer(answer);
                     },
                     &error),
                 qPrintable(error));
        // The class name is lowercased in the subject: class "Payroll" on gateway QDX gives
        // qdx.qdx.srv.payroll. This is also why the lowercase "payroll" sent later still reaches
        // this server.
        QCOMPARE(server.subject(), QByteArray("qdx.qdx.srv.payroll"));

        qint16 sub = 0;
        QString user = QStringLiteral("OPER1"), password = QStringLiteral("pw"), zeb = QStringLiteral("ZB7"),
                node = QStringLiteral("N1");
        QVariant name = m_server.qdxName(QStringLiteral("QDX"));
        // A return of 0 means the session opened. sub and name are kept and passed to StopSession
        // at the end.
        QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, name), qint16(0));

        // The text carries accented characters so the test checks that non-ASCII text survives the
        // trip both ways.
        Fields f = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN 42 \u00e9t\u00e9"));
        // The time is taken before the send so that it can serve as the lower bound for the
        // deadline the server sees.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // In the waited send, send fills f with the reply fields, so the checks that follow read
        // the reply from f.
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QCOMPARE(f.request, QStringLiteral("PAID RUN 42 \u00e9t\u00e9"));
        QCOMPARE(f.vondrel.toString(), QStringLiteral("V9"));
        QCOMPARE(f.server.toString(), QStringLiteral("PAYROLL")); // absent in the reply: as sent

        {
            const QMutexLocker lock(&mutex);
            QCOMPARE(received.size(), 1);
            const Backend::Incoming &in = received.first();
            QCOMPARE(in.text, QStringLiteral("RUN 42 \u00e9t\u00e9"));
            QCOMPARE(in.gateway, QStringLiteral("QDX"));
            QCOMPARE(in.kind, QStringLiteral("SRV"));
            QCOMPARE(in.server, QStringLiteral("PAYROLL"));
            QCOMPARE(in.vondrel, QStringLiteral("*"));
            QCOMPARE(in.key, QStringLiteral("KEY1.1"));
            QCOMPARE(in.context, QStringLiteral("Test.1"));
            QVERIFY(in.requestId.startsWith(u"NET"));
            QCOMPARE(in.user, QStringLiteral("OPER1"));
            QCOMPARE(in.zebId, QStringLiteral("ZB7"));
            // The client's deadline: no earlier than the send, no later than its wait allows (and the
            // gateway's own default when the client does not say).
            QVERIFY2(in.deadlineMs >= before && in.deadlineMs <= before + 10 * 1000 + 2000,
                     qPrintable(QString::number(in.deadlineMs - before)));
        }

        // The no-wait send returns at once. The reply arrives later as a callback recorded in
        // sink, so QTRY polls until one call appears or Patience runs out.
        RecordingCallback sink;
        Fields n = srv(QStringLiteral("payroll"), QStringLiteral("LIST"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, n), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        const RecordingCallback::Call &call = sink.calls.first();
        QCOMPARE(call.method, QByteArray("SRVReply"));
        // The callback arguments are positional: 0 is the reply status, 2 the text, 3 vondrel, 4
        // the server name as sent, and 6 the request id.
        QCOMPARE(call.args.at(0).value<qint16>(), qint16(0));
        QCOMPARE(call.args.at(2).toString(), QStringLiteral("PAID LIST"));
        QCOMPARE(call.args.at(3).toString(), QStringLiteral("V9"));
        QCOMPARE(call.args.at(4).toString(), QStringLiteral("payroll"));
        // The callback's request id must match the id carried by the request, which ties this
        // reply to this send.
        QCOMPARE(call.args.at(6).toString(), n.requestId.toString());
        QCOMPARE(m_client->StopSession(sub, name), qint16(0));

        // The server is stopped before its stats are read. The expected 2 requests are the waited
        // send plus the no-wait send.
        server.stop();
        QCOMPARE(server.stats().requests, quint64(2));
        const auto counts = m_service->backendCounts();
        // The gateway's backend counts must balance after both sends, and countsText is printed if
        // they do not.
        QVERIFY2(balanced(counts), qPrintable(countsText(counts)));
    }

    // Two servers register the same class, SHARED, and sixty no-wait sends must reach both of
    // them.
    void twoBackendsShareTheLoad()
    {
        // Each counter is written by its own server's handler and read by the test thread, so the
        // counters are atomic.
        std::atomic<int> first{0}, second{0};
        auto makeServer = [&](std::atomic<int> &counter) {
            Backend::Server::Options options;
            options.gateway = m_server.qdxName(QStringLiteral("QDX"));
            options.serverClass = QStringLiteral("SHARED");
            auto server = std::make_unique<Backend::Server>(options);
            QString error;
            const bool started = server->start(
                [&counter](const Backend::Incoming &request, const Backend::Responder &responder) {
                    ++counter;
                    // The answer is built field by field as status 0, 0, the echoed text, and two
                    // empty values.
                    responder.answer({0, 0, request.text, {}, {}});
                },
                &error);
            // A server that fails to start is returned as nullptr, so the QVERIFY(a && b) below
            // catches either failure.
            return started ? std::move(server) : nullptr;
        };
        auto a = makeServer(first);
        auto b = makeServer(second);
        QVERIFY(a && b);
        RecordingCallback sink;
        constexpr int Requests = 60;
        for (int i = 0; i < Requests; ++i) {
            Fields f = srv(QStringLiteral("SHARED"), QStringLiteral("N%1").arg(i));
            QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        }
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), Requests, Patience);
        // Every request was answered exactly once: the two counters add up to 60.
        QCOMPARE(first + second, Requests);
        // Both servers must have served at least one request. The test checks that the load is
        // spread, not that it is split exactly evenly.
        QVERIFY2(first > 0 && second > 0, qPrintable(QStringLiteral("%1 / %2").arg(first.load()).arg(second.load())));
    }

    // The service protocol's discovery answers of qdxd and of a server of our API parse as its JSON.
    void discoveryAnswers()
    {
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("LEDGER");
        // name and version are the identity that discovery reports. Discovery subjects are
        // addressed by this name ("ledger-svc"), while the endpoint keeps the class name.
        options.name = QStringLiteral("ledger-svc");
        options.version = QStringLiteral("2.1.0");
        Backend::Server server(options);
        QString error;
        QVERIFY2(
            server.start(
                [](const Backend::Incoming &request, const Backend::Responder &responder) {
                    // The request text "BAD" is answered with status 9. In the stats below this is
                    // counted as the single error out of two requests.
                    responder.answer({request.text == u"BAD" ? qint16(9) : qint16(0), 0, QStringLiteral("ok"), {}, {}});
                },
                &error),
            qPrintable(error));
        // Exactly one GOOD and one BAD request are sent, which gives num_requests 2 and num_errors
        // 1 in the stats below.
        for (const char *request : {"GOOD", "BAD"}) {
            Fields f = srv(QStringLiteral("LEDGER"), QString::fromLatin1(request));
            QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        }
        // Either qdxd may answer its discovery: each has served a request of this test.
        Fields strict = srv(QString(), QStringLiteral("VERSION"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, strict), qint16(0));

        // The qdxd version must be three dot-separated numbers, such as 2.1.0.
        const QRegularExpression version(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
        const QJsonObject ping = discover("$SRV.PING.ledger-svc");
        QCOMPARE(ping.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.ping_response"));
        QCOMPARE(ping.value(u"name").toString(), QStringLiteral("ledger-svc"));
        QCOMPARE(ping.value(u"id").toString(), server.serviceId());
        QCOMPARE(ping.value(u"version").toString(), QStringLiteral("2.1.0"));
        QVERIFY(ping.value(u"metadata").isObject());

        // INFO is addressed by the service name followed by this server's own id, as reported by
        // serviceId.
        const QJsonObject info = discover("$SRV.INFO.ledger-svc." + server.serviceId().toUtf8());
        QCOMPARE(info.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.info_response"));
        const QJsonObject endpoint = info.value(u"endpoints").toArray().first().toObject();
        QCOMPARE(endpoint.value(u"subject").toString(), QStringLiteral("qdx.qdx.srv.ledger"));
        // The endpoint's queue group is qdx-srv, the same group that lets two servers of one class
        // share requests.
        QCOMPARE(endpoint.value(u"queue_group").toString(), QStringLiteral("qdx-srv"));
        QCOMPARE(endpoint.value(u"name").toString(), QStringLiteral("LEDGER"));

        const QJsonObject stats = discover("$SRV.STATS.ledger-svc");
        QCOMPARE(stats.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.stats_response"));
        QVERIFY(QDateTime::fromString(stats.value(u"started").toString(), Qt::ISODateWithMs).isValid());
        const QJsonObject counted = stats.value(u"endpoints").toArray().first().toObject();
        // The STATS counters show the GOOD and BAD requests sent above: 2 requests, of which 1 was
        // an error.
        QCOMPARE(counted.value(u"num_requests").toInteger(), qint64(2));
        QCOMPARE(counted.value(u"num_errors").toInteger(), qint64(1));
        QVERIFY(counted.value(u"processing_time").toInteger() > 0);
        QVERIFY(counted.contains(u"average_processing_time") && counted.contains(u"last_error"));

        const QJsonObject qdxd = discover("$SRV.STATS.qdxd");
        QCOMPARE(qdxd.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.stats_response"));
        QCOMPARE(qdxd.value(u"name").toString(), QStringLiteral("qdxd"));
        QVERIFY(version.match(qdxd.value(u"version").toString()).hasMatch());
        const QJsonObject gateway = qdxd.value(u"endpoints").toArray().first().toObject();
        // Either of the fixture's two gateways may answer, so the subject may belong to the
        // default gateway or to the strict one.
        QVERIFY(gateway.value(u"subject").toString() == u"qdx.qdx.req"
                || gateway.value(u"subject").toString() == u"qdx.strict.req");
        QCOMPARE(gateway.value(u"queue_group").toString(), QStringLiteral("qdxd"));
        QVERIFY(gateway.value(u"num_requests").toInteger() > 0);
        const QJsonObject qdxdInfo = discover("$SRV.INFO.qdxd");
        QCOMPARE(qdxdInfo.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.info_response"));
        QCOMPARE(qdxdInfo.value(u"endpoints").toArray().size(), 1);
    }

    // Discovery answers, of qdxd and of a server of the API, go only under a reply prefix (_INBOX. by
    // default): a request naming the session bucket, a gateway's subject or a look-alike of an inbox as
    // its reply subject is not answered.
    void discoveryAnswersOnlyInboxes_data()
    {
        // Each row pairs a discovery verb with a reply subject that lies outside _INBOX..
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("PING into the session bucket")
            << QByteArray("PING") << QByteArray("$KV.qdxd_sessions.qdx.s.0123");
        QTest::newRow("INFO to a gateway's requests") << QByteArray("INFO") << QByteArray("qdx.qdx.req");
        // "_INBOXES.a" starts with the same letters as "_INBOX." but does not match the prefix, so
        // it must not be answered.
        QTest::newRow("STATS to a look-alike inbox") << QByteArray("STATS") << QByteArray("_INBOXES.a");
    }
    void discoveryAnswersOnlyInboxes()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, reply);
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("GUARDED");
        options.name = QStringLiteral("guarded-svc");
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start(
                     [](const Backend::Incoming &request, const Backend::Responder &responder) {
                         responder.answer({0, 0, request.text, {}, {}});
                     },
                     &error),
                 qPrintable(error));
        natsConnection *connection = m_raw.get();
        natsSubscription *raw = nullptr;
        // The test listens on the forbidden reply subject itself, so that any discovery answer
        // sent there becomes a pending message.
        QCOMPARE(natsConnection_SubscribeSync(&raw, connection, reply.constData()), NATS_OK);
        const Nats::Subscription elsewhere(raw);
        QCOMPARE(natsConnection_SubscribeSync(&raw, connection, "_INBOX.guard.control"), NATS_OK);
        const Nats::Subscription control(raw);
        // The flush makes both subscriptions active on the server before any request is published;
        // without it an early answer could be lost and the test would pass for the wrong reason.
        QCOMPARE(natsConnection_FlushTimeout(connection, 5000), NATS_OK);
        // Both qdxd of the fixture answer as service qdxd; the server as guarded-svc. Each answers the
        // control request, asked last on the same subject, after whatever it answered before.
        const std::pair<QByteArray, int> asked[] = {{"$SRV." + verb + ".qdxd", 2},
                                                    {"$SRV." + verb + ".guarded-svc", 1}};
        for (const auto &[subject, answers] : asked) {
            // The forbidden reply is requested first and the control reply second, on the same
            // subject.
            QCOMPARE(natsConnection_PublishRequest(connection, subject.constData(), reply.constData(), "", 0), NATS_OK);
            QCOMPARE(natsConnection_PublishRequest(connection, subject.constData(), "_INBOX.guard.control", "", 0),
                     NATS_OK);
            for (int i = 0; i < answers; ++i) {
                natsMsg *answer = nullptr;
                QCOMPARE(natsSubscription_NextMsg(&answer, control.get(), Patience), NATS_OK);
                // Each awaited control answer is destroyed once received; only its arrival
                // matters.
                natsMsg_Destroy(answer);
            }
        }
        int pending = 0;
        QCOMPARE(natsSubscription_GetPending(elsewhere.get(), &pending, nullptr), NATS_OK);
        // No message at all may be pending on the forbidden subject.
        QCOMPARE(pending, 0);
    }

    // Kelvo, unchanged: Server typed into its field, the backend's reply block shown, waited and no-wait.
    void kelvoShowsTheBackendsReply()
    {
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        // The class here is PAYROLL, the name typed into Kelvo's Server field below.
        options.serverClass = QStringLiteral("PAYROLL");
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start(
                     [](const Backend::Incoming &request, const Backend::Responder &responder) {
                         responder.answer({0, 0, QStringLiteral("PAYROLL RUN DONE FOR ") + request.text, {}, {}});
                     },
                     &error),
                 qPrintable(error));

        MainWindow::Options windowOptions;
        windowOptions.showBanner = false;
        // showBanner is turned off before the window is built.
        MainWindow window(windowOptions);
        MainUi &ui = window.ui();
        ui.QDXName->setText(m_server.qdxName(QStringLiteral("QDX")));
        // The combo entry "SRV VARS" must exist. The request text it sends, VARS, shows up in the
        // reply as "PAYROLL RUN DONE FOR VARS".
        const int line = ui.send_type[0]->findText(QStringLiteral("SRV VARS"));
        QVERIFY(line >= 0);
        ui.send_type[0]->setCurrentIndex(line);
        ui.serverclass->setText(QStringLiteral("PAYROLL"));
        ui.Waited->setChecked(true);
        // With Waited checked, the click returns after the reply, so the status and the reply
        // block can be checked at once.
        ui.ZEBSendOle->click();
        // The status panel shows "0".
        QCOMPARE(ui.pnlStatus->text(), QStringLiteral("0"));
        QVERIFY2(ui.receive->toPlainText().contains(u"PAYROLL RUN DONE FOR VARS"),
                 qPrintable(ui.receive->toPlainText()));
        QVERIFY2(ui.receive->toPlainText().contains(u"PAYROLL"), qPrintable(ui.receive->toPlainText()));

        ui.Waited->setChecked(false);
        // The reply area is cleared before the no-wait click, so the QTRY below only matches the
        // new reply.
        ui.receive->clear();
        ui.ZEBSendOle->click();
        QTRY_VERIFY_WITH_TIMEOUT(ui.receive->toPlainText().contains(u"PAYROLL RUN DONE FOR VARS"), Patience);
        // Both clicks reached this server: the waited one and the no-wait one.
        QCOMPARE(server.stats().requests, quint64(2));
    }

    // Last: everything the tests above sent has ended one way.
    void statisticsBalance() { verifyEverythingBalances(); }
};

// This macro generates main, which runs this class's test slots.
QTEST_MAIN(TestBackendApi)
#include "test_backend_api.moc"
