// docs/backend-protocol.md, statement by statement, against qdxd: what a backend written with nothing
// but the NATS C client receives (subject, queue group, body, headers, in and out of a session), how
// each reply it gives reaches the client, what qdxd refuses before forwarding, routes and the default
// server, cancel notices, the deadline and second replies. Clients are raw wire peers.
#include "gateway/core/gateway_status.h"
#include "tests/support/backend_test.h"
#include "tests/support/raw_backend.h"
#include "tests/support/wire_peer.h"

#include <QDateTime>
#include <QMutex>
#include <QTest>

using WirePeer::Answer;

namespace {
using Headers = QList<std::pair<const char *, QByteArray>>;

// What the backend of class PAYROLL answers next: headers and body.
struct Scripted
{
    // script() writes these fields from the test while the payroll handler given in startBackends
    // reads them, both under this lock, so a reply never mixes old headers with a new body.
    QMutex mutex;
    Headers headers;
    QByteArray body;
    // How many times the payroll handler replies to one request; secondReplyIsDropped sets 2 to
    // send a duplicate reply.
    int copies = 1;
};
} // namespace

// Each private slot runs as one test in declaration order, starting with startBackends.
// Data-driven slots take their rows from the matching _data slot.
class TestConformanceBackend : public BackendTest
{
    Q_OBJECT

private:
    // The raw client side: ask waits for one answer, publish sends without waiting, and next
    // checks whether anything further arrived.
    WirePeer::Peer m_peer;
    RawBackend m_payroll;     // qdx.qdx.srv.payroll, queue group qdx-srv: answers as scripted
    RawBackend m_slow;        // qdx.qdx.srv.slow: never answers
    RawBackend m_slowCancels; // its cancel notices
    RawBackend m_billing;     // the STRICT gateway's route for class BILLING, no queue group
    RawBackend m_ping;        // the STRICT gateway's route for ZEB PING
    Scripted m_script;
    // Counter behind the generated request ids; it is never reset, so ids stay distinct across all
    // rows and tests.
    int m_sent = 0;

    // Fills in the fixed client id and, when none is set, a request id numbered from m_sent (the
    // third call without one sends NET3). The proof is built only when a session secret is given.
    // It covers the subject, the reply subject that m_peer.nextReplyTo reports, and the encoded
    // body. nextReplyTo is read before m_peer.ask is called, so the proof names the inbox the ask
    // is about to use. Requests outside a session go with an empty proof.
    std::optional<Answer> ask(Wire::Message message, const QString &gateway = QStringLiteral("qdx"),
                              const QByteArray &sessionSecret = {})
    {
        message.client = QStringLiteral("0123456789abcdef0123456789abcdef");
        if (message.requestId.isEmpty())
            message.requestId = QStringLiteral("NET%1").arg(++m_sent);
        const QByteArray subject = Wire::requestSubject(gateway);
        const QByteArray body = Wire::encode(message);
        const QByteArray proof = sessionSecret.isEmpty()
                                     ? QByteArray()
                                     : WirePeer::proof(sessionSecret, subject, m_peer.nextReplyTo(), body);
        return m_peer.ask(subject, body, proof);
    }

    // Starts from WirePeer::request(6, 11, text) and sets the fields the backend should see as
    // headers. The 10000 ms deadline is what requestAsTheBackendReceivesIt expects back as an
    // absolute Qdx-Deadline.
    static Wire::Message srv(const QString &server, const QString &text)
    {
        Wire::Message message = WirePeer::request(6, 11, text);
        message.waited = 1;
        message.server = server;
        message.vondrel = QStringLiteral("*");
        message.key = QStringLiteral("KEY12.3");
        message.deadlineMs = 10000;
        // Cleared so that ask assigns a fresh NET<n> id unless the test sets its own.
        message.requestId.clear();
        message.clientContext = QStringLiteral("Kelvo.4821");
        return message;
    }

    // All three fields are replaced under one lock, so the handler answers either wholly with the
    // old script or wholly with the new one.
    void script(const Headers &headers, const QByteArray &body, int copies = 1)
    {
        const QMutexLocker lock(&m_script.mutex);
        m_script.headers = headers;
        m_script.body = body;
        m_script.copies = copies;
    }

