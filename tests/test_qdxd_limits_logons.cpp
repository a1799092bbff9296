// qdxd on a shared NATS server: logons are checked on a pool of their own and refused past its
// queue, names that are no user never stand before a user's check; replies go only to inbox subjects; the limits are settings; a logon whose session cannot be
// stored fails.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/raw_wire_client.h"
#include "tests/support/test_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using namespace GatewayCalls;
using namespace RawWire;

class TestQdxdLimitsLogons final : public QObject
{
    Q_OBJECT

private:
    // One temporary directory serves every test in the case; each test writes under its own file
    // name (users-pool, users-busy, users-flood, limits.conf), so no two tests share a users file.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, so the
    // check accepts both good results before any test runs.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // Fault: argon2 ran on the one delivery thread; a QDX INFO behind 20 logons took 1.5 s. The logons
    // are a real user's with a wrong password, so each costs a check (a name that is no user costs
    // none and is refused at once from a lane of its own, which would race the INFO, not wait for it).
    void logonsDoNotHoldUpOtherRequests()
    {
        // Each test starts its own NATS server fixture, so subjects, buckets and STATS counts from
        // one test never reach another.
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-pool"));
        QByteArray password("pw-pool");
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("pool"), password, &error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.usersFile = file;
        // A single logon worker runs the password checks one after another, so an INFO stuck
        // behind them would come back only after most of the twenty logon replies.
        options.logonWorkers = 1;
        // Without a high lockout count, later guesses for "pool" could be refused as locked
        // without a check, and the test would no longer measure time spent checking.
        options.lockoutFailures = 1000; // every wrong password is checked, none refused as locked
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));

        // All twenty logons are sent before the INFO, so the INFO sits behind every one of them on
        // the request subject.
        const int logons = 20;
        for (int i = 0; i < logons; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("logon%1").arg(i)),
                             sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("pool"),
                                            QByteArray("guess") + QByteArray::number(i))));
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("R1"))));
        int logonReplies = 0;
        bool infoAnswered = false;
        int logonsBeforeInfo = -1;
        // Replies are read until both the INFO and all logons are counted; if next returns no
        // message first, the loop ends and the checks below fail.
        while (std::optional<Wire::Message> reply = raw.next(10000)) {
            if (reply->type == Wire::Type::Reply && reply->requestId == u"R1") {
                infoAnswered = true;
                // The count taken here is how many logon replies came before the INFO reply; for
                // example 3 means the INFO came back after three of the twenty checks.
                logonsBeforeInfo = logonReplies;
            } else {
                // Any reply other than R1 is taken as a logon reply, and each must be a refused
                // session because every password is a wrong guess.
                QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonRefused));
                ++logonReplies;
            }
            if (infoAnswered && logonReplies == logons)
                break;
        }
        QVERIFY(infoAnswered);
        QCOMPARE(logonReplies, logons);
        qInfo("QDX INFO answered after %d of %d logon replies", logonsBeforeInfo, logons);
        // Answered while logons were still being checked, not behind them.
        QVERIFY2(logonsBeforeInfo < logons / 2, qPrintable(QString::number(logonsBeforeInfo)));
        // Fault: refused from the pool, the logons were missing from the gateway's STATS errors.
        natsMsg *answer = nullptr;
        // This asks the NATS service framework STATS subject for qdxd, with an empty payload, and
        // waits up to 10000 ms for the answer.
        QCOMPARE(natsConnection_Request(&answer, raw.connection(), "$SRV.STATS.qdxd", "", 0, 10000), NATS_OK);
        const QByteArray stats(natsMsg_GetData(answer), natsMsg_GetDataLength(answer));
        natsMsg_Destroy(answer);
        // Only the first entry of the endpoints array is read and checked.
        const QJsonObject endpoint =
            QJsonDocument::fromJson(stats).object().value(u"endpoints").toArray().first().toObject();
        // Each of the twenty refused logons must be counted as an endpoint error, and last_error
        // must carry some text.
        QCOMPARE(endpoint.value(u"num_errors").toInteger(), qint64(logons));
        QVERIFY2(!endpoint.value(u"last_error").toString().isEmpty(), stats.constData());
    }

    // Past the queue every logon is busy, a user's or a name that is no user: "busy" tells no name.
    void logonsPastTheQueueAreBusy()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-busy"));
        QByteArray password("pw-busy");
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("busy"), password, &error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.usersFile = file;
        // One worker with a queue of two lets one check run and two wait; logons beyond that are
        // turned away as busy.
        options.logonWorkers = 1;
        options.logonQueue = 2;
        options.lockoutFailures = 1000;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const int logons = 12;
        for (int i = 0; i < logons; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QString::number(i)),
                             sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("busy"), "x")));
        // The unknown name is sent last, once the queue has filled, and its inbox ends in
        // ".nobody" so its reply can be picked out by subject.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("nobody")),
                         sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("nobody"), "x")));
        QByteArray subject;
        int busy = 0, refused = 0;
        // The loop runs logons + 1 times because the twelve user logons and the one unknown name
        // each get a reply.
        for (int i = 0; i <= logons; ++i) {
            const std::optional<Wire::Message> reply = raw.next(10000, &subject);
            QVERIFY(reply);
            QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
            if (subject.endsWith(".nobody")) {
                // The unknown name must get the same LogonBusy as a user's logon, so the
                // sub-status does not show whether the name exists.
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonBusy));
                ++busy;
                continue;
            }
            if (reply->subStatus == GatewayStatus::LogonBusy) {
                QVERIFY2(reply->text.contains(u"busy"), qPrintable(reply->text));
                ++busy;
            } else {
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonRefused));
                ++refused;
            }
        }
        // The test requires at least two refusals, since the worker and queue places are checked,
        // and at least one busy, but leaves the exact split to timing.
        QVERIFY2(busy > 0 && refused >= 2, qPrintable(QStringLiteral("%1 busy, %2 refused").arg(busy).arg(refused)));
        // The service's busy counter must equal the busy replies seen here, the unknown name's
        // reply included.
        QCOMPARE(service.counters().logonsBusy, quint64(busy));
    }

    // Fault: a stream of logons for names that are no user kept the check queue full: a real user got
    // 5/11 five times in six. Such names cost no check and wait on a lane of their own; their refusal
    // is still held as long as a user's wrong password would be.
    void realUsersGetThroughAFloodOfUnknownNames()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-flood"));
        QByteArray password("pw-alice");
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("alice"), password, &error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.usersFile = file;
        options.logonWorkers = 1;
        // With one worker and four queue places, unknown names holding queue places would turn
        // alice's logons away as busy.
        options.logonQueue = 4;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));

        // Sixty unknown names over three rounds gives twenty per round, each round followed by one
        // logon of alice with her right password.
        const int bogus = 60;
        const int rounds = 3;
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < bogus / rounds; ++i)
                QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("bogus")),
                                 sessionMessage(Wire::Type::StartSession, randomClient(),
                                                QStringLiteral("nobody%1-%2").arg(round).arg(i), "guess")));
            QVERIFY(raw.send(
                Requests, raw.inbox(QStringLiteral("alice%1").arg(round)),
                sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("alice"), "pw-alice")));
        }
        int alice = 0, refused = 0;
        QByteArray subject;
        // The loop ends after 63 replies: sixty refusals plus three logons of alice.
        while (alice + refused < bogus + rounds) {
            // A 20000 ms wait is used here because refusals of unknown names are held as long as a
            // wrong-password check.
            const std::optional<Wire::Message> reply = raw.next(20000, &subject);
            QVERIFY2(reply, qPrintable(QStringLiteral("%1 logons of alice and %2 refusals").arg(alice).arg(refused)));
            if (subject.contains(".alice")) {
                // Each of alice's replies must succeed with status 0 and carry a sealed token.
                QCOMPARE(reply->status, qint64(0));
                QVERIFY(!reply->sealedToken.isEmpty());
                ++alice;
            } else {
                QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonRefused));
                ++refused;
            }
        }
        QCOMPARE(alice, rounds);
        // No logon may be turned busy, which shows the unknown names never took the four queue
        // places.
        QCOMPARE(service.counters().logonsBusy, quint64(0));
    }

    // Fault: replies went to any subject the request named, with qdxd's own permissions (its bucket).
    void repliesGoOnlyToInboxSubjects()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        // Two reply prefixes are allowed: the usual inbox and a custom one, each ending in a dot.
        options.replyPrefixes = {QStringLiteral("_INBOX."), QStringLiteral("_QDX_alice.")};
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        natsSubscription *rawTrap = nullptr;
        // A ">" subscription sees every message on the server, requests and replies alike, so a
        // reply sent to any refused subject would be caught.
        QCOMPARE(natsConnection_SubscribeSync(&rawTrap, raw.connection(), ">"), NATS_OK);
        const Nats::Subscription trap(rawTrap);
        natsSubscription *rawCustom = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&rawCustom, raw.connection(), "_QDX_alice.>"), NATS_OK);
        const Nats::Subscription custom(rawCustom);
        // Flushing makes sure both subscriptions are registered on the server before the first
        // request is sent.
        raw.flush();

        const QString client = randomClient();
        // Each subject here must be refused: a session bucket key, the request subject, names
        // outside any prefix, near misses of a prefix (_INBOXES.x, _QDX_alicex.1), the bare
        // _INBOX, an empty token, a trailing dot and wildcards.
        const QList<QByteArray> refused{"$KV.qdxd_sessions.qdx." + client.toLatin1(),
                                        "qdx.qdx.req",
                                        "evil",
                                        "_INBOX",
                                        "_INBOXES.x",
                                        "_QDX_alicex.1",
                                        "_INBOX..x",
                                        "_INBOX.x.",
                                        "_INBOX.*",
                                        "_INBOX.x.>"};
        int n = 0;
        for (const QByteArray &subject : refused) {
            // Each refused subject gets a plain INFO and a delayed one, so both the immediate and
            // the delayed reply paths drop their reply.
            QVERIFY(raw.send(Requests, subject, request(client, QStringLiteral("INFO"), QString::number(++n))));
            QVERIFY(
                raw.send(Requests, subject, request(client, QStringLiteral("INFO !delay=5"), QString::number(++n))));
        }
        // A custom-prefix subject that meets the dot rule must get its reply, read below from the
        // custom subscription.
        QVERIFY(raw.send(Requests, "_QDX_alice.1", request(client, QStringLiteral("INFO"), QStringLiteral("custom"))));
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("1")),
                         request(client, QStringLiteral("INFO !delay=20"), QStringLiteral("inbox"))));
        // raw.next reads the client's own inbox, which receives only the reply named "inbox".
        const std::optional<Wire::Message> mine = raw.next(5000);
        QVERIFY(mine);
        QCOMPARE(mine->requestId, QStringLiteral("inbox"));
        const std::optional<Wire::Message> viaCustom = RawClient::nextOn(custom.get(), 5000);
        QVERIFY(viaCustom);
        QCOMPARE(viaCustom->requestId, QStringLiteral("custom"));
        // Every message the trap saw is a request or the two replies above: nothing went elsewhere.
        int replies = 0;
        QByteArray subject;
        // The trap is drained until it stays quiet for 300 ms; requests seen here are skipped and
        // only replies are counted and their subjects checked.
        while (const std::optional<Wire::Message> seen = RawClient::nextOn(trap.get(), 300, &subject)) {
            if (seen->type == Wire::Type::Reply) {
                ++replies;
                QVERIFY2(subject.startsWith("_INBOX.raw") || subject == "_QDX_alice.1", subject.constData());
            }
        }
        QCOMPARE(replies, 2);
        // Two dropped replies per refused subject: ten subjects give twenty.
        QCOMPARE(service.counters().repliesDropped, quint64(2 * refused.size()));
        // No delayed request addressed to a refused subject may remain held once its reply is
        // dropped.
        QCOMPARE(service.delayedInHand(), 0);
    }

    void replyPrefixSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("prefixes"); // empty: refused
        // Without --reply-prefix only "_INBOX." is allowed.
        QTest::newRow("default") << QStringList{} << QStringList{QStringLiteral("_INBOX.")};
        // The value is a comma-separated list, and a prefix without a trailing dot gets one, so
        // "_INBOX" becomes "_INBOX.".
        QTest::newRow("two") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("_INBOX,_QDX_alice.")}
                             << QStringList{QStringLiteral("_INBOX."), QStringLiteral("_QDX_alice.")};
        // A system subject, a wildcard, a blank inside a prefix or an empty token between dots
        // each make parsing fail.
        QTest::newRow("system subject") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("$KV.")}
                                        << QStringList{};
        QTest::newRow("wildcard") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("_INBOX.*")}
                                  << QStringList{};
        QTest::newRow("blank") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("a b")} << QStringList{};
        QTest::newRow("empty token") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("a..b")}
                                     << QStringList{};
    }
    void replyPrefixSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, prefixes);
        QString error;
        // The program name and --gateway QDX are put before each row's arguments, so rows differ
        // only in their reply prefix.
        const auto options = QdxdOptions::parse(
            QStringList{QStringLiteral("qdxd"), QStringLiteral("--gateway"), QStringLiteral("QDX")} + arguments,
            &error);
        // An empty expected list means parsing must fail with an error that names the reply
        // prefix.
        if (prefixes.isEmpty()) {
            QVERIFY(!options);
            QVERIFY2(error.contains(u"reply prefix"), qPrintable(error));
        } else {
            QVERIFY2(options, qPrintable(error));
            QCOMPARE(options->replyPrefixes, prefixes);
        }
    }

    void limitSettings()
    {
        QString error;
        auto options =
            QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--gateway"), QStringLiteral("QDX")}, &error);
        QVERIFY(options);
        // These are the limits used when neither a config file nor a flag sets them.
        QCOMPARE(options->maxClients, 10000);
        QCOMPARE(options->heldPerClient, 10000);
        QCOMPARE(options->heldMiBPerClient, 64);
        QCOMPARE(options->heldTotal, 100000);
        QCOMPARE(options->heldMiBTotal, 256);
        QCOMPARE(options->logonWorkers, 2);
        QCOMPARE(options->logonQueue, 64);
        const QString file = m_dir.filePath(QStringLiteral("limits.conf"));
        // The file sets the gateway, three limits and two reply prefixes, the second of them
        // without a trailing dot.
        QVERIFY(TestFiles::write(
            file,
            "gateways = QDX\nmax_clients = 50\nheld_total = 7\nlogon_workers = 3\nreply_prefixes = _INBOX., _QDX_\n"));
        // The command line overrides the file: held_total is 7 in the file and --held-total 9 on
        // the command line, so 9 is expected.
        options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file,
                                      QStringLiteral("--held-total"), QStringLiteral("9")},
                                     &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->maxClients, 50);
        QCOMPARE(options->heldTotal, 9);
        QCOMPARE(options->logonWorkers, 3);
        // The file's prefixes are split at the comma, the space before "_QDX_" is dropped and a
        // trailing dot is added.
        QCOMPARE(options->replyPrefixes, QStringList({QStringLiteral("_INBOX."), QStringLiteral("_QDX_.")}));
        // A zero for --held-per-client makes parsing fail, and the error names the flag.
        QVERIFY(!QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--gateway"), QStringLiteral("QDX"),
                                     QStringLiteral("--held-per-client"), QStringLiteral("0")},
                                    &error));
        QVERIFY2(error.contains(u"--held-per-client"), qPrintable(error));
    }

    // Fault: a logon was answered 0 although its session could not be stored, so none existed.
    void logonWhoseSessionCannotBeStoredFails()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        // With the session store on, the service keeps sessions in SessionStore::Bucket, which
        // this test deletes after start.
        options.sessionStore = true;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        // The bucket goes away under the running service (deleted, or its server out of room).
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        jsCtx *rawJs = nullptr;
        QCOMPARE(natsConnection_JetStream(&rawJs, raw.connection(), nullptr), NATS_OK);
        const Nats::JetStream js(rawJs);
        // The bucket is deleted only once the service has started with it in place, so the failure
        // comes at logon, not at start.
        QCOMPARE(js_DeleteKeyValue(js.get(), SessionStore::Bucket), NATS_OK);

        // The logon goes through the gateway client rather than the raw wire, so the status and
        // text it returns are checked as a caller sees them.
        auto client = GatewayFactory::createClient();
        QString user = QStringLiteral("gus"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z1"),
                node = QStringLiteral("N1");
        QVariant name = server.qdxName(QStringLiteral("QDX"));
        // sub starts at 0 and is filled by StartSession with the sub-status of the result.
        qint16 sub = 0;
        // The logon must fail with SessionFailed, since no session could be stored for it.
        QCOMPARE(client->StartSession(user, password, zeb, node, sub, name), GatewayStatus::SessionFailed);
        // A deleted bucket does not answer at all: the store is named as out of reach.
        QCOMPARE(sub, GatewayStatus::SessionStoreUnavailable);
        // The error text for this status and sub-status pair must say the session store cannot be
        // reached.
        QVERIFY(client->ErrorText(GatewayStatus::SessionFailed, sub).contains(u"cannot reach its session store"));
        QVariant tag, userId, zebId, depth, replay;
        // After the failed logon the service still answers a status query with 0.
        QCOMPARE(client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(0));
    }
};

// QTEST_MAIN builds a main that runs initTestCase first and then each private slot as a test
// function.
QTEST_MAIN(TestQdxdLimitsLogons)
#include "test_qdxd_limits_logons.moc"
