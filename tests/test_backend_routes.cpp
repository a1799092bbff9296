// Backend servers behind the network gateway: names that would reach another subject are refused,
// one token rule for classes and gateways, routes to existing services and the default server.
#include "gateway/core/gateway_status.h"
#include "gateway/server/backend_server.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/qdxd_options.h"
#include "tests/support/backend_test.h"
#include "tests/support/raw_backend.h"
#include "tests/support/test_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace GatewayCalls;

class TestBackendRoutes final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    // Names that would reach another subject never leave the gateway, and no field can add a header.
    void subjectInjectionRefused_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("vondrel");
        QTest::addColumn<int>("subStatus");
        const int token = GatewayStatus::NotASubjectToken;
        QTest::newRow("dot") << "payroll.admin"
                             << "*" << token;
        QTest::newRow("star") << "pay*"
                              << "*" << token;
        QTest::newRow("greater") << ">"
                                 << "*" << token;
        QTest::newRow("inner greater") << "a>b"
                                       << "*" << token;
        QTest::newRow("blank") << "pay roll"
                               << "*" << token;
        QTest::newRow("tab") << "pay\troll"
                             << "*" << token;
        QTest::newRow("newline") << "pay\nroll"
                                 << "*" << token;
        QTest::newRow("control") << QStringLiteral("pay\u0001roll") << "*" << token;
        QTest::newRow("too long") << QString(129, u'p') << "*" << token;
        QTest::newRow("header injection") << "PAYROLL"
                                          << "V\r\nQdx-User: root" << int(GatewayStatus::FieldNotCarried);
    }
    void subjectInjectionRefused()
    {
        QFETCH(QString, server);
        QFETCH(QString, vondrel);
        QFETCH(int, subStatus);
        RawBackend spy;
        QVERIFY(spy.start(m_server.url(), "qdx.*.srv.>", {}, nullptr));
        Fields f = srv(server, QStringLiteral("GO"));
        f.vondrel = vondrel;
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(f.replySubStatus, qint16(subStatus));
        QVERIFY(!errorText(f.replyStatus, f.replySubStatus).isEmpty());
        QCOMPARE(natsConnection_FlushTimeout(spy.connection(), 2000), NATS_OK);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
    }

    void tokenRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "PAYROLL" << true;
        QTest::newRow("dash underscore") << "pay-roll_2" << true;
        QTest::newRow("accented") << QStringLiteral("caf\u00e9") << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "qdx.x" << false;
        QTest::newRow("star") << "*" << false;
        QTest::newRow("greater") << ">" << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("nbsp") << QStringLiteral("a\u00a0b") << false;
        QTest::newRow("delete") << QStringLiteral("a\u007fb") << false;
        QTest::newRow("nul") << QString(QChar(0)) << false;
    }
    // The same rule for server classes and gateway names, in qdxd and in the server API.
    void tokenRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Backend::tokenProblem(text, QStringLiteral("The name")).isEmpty(), valid);
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = text;
        options.discovery = false;
        Backend::Server server(options);
        QString error;
        const bool started = server.start([](const Backend::Incoming &, const Backend::Responder &) {}, &error);
        // Blanks at either end are trimmed from a class; inside they are refused like the rest.
        QCOMPARE(started, valid);
        server.stop(0);
    }

    void routeSettingsRefuseBadSubjects()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("bad.conf"));
        for (const QByteArray &route : {QByteArray("billing = acme.*"), QByteArray("billing = acme..v2"),
                                        QByteArray("bill.ing = acme.v2"), QByteArray("billing = acme >")}) {
            QVERIFY(TestFiles::write(file, "gateways = QDX\n[routes]\n" + route + "\n"));
            QString error;
            QVERIFY2(!QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file}, &error),
                     route.constData());
            QVERIFY2(error.contains(u"[routes]"), qPrintable(error));
        }
    }

    // Routes reach an existing service by its own subject; Server "*" goes to the default class.
    void routesAndDefaultServer()
    {
        RawBackend billing;
        QVERIFY(billing.start(
            m_server.url(), "acme.billing.v2",
            [](natsConnection *nc, natsMsg *m) { RawBackend::answer(nc, natsMsg_GetReply(m), "billed"); },
            "any-group"));
        RawBackend ping;
        QVERIFY(ping.start(m_server.url(), "acme.ping", [](natsConnection *nc, natsMsg *m) {
            RawBackend::answer(nc, natsMsg_GetReply(m), "PONG from acme");
        }));
        Fields f = srv(QStringLiteral("*"), QStringLiteral("CHARGE 7"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QCOMPARE(f.request, QStringLiteral("billed"));
        QCOMPARE(billing.seen().first().headers.value("Qdx-Server"), QByteArray("billing"));

        Fields z = srv(QStringLiteral("*"), QStringLiteral("PING now"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, z), qint16(0));
        QCOMPARE(z.replyStatus, qint16(0));
        QCOMPARE(z.request, QStringLiteral("PONG from acme"));
        QCOMPARE(ping.seen().first().headers.value("Qdx-Kind"), QByteArray("ZEB"));
        QCOMPARE(ping.seen().first().headers.value("Qdx-Type"), QByteArray("PING"));
        QCOMPARE(ping.seen().first().body, QByteArray("PING now"));

        // ZEB words without a route stay with the simulation, also with it off for server classes.
        Fields v = srv(QStringLiteral("*"), QStringLiteral("VERSION"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, v), qint16(0));
        QCOMPARE(v.replyStatus, qint16(0));

        Fields info = srv(QString(), QStringLiteral("INFO"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, info), qint16(0));
        const QString text = info.request;
        QVERIFY2(text.contains(u"Route: BILLING -> acme.billing.v2") && text.contains(u"Route: ZEB PING -> acme.ping")
                     && text.contains(u"Server *: class billing")
                     && text.contains(u"Classes without a backend: refused"),
                 qPrintable(text));
        Fields plain = srv(QString(), QStringLiteral("INFO"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, plain), qint16(0));
        QVERIFY2(plain.request.contains(u"Classes without a backend: answered by the simulation"),
                 qPrintable(plain.request));

        Fields version = srv(QString(), QStringLiteral("VERSION"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, version), qint16(0));
        QVERIFY2(version.request.contains(u"network service qdxd"), qPrintable(version.request));
    }

    // Fault: the reply tokens of backend requests were sequential (`.1`, `.2`) under an inbox every
    // backend sees, and qdxd answered a client's request into it: a client that learnt the inbox
    // failed another user's request with 6/3. The tokens are random, and qdxd answers no client on
    // an inbox of its own.
    void ownInboxesAreNoReplySubjects()
    {
        RawBackend billing; // holds the request until the test answers it
        QVERIFY(billing.start(m_server.url(), "qdx.qdx.srv.billing", {}));
        RecordingCallback victim;
        Fields f = srv(QStringLiteral("BILLING"), QStringLiteral("CHARGE 9"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &victim, f), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(billing.count(), 1, Patience);
        const QByteArray inboxReply = billing.seen().first().reply;
        const QByteArray token = inboxReply.mid(inboxReply.lastIndexOf('.') + 1);
        QVERIFY2(token.size() == 32 && QByteArray::fromHex(token).toHex() == token, token.constData());

        // Requests of another client, answered "to" the victim's reply subject and its neighbours.
        const QByteArray prefix = inboxReply.left(inboxReply.lastIndexOf('.'));
        const QByteArray service = prefix.left(prefix.lastIndexOf('.'));
        Wire::Message attack;
        attack.type = Wire::Type::Request;
        attack.client = QStringLiteral("fedcba9876543210fedcba9876543210");
        attack.operation = int(GatewayOperation::QDXSend);
        attack.kind = int(HostReply::Kind::Qdx);
        attack.clientContext = QStringLiteral("Attack.1");
        attack.request = QStringLiteral("INFO");
        const QList<QByteArray> targets{inboxReply, prefix + ".1", prefix + ".2", service + ".x.1", service + ".1"};
        for (const QByteArray &target : targets) {
            attack.requestId = QStringLiteral("A%1").arg(targets.indexOf(target));
            const QByteArray encoded = Wire::encode(attack);
            QCOMPARE(natsConnection_PublishRequest(m_raw.get(), Wire::requestSubject(QStringLiteral("qdx")).constData(),
                                                   target.constData(), encoded.constData(), int(encoded.size())),
                     NATS_OK);
        }
        // Answered after the attack has gone through qdxd: its replies, had it sent any, are out first.
        QVERIFY(ask(QStringLiteral("QDX"), QStringLiteral("NOBODY"), QStringLiteral("after"), 5000));

        RawBackend::answer(billing.connection(), inboxReply, "charged");
        QTRY_COMPARE_WITH_TIMEOUT(victim.calls.size(), 1, Patience);
        QCOMPARE(victim.calls.first().args.at(0).value<qint16>(), qint16(0));
        QCOMPARE(victim.calls.first().args.at(2).toString(), QStringLiteral("charged"));
    }

    // Last: everything the tests above sent has ended one way.
    void statisticsBalance() { verifyEverythingBalances(); }
};

QTEST_MAIN(TestBackendRoutes)
#include "test_backend_routes.moc"
