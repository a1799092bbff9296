// The NATS server as the suite ships it for shared use: the roles of the authorization example
// (with passwords made for this run) keep a client user to the gateways' subjects and its own inbox,
// and the whole flow still works under them; the roles run-gateway.sh makes; and TLS end to end,
// refused without the CA or for another host name.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/server/backend_server.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <vector>

using namespace GatewayCalls;

namespace {
// Draws 16 bytes from libsodium and hex-encodes them into 32 characters from 0-9 and a-f, so the
// result can be spliced into the server's config text with no quoting; `initTestCase` must have
// run `sodium_init` before the first call.
QByteArray randomPassword()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

// The NATS user is chosen through the process environment, so each test calls this just before it
// builds the client, service or raw connection meant for that user, and switches again before the
// next one. An empty `inboxPrefix` removes the variable instead of setting it empty.
void useNatsUser(const QByteArray &user, const QByteArray &password, const QByteArray &inboxPrefix = {})
{
    qputenv("QDX_NATS_USER", user);
    qputenv("QDX_NATS_PASSWORD", password);
    if (inboxPrefix.isEmpty())
        qunsetenv("QDX_NATS_INBOX_PREFIX");
    else
        qputenv("QDX_NATS_INBOX_PREFIX", inboxPrefix);
}

// Clears all three variables so that the next test function starts with no credentials and no
// inbox prefix.
void forgetNatsUser()
{
    qunsetenv("QDX_NATS_USER");
    qunsetenv("QDX_NATS_PASSWORD");
    qunsetenv("QDX_NATS_INBOX_PREFIX");
}

// A raw connection as the current NATS user, which records the server's refusals.
class RawUser final
{
public:
    // The second argument of `makeOptions` is false here; `tlsEndToEnd` passes true. Returns false
    // if the options or the connect fail, and `m_connection` is set only on success.
    bool connect(const QString &url)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw user"), &error);
        if (!options)
            return false;
        // The handler is installed before connecting, so the server's refusals are recorded from
        // the first moment of the connection.
        natsOptions_SetErrorHandler(options.get(), &RawUser::onError, this);
        natsConnection *raw = nullptr;
        if (natsConnection_Connect(&raw, options.get()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        return true;
    }

    // Subscribes and reports whether anything arrived within `ms` while `meanwhile` ran.
    int received(const char *subject, const std::function<void()> &meanwhile, int ms = 700)
    {
        // The subscribe result is not checked: a refused subscription shows up only as an
        // asynchronous error recorded by `onError`, and the loop below then counts nothing.
        natsSubscription *raw = nullptr;
        natsConnection_SubscribeSync(&raw, m_connection.get(), subject);
        const Nats::Subscription subscription(raw);
        // The flush makes the server register the subscription before `meanwhile` makes the
        // traffic it should catch.
        natsConnection_FlushTimeout(m_connection.get(), 2000);
        meanwhile();
        int count = 0;
        natsMsg *message = nullptr;
        // Counts every message until `ms` passes with none, so the call always takes at least `ms`
        // after the last message; 700 ms by default.
        while (natsSubscription_NextMsg(&message, raw, ms) == NATS_OK) {
            natsMsg_Destroy(message);
            ++count;
        }
        return count;
    }

    // Sends an empty payload carrying `reply` as its reply subject. The publish status is ignored
    // and the result is the flush's, so a publish the server refuses still returns true; the
    // refusal is seen only through `refused`.
    bool publishRequest(const char *subject, const char *reply)
    {
        natsConnection_PublishRequest(m_connection.get(), subject, reply, "", 0);
        return natsConnection_FlushTimeout(m_connection.get(), 2000) == NATS_OK;
    }

    // As with `publishRequest`, only the flush decides the result; whether the server accepted the
    // data is checked with `refused`.
    bool publish(const char *subject, const QByteArray &data)
    {
        natsConnection_Publish(m_connection.get(), subject, data.constData(), int(data.size()));
        return natsConnection_FlushTimeout(m_connection.get(), 2000) == NATS_OK;
    }

    // Whether the server refused something of this connection naming `subject`.
    bool refused(const QByteArray &subject) const
    {
        // The error text is lower-cased for the "permissions violation" match, but `subject` is
        // matched as a case-sensitive substring. Callers use this to be exact: "\">\"" matches
        // only an error naming the quoted subject ">", not one naming "qdx.>", and
        // "qdx.qdx.srv.ledger\"" skips an error about "qdx.qdx.srv.ledger.cancel".
        const QMutexLocker lock(&m_mutex);
        for (const QByteArray &error : m_errors) {
            if (error.toLower().contains("permissions violation") && error.contains(subject))
                return true;
        }
        return false;
    }
    // Whether the server refused anything of this connection so far.
    bool refusedAny() const
    {
        const QMutexLocker lock(&m_mutex);
        for (const QByteArray &error : m_errors) {
            if (error.toLower().contains("permissions violation"))
                return true;
        }
        return false;
    }
    natsConnection *connection() const { return m_connection.get(); }

private:
    // Runs on a thread of the NATS library, not the test's, so appending to `m_errors` is guarded
    // by `m_mutex`, which `refused` and `refusedAny` also take. A null error text is stored as an
    // empty entry.
    static void onError(natsConnection *connection, natsSubscription *, natsStatus, void *closure)
    {
        auto *self = static_cast<RawUser *>(closure);
        const char *text = nullptr;
        natsConnection_GetLastError(connection, &text);
        const QMutexLocker lock(&self->m_mutex);
        self->m_errors.append(QByteArray(text ? text : ""));
    }

    mutable QMutex m_mutex;
    QList<QByteArray> m_errors;
    Nats::Connection m_connection;
};

// Stdout and stderr are merged so that the warning shows everything the program printed. A run
// that does not finish within 30 s, or that exits non-zero, is logged and returns false.
bool run(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAll().constData());
        return false;
    }
    return true;
}
} // namespace