    // Polls every 10 ms through QTest::qWait, which keeps processing events, and returns true as
    // soon as done() holds. With the default WirePeer::AnswerMs it gives up after that many
    // milliseconds.
    static bool waitFor(const std::function<bool()> &done, int ms = WirePeer::AnswerMs)
    {
        for (const QDeadlineTimer deadline(ms); !deadline.hasExpired();) {
            if (done())
                return true;
            QTest::qWait(10);
        }
        // One last check after expiry, so a condition that became true during the final 10 ms wait
        // still counts.
        return done();
    }

    // The base's initTestCase starts the server and both gateways; the backends follow on first use.
    bool m_started = false;
    // Every test calls this first; the m_started flag makes the connection and subscriptions
    // happen only once for the whole run.
    void startBackends()
    {
        if (m_started)
            return;
        m_started = true;
        QVERIFY(m_peer.connect(m_server.url()));
        // Replies m_script.copies times to the request's reply subject with the scripted body and
        // headers. The lock is held for the whole loop, so both copies of a duplicate reply are
        // identical.
        QVERIFY(
            m_payroll.start(m_server.url(), "qdx.qdx.srv.payroll", [this](natsConnection *connection, natsMsg *raw) {
                const QMutexLocker lock(&m_script.mutex);
                for (int i = 0; i < m_script.copies; ++i)
                    RawBackend::answer(connection, natsMsg_GetReply(raw), m_script.body, m_script.headers);
            }));
        // An empty handler: the request is recorded for counting but never answered, which is what
        // the cancel and deadline checks need.
        QVERIFY(m_slow.start(m_server.url(), "qdx.qdx.srv.slow", {}));
        // Records the cancel notices for the slow class on its .cancel subject.
        QVERIFY(m_slowCancels.start(m_server.url(), "qdx.qdx.srv.slow.cancel", {}, nullptr));
        // Builds a handler that replies a fixed text with no headers. text is captured by value,
        // so the handler stays valid after startBackends returns.
        const auto answerWith = [](const QByteArray &text) {
            return [text](natsConnection *connection, natsMsg *raw) {
                RawBackend::answer(connection, natsMsg_GetReply(raw), text);
            };
        };
        // These subjects are the STRICT gateway's routes; whereRequestsGo tells them apart by the
        // reply text, BILLED or ROUTED PONG.
        QVERIFY(m_billing.start(m_server.url(), "acme.billing.v2", answerWith("BILLED"), nullptr));
        QVERIFY(m_ping.start(m_server.url(), "acme.ping", answerWith("ROUTED PONG"), nullptr));
    }

private Q_SLOTS:

    // Sections 1 and 2: the subject (names lower-cased), the body exactly as written, every header.
    void requestAsTheBackendReceivesIt_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value"); // empty: must be absent
        QTest::newRow("Qdx-Version") << QByteArray("Qdx-Version") << QByteArray("1");
        QTest::newRow("Qdx-Gateway") << QByteArray("Qdx-Gateway") << QByteArray("QDX");
        QTest::newRow("Qdx-Kind") << QByteArray("Qdx-Kind") << QByteArray("SRV");
        // Server and Vondrel are expected with their letter case untouched (PayRoll), while the
        // subject checked in the test body is lower-cased.
        QTest::newRow("Qdx-Server, as written") << QByteArray("Qdx-Server") << QByteArray("PayRoll");
        QTest::newRow("Qdx-Vondrel, as written") << QByteArray("Qdx-Vondrel") << QByteArray("*");
        QTest::newRow("Qdx-Key") << QByteArray("Qdx-Key") << QByteArray("KEY12.3");
        QTest::newRow("Qdx-Context") << QByteArray("Qdx-Context") << QByteArray("Kelvo.4821");
        // Must match the request id the test sets on the message, not a generated NET<n> one.
        QTest::newRow("Qdx-Request-Id") << QByteArray("Qdx-Request-Id") << QByteArray("NET-HEADERS");
        QTest::newRow("no Qdx-User outside a session") << QByteArray("Qdx-User") << QByteArray();
        QTest::newRow("no Qdx-Type for SRV") << QByteArray("Qdx-Type") << QByteArray();
        QTest::newRow("no Qdx-Ci for SRV") << QByteArray("Qdx-Ci") << QByteArray();
    }
    void requestAsTheBackendReceivesIt()
    {
        startBackends();
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        script({}, "PAID");
        Wire::Message message = srv(QStringLiteral("PayRoll"), QStringLiteral("RUN 42 !delay=100"));
        message.requestId = QStringLiteral("NET-HEADERS");
        // The two timestamps bracket the exchange, so the absolute deadline can be checked within
        // a window. For example, before=1000 and after=1040 allow a Qdx-Deadline from 11000 to
        // 11040.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // Counting from the current total makes the check prove exactly one forward for this row,
        // whatever earlier rows left behind.
        const int seen = m_payroll.count();
        const std::optional<Answer> answer = ask(message);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        QCOMPARE(answer->text("tx"), QStringLiteral("PAID"));
        QCOMPARE(answer->text("vd"), QStringLiteral("*")); // no Qdx-Vondrel in the reply: as sent
        QCOMPARE(m_payroll.count(), seen + 1);
        const RawBackend::Seen got = m_payroll.seen().last();
        QCOMPARE(got.subject, QByteArray("qdx.qdx.srv.payroll"));
        QCOMPARE(got.body, QByteArray("RUN 42 !delay=100")); // directives belong to the simulation
        QVERIFY(!got.reply.isEmpty());
        // For an absent header value() returns an empty array, so the next line adds the presence
        // check that tells absent apart from present-but-empty.
        QCOMPARE(got.headers.value(header), value);
        QCOMPARE(got.headers.contains(header), !value.isEmpty());
        const qint64 deadline = got.headers.value("Qdx-Deadline").toLongLong();
        QVERIFY2(deadline >= before + 10000 && deadline <= after + 10000, got.headers.value("Qdx-Deadline"));
    }

    // Section 2: a field left empty (or blank) travels as no header at all, and every other header
    // still reads as sent (a NATS C client reads an empty header's value from the next line).
    void blankFieldsTravelAsNoHeader_data()
    {
        QTest::addColumn<QString>("vondrel");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QByteArray>("absent");
        // Each row leaves exactly one of the three optional fields empty or blank; that field's
        // header must be missing and the other two present.
        QTest::newRow("no Vondrel") << ""
                                    << "K1"
                                    << "C1" << QByteArray("Qdx-Vondrel");
        QTest::newRow("no replay key") << "*"
                                       << ""
                                       << "C1" << QByteArray("Qdx-Key");
        QTest::newRow("blank context") << "*"
                                       << "K1"
                                       << "   " << QByteArray("Qdx-Context");
    }
    void blankFieldsTravelAsNoHeader()
    {
        startBackends();
        QFETCH(QString, vondrel);
        QFETCH(QString, key);
        QFETCH(QString, context);
        QFETCH(QByteArray, absent);
        script({}, "PAID");
        Wire::Message message = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN"));
        message.vondrel = vondrel;
        message.key = key;
        message.clientContext = context;
        message.requestId = QStringLiteral("BLANK1");
        const std::optional<Answer> answer = ask(message);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        const QHash<QByteArray, QByteArray> headers = m_payroll.seen().last().headers;
        QVERIFY2(!headers.contains(absent), headers.value(absent));
        // A colon in any value would mean a header's value was taken from the following header
        // line.
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            QVERIFY2(!it.value().contains(':'), it.key() + " = " + it.value());
        QCOMPARE(headers.value("Qdx-Request-Id"), QByteArray("BLANK1"));
        QCOMPARE(headers.value("Qdx-Server"), QByteArray("PAYROLL"));
        QCOMPARE(headers.value("Qdx-Kind"), QByteArray("SRV"));
        // Qdx-User, Qdx-Type and Qdx-Ci are not counted, since this request is outside a session
        // and of kind SRV.
        QCOMPARE(headers.size(), 8); // Version, Gateway, Kind, Server, Request-Id, Deadline and two of three
    }

    // Section 2: in a session the backend is told the user and ZEB ID; the password never travels.
    void requestInSessionNamesTheUser()
    {
        startBackends();
        // The gateway's public key is fetched with an empty body; the logon below is sealed to its
        // pk field.
        const std::optional<Answer> key = m_peer.ask(Wire::keySubject(QStringLiteral("qdx")), {});
        QVERIFY(key);
        WirePeer::Logon logon;
        Wire::Message start;
        start.type = Wire::Type::StartSession;
        start.client = QStringLiteral("0123456789abcdef0123456789abcdef");
        start.requestId = QStringLiteral("LOGON");
        start.userId = QStringLiteral("alice");
        start.zebId = QStringLiteral("ZEB7");
        start.sealedLogon = logon.seal(key->bytesOf("pk"), "secret words");
        const std::optional<Answer> started =
            m_peer.ask(Wire::requestSubject(QStringLiteral("qdx")), Wire::encode(start));
        QVERIFY(started);
        QCOMPARE(started->status(), QStringLiteral("0/0"));
        // The session token comes back sealed in st and is opened with the same Logon object that
        // sealed the request.
        const QByteArray token = logon.open(started->bytesOf("st"));
        // Of the 48 bytes, the first 16, hex-encoded, become the session id and the remaining 32
        // are the secret passed to ask for the proof.
        QCOMPARE(token.size(), 48);
        script({}, "PAID");
        Wire::Message message = srv(QStringLiteral("PAYROLL"), QStringLiteral("WHO"));
        message.sessionId = QString::fromLatin1(token.left(16).toHex());
        const std::optional<Answer> answer = ask(message, QStringLiteral("qdx"), token.mid(16));
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        const RawBackend::Seen got = m_payroll.seen().last();
        QCOMPARE(got.headers.value("Qdx-User"), QByteArray("alice"));
        QCOMPARE(got.headers.value("Qdx-Zeb-Id"), QByteArray("ZEB7"));
        // The password must appear neither in any header value nor in the body.
        for (const QByteArray &value : got.headers)
            QVERIFY(!value.contains("secret words"));
        QVERIFY(!got.body.contains("secret words"));
    }

    // Sections 3 and 5: each reply a backend may give, and what the client receives.
    void replyBecomesWhatTheClientSees_data()
    {
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");      // tx
        QTest::addColumn<QString>("errorText"); // et
        QTest::addColumn<QString>("detail");    // dt, contains
        // One byte over the reply limit; the row below expects that length, 4194305, in dt.
        const QByteArray big(GatewayStatus::MaxReplySize + 1, 'x');
        QTest::newRow("plain text") << Headers{} << QByteArray("PAID 42") << "0/0"
                                    << "PAID 42"
                                    << ""
                                    << "";
        // A nonzero status with a body puts the same words in tx, et and dt.
        QTest::newRow("status and substatus with words")
            << Headers{{"Qdx-Status", "12"}, {"Qdx-Substatus", "3"}} << QByteArray("Employee not found") << "12/3"
            << "Employee not found"
            << "Employee not found"
            << "Employee not found";
        QTest::newRow("negative status") << Headers{{"Qdx-Status", "-5"}} << QByteArray("minus") << "-5/0"
                                         << "minus"
                                         << "minus"
                                         << "minus";
        // With no body, et gets a generated sentence naming the class and both numbers, and tx is
        // not checked.
        QTest::newRow("status without words")
            << Headers{{"Qdx-Status", "12"}} << QByteArray() << "12/0"
            << ""
            << "The server class PAYROLL answered status 12, substatus 0 without a description"
            << "";
        // An unparsable, out-of-range or non-whole status number becomes 6/3, and dt names the
        // offending value or header.
        QTest::newRow("status not a number") << Headers{{"Qdx-Status", "12x"}} << QByteArray("x") << "6/3"
                                             << ""
                                             << ""
                                             << "12x";
        QTest::newRow("status out of range") << Headers{{"Qdx-Status", "40000"}} << QByteArray("x") << "6/3"
                                             << ""
                                             << ""
                                             << "40000";
        QTest::newRow("substatus not whole") << Headers{{"Qdx-Substatus", "1.5"}} << QByteArray("x") << "6/3"
                                             << ""
                                             << ""
                                             << "Qdx-Substatus";
        // A backend status of 7 comes out as 6/5, and dt keeps the body together with the original
        // status and substatus.
        QTest::newRow("the client's own status 7/4")
            << Headers{{"Qdx-Status", "7"}, {"Qdx-Substatus", "4"}} << QByteArray("no payroll") << "6/5"
            << "no payroll"
            << ""
            << "no payroll (status 7, substatus 4)";
        QTest::newRow("the client's own status 7/9")
            << Headers{{"Qdx-Status", "7"}, {"Qdx-Substatus", "9"}} << QByteArray() << "6/5"
            << "status 7, substatus 9"
            << ""
            << "status 7, substatus 9";
        // When a Nats-Service-Error header is present it decides the outcome even though
        // Qdx-Status is also set: 6/5, with the error and its code in dt.
        QTest::newRow("service error wins over Qdx-Status")
            << Headers{{"Nats-Service-Error-Code", "503"}, {"Nats-Service-Error", "down"}, {"Qdx-Status", "12"}}
            << QByteArray("try later") << "6/5"
            << "try later"
            << ""
            << "down (code 503)";
        QTest::newRow("service error without a body")
            << Headers{{"Nats-Service-Error", "down"}} << QByteArray() << "6/5"
            << "down"
            << ""
            << "down";
        QTest::newRow("body not UTF-8") << Headers{} << QByteArray("\xff\xfe") << "6/3"
                                        << ""
                                        << ""
                                        << "UTF-8";
        QTest::newRow("body over 4 MiB") << Headers{} << big << "6/4"
                                         << ""
                                         << ""
                                         << "4194305";
        // Only this row makes the reply's Qdx-Vondrel and Qdx-Server replace the vd and sv sent
        // back to the client.
        QTest::newRow("routing names given back")
            << Headers{{"Qdx-Vondrel", "V2"}, {"Qdx-Server", "S2"}} << QByteArray("ok") << "0/0"
            << "ok"
            << ""
            << "";
    }
    void replyBecomesWhatTheClientSees()
    {
        startBackends();
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QString, errorText);
        QFETCH(QString, detail);
        script(headers, body);
        const std::optional<Answer> answer = ask(srv(QStringLiteral("PAYROLL"), QStringLiteral("FIND 42")));
        QVERIFY(answer);
        // The answer must be well-formed in itself before its fields are compared.
        QVERIFY2(WirePeer::problemOf(*answer).isEmpty(), qPrintable(WirePeer::problemOf(*answer)));
        QCOMPARE(answer->status(), status);
        // Rows with an empty expected text skip the tx comparison, while et is always compared.
        if (!text.isEmpty())
            QCOMPARE(answer->text("tx"), text);
        QCOMPARE(answer->text("et"), errorText);
        QVERIFY2(answer->text("dt").contains(detail), qPrintable(answer->text("dt")));
        // True only for the routing-names row, whose first header is Qdx-Vondrel; every other row
        // expects vd and sv as sent.
        const bool named = !headers.isEmpty() && QByteArray(headers.first().first) == "Qdx-Vondrel";
        QCOMPARE(answer->text("vd"), named ? QStringLiteral("V2") : QStringLiteral("*"));
        QCOMPARE(answer->text("sv"), named ? QStringLiteral("S2") : QStringLiteral("PAYROLL"));
    }

    // Sections 1, 4, 5 and 7: what is refused before anything is sent, and where the rest goes.
    void whereRequestsGo_data()
    {
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("vondrel");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("says"); // in tx
        const QString payroll = QStringLiteral("PAYROLL");
        // Nobody subscribes to NOBODY. The qdx gateway still answers it with 0/0, while the strict
        // gateway refuses it with 6/1.
        QTest::newRow("no backend, simulation on") << "qdx" << 6 << "NOBODY"
                                                   << "*"
                                                   << "VARS"
                                                   << "0/0"
                                                   << "SERVERCLASS=KASTRUM";
        QTest::newRow("no backend, simulation off") << "strict" << 6 << "NOBODY"
                                                    << "*"
                                                    << "VARS"
                                                    << "6/1"
                                                    << "NOBODY";
        // Class names with a dot, a wildcard, a blank or 129 characters are refused with 6/2
        // before any forwarding.
        QTest::newRow("class with a dot") << "qdx" << 6 << "a.b"
                                          << "*"
                                          << "VARS"
                                          << "6/2"
                                          << "a.b";
        QTest::newRow("class with a wildcard") << "qdx" << 6 << "pay>"
                                               << "*"
                                               << "VARS"
                                               << "6/2"
                                               << "";
        QTest::newRow("class with a blank") << "qdx" << 6 << "pay roll"
                                            << "*"
                                            << "VARS"
                                            << "6/2"
                                            << "";
        QTest::newRow("class of 129 characters") << "qdx" << 6 << QString(129, u'c') << "*"
                                                 << "VARS"
                                                 << "6/2"
                                                 << "";
        QTest::newRow("Vondrel with a control character") << "qdx" << 6 << payroll << "V\x1b[0m"
                                                          << "VARS"
                                                          << "6/7"
                                                          << "Vondrel";
        // A NUL in the request text or text over 1048576 characters is refused with 4/7.
        QTest::newRow("request text with a NUL") << "qdx" << 6 << payroll << "*" << QString("A") + QChar(0) << "4/7"
                                                 << "NUL";
        QTest::newRow("request text over 1 048 576 characters")
            << "qdx" << 6 << payroll << "*" << QString(1024 * 1024 + 1, u'r') << "4/7"
            << "1048576";
        // On the strict gateway a Server of * reaches the billing route, and the backend sees
        // Qdx-Server as billing in lower case.
        QTest::newRow("Server * names the default class, routed") << "strict" << 6 << "*"
                                                                  << "*"
                                                                  << "SUM"
                                                                  << "0/0"
                                                                  << "BILLED";
        QTest::newRow("a class's route, any letter case") << "strict" << 6 << "Billing"
                                                          << "*"
                                                          << "SUM"
                                                          << "0/0"
                                                          << "BILLED";
        // A ZEB request (kind 1, no server) whose first word is ping follows that word's route.
        // The backend sees Qdx-Type PING and the text unchanged.
        QTest::newRow("ZEB type word's route") << "strict" << 1 << ""
                                               << "*"
                                               << "ping now"
                                               << "0/0"
                                               << "ROUTED PONG";
        // ECHO has no route, so the strict gateway answers itself with the rest of the text.
        QTest::newRow("ZEB without a route: the gateway") << "strict" << 1 << ""
                                                          << "*"
                                                          << "ECHO me"
                                                          << "0/0"
                                                          << "me";
    }
    void whereRequestsGo()
    {
        startBackends();
        QFETCH(QString, gateway);
        QFETCH(int, kind);
        QFETCH(QString, server);
        QFETCH(QString, vondrel);
        QFETCH(QString, text);
        QFETCH(QString, status);
        QFETCH(QString, says);
        script({}, "PAID");
        const int payrollSeen = m_payroll.count();
        Wire::Message message = srv(server, text);
        message.kind = kind;
        message.vondrel = vondrel;
        const std::optional<Answer> answer = ask(message, gateway);
        QVERIFY(answer);
        QCOMPARE(answer->status(), status);
        QVERIFY2(answer->text("tx").contains(says), qPrintable(answer->text("tx").left(200)));
        // Every refusal must leave the payroll count unchanged; refused rows for other classes are
        // only checked for status and text.
        if (status != u"0/0")
            QCOMPARE(m_payroll.count(), payrollSeen); // refused before anything was sent
        if (says == u"ROUTED PONG") {
            const RawBackend::Seen got = m_ping.seen().last();
            QCOMPARE(got.headers.value("Qdx-Kind"), QByteArray("ZEB"));
            QCOMPARE(got.headers.value("Qdx-Type"), QByteArray("PING"));
            QCOMPARE(got.body, QByteArray("ping now"));
        } else if (says == u"BILLED") {
            // The route keeps a class name as the client wrote it; only the * default arrives as
            // billing.
            QCOMPARE(m_billing.seen().last().headers.value("Qdx-Server"),
                     server == u"*" ? QByteArray("billing") : server.toUtf8());
        }
    }

    // Section 6: a client's Cancel of a forwarded no-wait request, and the deadline, each send a cancel
    // notice; a reply after either is dropped.
    void cancelNoticesAndTheDeadline()
    {
        startBackends();
        // A no-wait request to SLOW, which never answers, so only the cancel can end it.
        Wire::Message noWait = srv(QStringLiteral("SLOW"), QStringLiteral("LONG JOB"));
        noWait.waited = 0;
        noWait.operation = 10;
        noWait.requestId = QStringLiteral("CAN1");
        noWait.clientContext = QStringLiteral("Raw.cancel");
        noWait.client = QStringLiteral("0123456789abcdef0123456789abcdef");
        // publish is used instead of ask because no answer is waited for; the reply inbox is still
        // named so a late reply has somewhere to go.
        QVERIFY(
            m_peer.publish(Wire::requestSubject(QStringLiteral("qdx")), m_peer.inbox("CAN1"), Wire::encode(noWait)));
        // The cancel is sent only after the backend has the request, so it concerns a forwarded
        // request.
        QVERIFY(waitFor([this] { return m_slow.count() == 1; }));
        // The cancel identifies its target by the same client, context and request id as the
        // no-wait request.
        QVERIFY(m_peer.publish(Wire::cancelSubject(QStringLiteral("qdx")), {}, Wire::encode([&] {
                                   Wire::Message cancel;
                                   cancel.type = Wire::Type::Cancel;
                                   cancel.client = noWait.client;
                                   cancel.clientContext = noWait.clientContext;
                                   cancel.requestId = noWait.requestId;
                                   return cancel;
                               }())));
        QVERIFY(waitFor([this] { return m_slowCancels.count() == 1; }));
        RawBackend::Seen notice = m_slowCancels.seen().last();
        QCOMPARE(notice.subject, QByteArray("qdx.qdx.srv.slow.cancel"));
        // The notice is one-way: no body and no reply subject.
        QVERIFY(notice.body.isEmpty());
        QVERIFY(notice.reply.isEmpty());
        QCOMPARE(notice.headers.value("Qdx-Version"), QByteArray("1"));
        QCOMPARE(notice.headers.value("Qdx-Gateway"), QByteArray("QDX"));
        QCOMPARE(notice.headers.value("Qdx-Server"), QByteArray("SLOW"));
        QCOMPARE(notice.headers.value("Qdx-Context"), QByteArray("Raw.cancel"));
        QCOMPARE(notice.headers.value("Qdx-Request-Id"), QByteArray("CAN1"));
        // A late reply on the recorded reply subject; the check at the end expects it never to
        // reach the client.
        RawBackend::answer(m_slow.connection(), m_slow.seen().last().reply, "TOO LATE");

        Wire::Message waited = srv(QStringLiteral("SLOW"), QStringLiteral("LONG JOB"));
        // No cancel is sent for this one; with a 300 ms deadline, the second notice can only come
        // from the deadline.
        waited.deadlineMs = 300;
        waited.requestId = QStringLiteral("DL1");
        QVERIFY(m_peer.publish(Wire::requestSubject(QStringLiteral("qdx")), m_peer.inbox("DL1"), Wire::encode(waited)));
        QVERIFY(waitFor([this] { return m_slowCancels.count() == 2; }));
        notice = m_slowCancels.seen().last();
        QCOMPARE(notice.headers.value("Qdx-Request-Id"), QByteArray("DL1"));
        RawBackend::answer(m_slow.connection(), m_slow.seen().last().reply, "TOO LATE");
        // 700 ms is well past the 300 ms deadline, leaving time for either late reply to arrive
        // had it been passed on.
        QVERIFY(!m_peer.next(700)); // neither reply reached the client
    }

    // Section 5: a second reply to one request is dropped; the first stands.
    void secondReplyIsDropped()
    {
        startBackends();
        // The handler answers twice; the first reply becomes the answer, and the 500 ms check
        // afterwards expects nothing more.
        script({}, "ONCE", 2);
        const std::optional<Answer> answer = ask(srv(QStringLiteral("PAYROLL"), QStringLiteral("TWICE")));
        QVERIFY(answer);
        QCOMPARE(answer->text("tx"), QStringLiteral("ONCE"));
        QVERIFY(!m_peer.next(500));
    }

    // Declared last, so it runs after every other test in this class.
    void everythingBalances() { verifyEverythingBalances(); }
};

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestConformanceBackend)
#include "test_conformance_backend.moc"