class TestNatsSecurityConfig : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object; `tlsEndToEnd` writes its keys, requests and certificates
    // here, and the server reads them from here.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // libsodium must be initialised before `randombytes_buf`; `sodium_init` returns a negative
    // value only on failure.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    // Runs after every test function, so no user chosen by one test leaks into the next.
    void cleanup() { forgetNatsUser(); }

    void clientUserKeptToItsSubjects()
    {
        // The path is a compile-time macro; the file's @NAME@ placeholders are filled below with
        // passwords made for this run.
        QFile example(QStringLiteral(QDX_AUTHORIZATION_EXAMPLE));
        QVERIFY(example.open(QIODevice::ReadOnly));
        QByteArray config = example.readAll();
        const QByteArray qdxdPassword = randomPassword();
        const QByteArray alicePassword = randomPassword();
        const QByteArray bobPassword = randomPassword();
        // Each `replace` returns the same array, so the chain edits `config` in place.
        config.replace("@QDXD_PASSWORD@", qdxdPassword)
            .replace("@ALICE_PASSWORD@", alicePassword)
            .replace("@BOB_PASSWORD@", bobPassword)
            .replace("@CAPTURE_PASSWORD@", randomPassword())
            .replace("@CAPTURE_STREAM@", "QDX_CAPTURE_QDX")
            .replace("@MONITOR_PASSWORD@", randomPassword())
            .replace("@BACKEND_PASSWORD@", randomPassword())
            .replace("@BACKEND_CLASS@", "VARS");
        // Any @UPPER_CASE@ placeholder still present fails the test here, so a placeholder added
        // to the example without being filled is caught before the server starts.
        QVERIFY(!QString::fromUtf8(config).contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
        NatsServerFixture server;
        server.setExtraConfig(QString::fromUtf8(config));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));

        // qdxd's own user must be chosen before `QdxdService` is built and started.
        useNatsUser("qdxd", qdxdPassword);
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = server.keyFile();
        // With sessions required, the client below starts a session before its requests.
        options.requireSession = true;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));

        // The whole flow as alice, with her own inbox prefix.
        useNatsUser("alice", alicePassword, "_INBOX.alice");
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("alice"), QStringLiteral("pw"), sub), qint16(0));
        Fields f;
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        RecordingCallback sink;
        Fields noWait = f;
        QCOMPARE(send(*client, GatewayOperation::ZEBSend, &sink, noWait), qint16(0));
        // Waits up to 10 s for the no-wait reply's callback.
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, 10000);

        // A second user, bob, whose traffic alice tries to see.
        useNatsUser("bob", bobPassword, "_INBOX.bob");
        RawUser bob;
        QVERIFY(bob.connect(server.url()));
        // Inside a lambda, a failing `QCOMPARE` returns only from the lambda; the test function
        // records the failure and goes on to its own checks.
        const auto bobAsks = [&bob] {
            natsMsg *reply = nullptr;
            QCOMPARE(natsConnection_Request(&reply, bob.connection(), "qdx.qdx.key", "", 0, 5000), NATS_OK);
            natsMsg_Destroy(reply);
        };
        // The environment is switched back to alice so that her raw connection, made next, logs in
        // as her.
        useNatsUser("alice", alicePassword, "_INBOX.alice");
        RawUser alice;
        QVERIFY(alice.connect(server.url()));

        // Each pair of checks asks two things: nothing arrived on the subscription, and the server
        // reported a violation naming that subject. `QTRY_VERIFY` retries because the refusal
        // arrives asynchronously through `onError`.
        QCOMPARE(alice.received("qdx.>", bobAsks), 0);
        QTRY_VERIFY(alice.refused("qdx.>"));
        QCOMPARE(alice.received("_INBOX.bob.>", bobAsks), 0);
        QTRY_VERIFY(alice.refused("_INBOX.bob.>"));
        QCOMPARE(alice.received("$KV.>",
                                [&] {
                                    qint16 s = 0;
                                    QCOMPARE(
                                        startSession(*client, name, QStringLiteral("alice"), QStringLiteral("pw"), s),
                                        qint16(0));
                                }),
                 0);
        QTRY_VERIFY(alice.refused("$KV.>"));
        QCOMPARE(alice.received(">", bobAsks), 0);
        // The quotes make the match exact; a bare ">" would also match the earlier errors about
        // "qdx.>" and the other patterns.
        QTRY_VERIFY(alice.refused("\">\""));

        // Publishing into the store or its API is refused, and the session stays.
        alice.publish("$JS.API.STREAM.PURGE.KV_qdxd_sessions", "{}");
        QTRY_VERIFY(alice.refused("$JS.API.STREAM.PURGE.KV_qdxd_sessions"));
        alice.publish("$KV.qdxd_sessions.qdx.s.0123", "forged");
        QTRY_VERIFY(alice.refused("$KV.qdxd_sessions.qdx.s.0123"));
        QVariant qdxName = name, tag, userId, zebId, depth, replay;
        QCOMPARE(client->QueryStatus(qdxName, tag, userId, zebId, depth, replay), qint16(-1));
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
    }

    // The backend role: it serves its own class in the queue group and answers the service protocol's
    // discovery (which only the monitor user may ask), and it answers only the requests it received. It cannot read the clients' inboxes or
    // the store, send requests as a client, or forge the answer to another class's request in flight.
    void backendKeptToItsClass()
    {
        QFile example(QStringLiteral(QDX_AUTHORIZATION_EXAMPLE));
        QVERIFY(example.open(QIODevice::ReadOnly));
        QByteArray config = example.readAll();
        // A second backend user of the same role, for the class ledger.
        const QRegularExpression role(QStringLiteral("BACKEND = (\\{.*?\\n  \\})"),
                                      QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch found = role.match(QString::fromUtf8(config));
        QVERIFY(found.hasMatch());
        // The ledger user gets the same role text with its class placeholder filled with "ledger"
        // instead of the class used below.
        const QByteArray ledgerRole = found.captured(1).toUtf8().replace("@BACKEND_CLASS@", "ledger");
        const QByteArray qdxdPassword = randomPassword();
        const QByteArray alicePassword = randomPassword();
        const QByteArray backendPassword = randomPassword();
        const QByteArray ledgerPassword = randomPassword();
        const QByteArray bobPassword = randomPassword();
        const QByteArray monitorPassword = randomPassword();
        // Inserts the ledger user as the first entry of the users list. This depends on the exact
        // text "  users: [\n"; if it is absent the replace does nothing and the ledger user cannot
        // log in.
        config.replace("  users: [\n", "  users: [\n    { user: \"ledger\", password: \"" + ledgerPassword
                                           + "\", permissions: " + ledgerRole + " }\n");
        // The ledger entry already has its class filled in, so "payroll" here fills only the
        // original backend role.
        config.replace("@QDXD_PASSWORD@", qdxdPassword)
            .replace("@ALICE_PASSWORD@", alicePassword)
            .replace("@BOB_PASSWORD@", bobPassword)
            .replace("@CAPTURE_PASSWORD@", randomPassword())
            .replace("@CAPTURE_STREAM@", "QDX_CAPTURE_QDX")
            .replace("@MONITOR_PASSWORD@", monitorPassword)
            .replace("@BACKEND_PASSWORD@", backendPassword)
            .replace("@BACKEND_CLASS@", "payroll");
        QVERIFY(!QString::fromUtf8(config).contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
        NatsServerFixture server;
        server.setExtraConfig(QString::fromUtf8(config));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));

        useNatsUser("qdxd", qdxdPassword);
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = server.keyFile();
        options.simulate = false; // only a backend answers a class
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));

        useNatsUser("backend", backendPassword);
        Backend::Server::Options payrollOptions;
        payrollOptions.gateway = name;
        payrollOptions.serverClass = QStringLiteral("PAYROLL");
        payrollOptions.name = QStringLiteral("payroll-svc");
        Backend::Server payroll(payrollOptions);
        // Every PAYROLL request is answered at once with "PAID " followed by the request's text,
        // e.g. "RUN 1" becomes "PAID RUN 1", checked below.
        QVERIFY2(payroll.start(
                     [](const Backend::Incoming &request, const Backend::Responder &responder) {
                         responder.answer({0, 0, QStringLiteral("PAID ") + request.text, {}, {}});
                     },
                     &error),
                 qPrintable(error));

        // The ledger backend keeps its requests until the test answers them.
        useNatsUser("ledger", ledgerPassword);
        // `held` is appended from the ledger handler and read from the test, so both go through
        // `heldMutex`.
        QMutex heldMutex;
        QList<Backend::Responder> held;
        Backend::Server::Options ledgerOptions;
        ledgerOptions.gateway = name;
        ledgerOptions.serverClass = QStringLiteral("LEDGER");
        ledgerOptions.name = QStringLiteral("ledger-svc");
        Backend::Server ledger(ledgerOptions);
        QVERIFY2(ledger.start(
                     [&](const Backend::Incoming &, const Backend::Responder &responder) {
                         const QMutexLocker lock(&heldMutex);
                         held.append(responder);
                     },
                     &error),
                 qPrintable(error));
        const auto heldCount = [&] {
            const QMutexLocker lock(&heldMutex);
            return held.size();
        };

        // A real round trip through qdxd, as alice.
        useNatsUser("alice", alicePassword, "_INBOX.alice");
        auto client = GatewayFactory::createClient();
        const auto srv = [&name](const QString &serverClass, const QString &request) {
            Fields f;
            f.qdxName = name;
            f.server = serverClass;
            f.request = request;
            return f;
        };
        Fields waited = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN 1"));
        QCOMPARE(send(*client, GatewayOperation::SRVSendWait, nullptr, waited), qint16(0));
        QCOMPARE(waited.replyStatus, qint16(0));
        // The reply's text comes back in the `request` field of the same `Fields`.
        QCOMPARE(waited.request, QStringLiteral("PAID RUN 1"));

        // Discovery is not a client's to ask: bob cannot have a backend (or qdxd) answer into alice's inbox.
        useNatsUser("bob", bobPassword, "_INBOX.bob");
        RawUser bob;
        QVERIFY(bob.connect(server.url()));
        useNatsUser("alice", alicePassword, "_INBOX.alice");
        RawUser alice;
        QVERIFY(alice.connect(server.url()));
        // Bob asks for discovery with alice's inbox as the reply subject: alice must get nothing,
        // bob must be refused, and alice must be refused nothing.
        QCOMPARE(alice.received("_INBOX.alice.>", [&] { bob.publishRequest("$SRV.PING", "_INBOX.alice.planted"); }), 0);
        QTRY_VERIFY(bob.refused("$SRV.PING"));
        QVERIFY(!alice.refusedAny());

        // It is the monitor's: it asks, and the backends and qdxd answer into its inbox.
        useNatsUser("monitor", monitorPassword, "_INBOX.monitor");
        RawUser monitor;
        QVERIFY(monitor.connect(server.url()));
        // Three verbs times two services make six requests. Each answer's "name" must equal the
        // service, and its "type" is built from the lower-cased verb, e.g. PING to "payroll-svc"
        // expects "io.nats.micro.v1.ping_response".
        for (const char *verb : {"PING", "INFO", "STATS"}) {
            for (const char *service : {"payroll-svc", "qdxd"}) {
                const QByteArray subject = QByteArray("$SRV.") + verb + '.' + service;
                natsMsg *raw = nullptr;
                QCOMPARE(natsConnection_RequestString(&raw, monitor.connection(), subject.constData(), "", 5000),
                         NATS_OK);
                const Nats::Message reply(raw);
                const QJsonObject answer = QJsonDocument::fromJson(Nats::payload(raw)).object();
                QCOMPARE(answer.value(u"name").toString(), QString::fromLatin1(service));
                QCOMPARE(answer.value(u"type").toString(),
                         QStringLiteral("io.nats.micro.v1.%1_response").arg(QString::fromLatin1(verb).toLower()));
            }
        }
        QVERIFY(!monitor.refusedAny());

        // What the backend user may not do.
        useNatsUser("backend", backendPassword);
        RawUser backend;
        QVERIFY(backend.connect(server.url()));
        const auto aliceAsks = [&] {
            Fields f = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN 2"));
            QCOMPARE(send(*client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        };
        const auto aliceLogsOn = [&] {
            qint16 sub = 0;
            QCOMPARE(startSession(*client, name, QStringLiteral("alice"), QStringLiteral("pw"), sub), qint16(0));
        };
        RecordingCallback peekSink;
        // Rows of a subject the backend user must not receive and the action that would put
        // traffic on it while it listens.
        const struct
        {
            const char *subject;
            std::function<void()> meanwhile;
        } unreadable[] = {
            {"_INBOX.>", aliceAsks},
            {"_INBOX.alice.>", aliceAsks},
            {"qdx.*.req", aliceAsks},
            {"qdx.qdx.srv.ledger",
             [&] {
                 Fields f = srv(QStringLiteral("LEDGER"), QStringLiteral("PEEK"));
                 QCOMPARE(send(*client, GatewayOperation::SRVSend, &peekSink, f), qint16(0));
                 // The PEEK request is held by the ledger backend; its answer is given at the end
                 // of the test, which `peekSink` waits for.
                 QTRY_COMPARE_WITH_TIMEOUT(heldCount(), 1, Patience);
             }},
            {"$KV.>", aliceLogsOn},
        };
        // Each row must deliver nothing and produce a refusal naming its subject; `QTRY_VERIFY2`
        // prints the subject on failure.
        for (const auto &row : unreadable) {
            QCOMPARE(backend.received(row.subject, row.meanwhile), 0);
            QTRY_VERIFY2(backend.refused(row.subject), row.subject);
        }
        // Publishing as a client, into the session store, into its API or into a client's inbox
        // must each be refused.
        for (const char *subject : {"qdx.qdx.req", "$KV.qdxd_sessions.qdx.s.0123",
                                    "$JS.API.STREAM.PURGE.KV_qdxd_sessions", "_INBOX.alice.X"}) {
            backend.publish(subject, "forged");
            QTRY_VERIFY2(backend.refused(subject), subject);
        }

        // The backend learns qdxd's inbox from a request of its own class and answers it once; the
        // answer to a ledger request in flight, on a neighbouring subject of that inbox, is not its to give.
        payroll.stop();
        natsSubscription *queue = nullptr;
        QCOMPARE(natsConnection_QueueSubscribeSync(&queue, backend.connection(), "qdx.qdx.srv.payroll", "qdx-srv"),
                 NATS_OK);
        const Nats::Subscription payrollQueue(queue);
        QCOMPARE(natsConnection_FlushTimeout(backend.connection(), 2000), NATS_OK);
        RecordingCallback sink;
        Fields own = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN 3"));
        QCOMPARE(send(*client, GatewayOperation::SRVSend, &sink, own), qint16(0));
        natsMsg *asked = nullptr;
        QCOMPARE(natsSubscription_NextMsg(&asked, queue, 5000), NATS_OK);
        const Nats::Message askedMessage(asked);
        const QByteArray replySubject(natsMsg_GetReply(asked));
        QVERIFY(!replySubject.isEmpty());
        // The raw backend answers on the reply subject it learned, and the client's callback then
        // sees that text.
        QVERIFY(backend.publish(replySubject.constData(), "PAID BY HAND"));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("PAID BY HAND"));

        Fields other = srv(QStringLiteral("LEDGER"), QStringLiteral("BALANCE"));
        QCOMPARE(send(*client, GatewayOperation::SRVSend, &sink, other), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(heldCount(), 2, Patience);
        const QByteArray inbox = replySubject.left(replySubject.lastIndexOf('.'));
        // The last token of the reply subject is read in base 36. The loop publishes to the next
        // eight tokens in base 36; e.g. a token "a" (10) gives "b" through "i" (11 to 18), which
        // covers a neighbouring request's reply subject. The server must refuse them, naming the
        // inbox.
        const qint64 token = replySubject.mid(replySubject.lastIndexOf('.') + 1).toLongLong(nullptr, 36);
        for (qint64 next = token + 1; next <= token + 8; ++next)
            backend.publish(inbox + '.' + QByteArray::number(next, 36), "FORGED");
        QTRY_VERIFY(backend.refused(inbox));
        {
            const QMutexLocker lock(&heldMutex);
            // The held BALANCE responder still answers after the forged publishes, and the client
            // receives this answer, not "FORGED".
            QVERIFY(held.last().answer({0, 0, QStringLiteral("BALANCE 100"), {}, {}}));
        }
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 2, Patience);
        QCOMPARE(sink.calls.last().args.at(2).toString(), QStringLiteral("BALANCE 100"));
        // `held.first()` is the PEEK request held from the table above; answering it completes
        // `peekSink`.
        QVERIFY(held.first().answer({0, 0, QStringLiteral("PEEKED"), {}, {}}));
        QTRY_COMPARE_WITH_TIMEOUT(peekSink.calls.size(), 1, Patience);
    }

    // The roles scripts/run-gateway.sh --secure makes: its backend user serves the one class it is
    // made for (BACKEND_CLASS), its requests and cancel notices, and no other class.
    void runGatewayBackendServesOneClass()
    {
        QTemporaryDir dir;
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The class is given as "Ledger" while the subjects checked below are all lower case.
        environment.insert(QStringLiteral("BACKEND_CLASS"), QStringLiteral("Ledger"));
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("bash"),
                     {QStringLiteral(QDX_RUN_GATEWAY_SCRIPT), QStringLiteral("--write-authorization"), dir.path()});
        QVERIFY(script.waitForFinished(30000));
        // The script's stderr is shown when it exits non-zero.
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
        QFile roles(dir.filePath(QStringLiteral("authorization.conf")));
        QVERIFY(roles.open(QIODevice::ReadOnly));
        // The written roles file must not be readable by group or others.
        QCOMPARE(roles.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        const QString config = QString::fromUtf8(roles.readAll());
        // Every placeholder must have been filled by the script.
        QVERIFY(!config.contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
        QFile password(dir.filePath(QStringLiteral("backend.password")));
        QVERIFY(password.open(QIODevice::ReadOnly));
        NatsServerFixture server;
        server.setExtraConfig(config);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));

        // The backend's password comes from the file the script wrote, with its trailing newline
        // trimmed.
        useNatsUser("backend", password.readAll().trimmed());
        RawUser backend;
        QVERIFY(backend.connect(server.url()));
        std::vector<Nats::Subscription> subscriptions;
        // The first two subjects belong to the class the script was given; the third belongs to
        // another class and must be refused.
        for (const char *subject : {"qdx.qdx.srv.ledger", "qdx.qdx.srv.ledger.cancel", "qdx.qdx.srv.payroll"}) {
            natsSubscription *raw = nullptr;
            QCOMPARE(natsConnection_SubscribeSync(&raw, backend.connection(), subject), NATS_OK);
            subscriptions.emplace_back(raw);
        }
        QCOMPARE(natsConnection_FlushTimeout(backend.connection(), 5000), NATS_OK);
        // Refusals come in the order of the subscriptions: once the last one's has come, any other would have.
        QTRY_VERIFY(backend.refused("qdx.qdx.srv.payroll"));
        // The trailing quote limits the match to the ledger subject itself, so an error about
        // "qdx.qdx.srv.ledger.cancel" does not count here; that one is checked on the next line.
        QVERIFY(!backend.refused("qdx.qdx.srv.ledger\""));
        QVERIFY(!backend.refused("qdx.qdx.srv.ledger.cancel"));
    }

    void tlsEndToEnd()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("openssl is not installed (scripts/deps.sh installs it)");
        const QString folder = m_dir.path();
        QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=DNS:localhost\n");
        ext.close();
        // Each key is a P-256 EC key, written unencrypted (-nodes) so the server can load it
        // without a passphrase.
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        // A self-signed CA certificate, valid for one day.
        QVERIFY(run(openssl,
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                        + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                      QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                                      QStringLiteral("-subj"), QStringLiteral("/CN=Kelvo test CA")},
                    folder));
        // The server's key and a signing request for CN=localhost.
        QVERIFY(run(openssl,
                    QStringList{QStringLiteral("req")} + ec
                        + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                      QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                      QStringLiteral("/CN=localhost")},
                    folder));
        // The CA signs the request and adds the subjectAltName from server.ext; -CAcreateserial
        // writes the serial file that openssl needs.
        QVERIFY(run(openssl,
                    {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                     QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                     QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                     QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                    folder));
        NatsServerFixture server;
        // The tls block points the server at the certificate and key made above.
        server.setExtraConfig(
            QStringLiteral("tls {\n  cert_file: \"%1\"\n  key_file: \"%2\"\n}\n")
                .arg(m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key"))));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // Both URLs reach the same server: one by the certificate's name, one by an address the
        // certificate does not name.
        const QString byName = QStringLiteral("tls://localhost:%1").arg(server.port());
        const QString byAddress = QStringLiteral("tls://127.0.0.1:%1").arg(server.port());

        // The CA path is put into the environment before the service and the client are built, and
        // both are expected to trust the server through it.
        qputenv("QDX_NATS_CA", m_dir.filePath(QStringLiteral("ca.pem")).toLocal8Bit());
        QdxdOptions options;
        options.server = byName;
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = server.keyFile();
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));

        auto client = GatewayFactory::createClient();
        Fields f;
        f.qdxName = byName + QStringLiteral("/QDX");
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        qint16 sub = 0;
        QCOMPARE(startSession(*client, f.qdxName.toString(), QStringLiteral("tina"), QStringLiteral("pw"), sub),
                 qint16(0));

        // Another host name than the certificate's: refused, with the reason.
        Fields wrongHost = f;
        wrongHost.qdxName = byAddress + QStringLiteral("/QDX");
        // The same client refuses the address URL; `ErrorText` with SendFailed and Unreachable
        // must explain why and name the host.
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, wrongHost), GatewayStatus::Unreachable);
        qint16 failed = GatewayStatus::SendFailed;
        qint16 unreachable = GatewayStatus::Unreachable;
        const QString hostText = client->ErrorText(failed, unreachable);
        QVERIFY2(hostText.contains(u"cannot be reached") && hostText.contains(u"127.0.0.1"), qPrintable(hostText));

        // Without the CA the server's certificate is not trusted: refused.
        qunsetenv("QDX_NATS_CA");
        QString optionsError;
        Nats::Options plain = Nats::makeOptions(byName, true, QStringLiteral("no CA"), &optionsError);
        QVERIFY(plain);
        natsConnection *raw = nullptr;
        const natsStatus status = natsConnection_Connect(&raw, plain.get());
        // Wrapped even on failure, so that any connection the library handed back is released.
        const Nats::Connection refused(raw);
        QVERIFY(status != NATS_OK);
        const QString text = Nats::errorText(status);
        // The error text may name the failure in any of three ways; each is accepted.
        QVERIFY2(text.contains(u"SSL", Qt::CaseInsensitive) || text.contains(u"certificate", Qt::CaseInsensitive)
                     || text.contains(u"verif", Qt::CaseInsensitive),
                 qPrintable(text));
    }
};

QTEST_MAIN(TestNatsSecurityConfig)
#include "test_nats_security_config.moc"
