// qdxd on a NATS server everyone may use, seen by another user of that server: passwords go sealed,
// subjects name no client or token, forged or moved session records and borrowed identities are no
// session, a changed gateway key is refused, the session store is written only on change and keeps
// replays across processes, and failed logons are counted by every process alike.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/transport/nats_gateway.h"
#include "gateway/wire/session_crypto.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/test_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <memory>

using namespace GatewayCalls;

namespace {
struct Seen
{
    QByteArray subject;
    QByteArray data;
    QByteArray proof;
};

// Another user of the NATS server: reads everything (`>`) and publishes what it likes.
class Snooper final
{
public:
    bool connect(const QString &url)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("snooper"), &error);
        natsConnection *raw = nullptr;
        if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        natsSubscription *subscription = nullptr;
        if (natsConnection_SubscribeSync(&subscription, raw, ">") != NATS_OK)
            return false;
        m_subscription.reset(subscription);
        natsSubscription_SetPendingLimits(subscription, -1, -1);
        return natsConnection_Flush(raw) == NATS_OK;
    }

    // What went over the server since the last call.
    QList<Seen> collect(int quietMs = 300)
    {
        QList<Seen> seen;
        for (;;) {
            natsMsg *raw = nullptr;
            if (natsSubscription_NextMsg(&raw, m_subscription.get(), quietMs) != NATS_OK)
                break;
            const Nats::Message message(raw);
            const char *proof = nullptr;
            natsMsgHeader_Get(raw, SessionCrypto::ProofHeader, &proof);
            seen.append({QByteArray(natsMsg_GetSubject(raw)),
                         QByteArray(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)), QByteArray(proof ? proof : "")});
        }
        return seen;
    }

    // Sends a message as the snooper and waits for the answer.
    std::optional<Wire::Message> ask(const QByteArray &subject, const Wire::Message &message,
                                     const QByteArray &proof = {})
    {
        natsInbox *inbox = nullptr;
        natsInbox_Create(&inbox);
        const QByteArray replyTo(inbox);
        natsInbox_Destroy(inbox);
        natsSubscription *raw = nullptr;
        natsConnection_SubscribeSync(&raw, m_connection.get(), replyTo.constData());
        const Nats::Subscription replies(raw);
        const QByteArray data = Wire::encode(message);
        if (Nats::publish(m_connection.get(), subject, replyTo, data, proof) != NATS_OK)
            return std::nullopt;
        natsMsg *answer = nullptr;
        if (natsSubscription_NextMsg(&answer, raw, 5000) != NATS_OK)
            return std::nullopt;
        const Nats::Message owned(answer);
        Wire::Decoded decoded = Wire::decode(natsMsg_GetData(answer), natsMsg_GetDataLength(answer));
        return decoded.message;
    }

    bool publish(const QByteArray &subject, const QByteArray &data)
    {
        return natsConnection_Publish(m_connection.get(), subject.constData(), data.constData(), int(data.size()))
                   == NATS_OK
               && natsConnection_Flush(m_connection.get()) == NATS_OK;
    }

private:
    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
};

QdxdOptions serviceOptions(const NatsServerFixture &server, const QString &keyFile)
{
    QdxdOptions options;
    options.server = server.url();
    options.gateways = {QStringLiteral("QDX")};
    options.keyFile = keyFile;
    return options;
}

// A server of the test's own with qdxd serving gateway QDX in this process, sessions required, and a
// snooper on every subject of that server.
class SnoopedGateway final
{
public:
    bool start(QString *error)
    {
        if (!server.start(error))
            return false;
        QdxdOptions options = serviceOptions(server, server.keyFile());
        options.requireSession = true;
        m_service = std::make_unique<QdxdService>(options);
        if (!m_service->start(error))
            return false;
        if (!snooper.connect(server.url())) {
            *error = QStringLiteral("the snooper could not connect");
            return false;
        }
        return true;
    }
    QString name() const { return server.qdxName(QStringLiteral("QDX")); }

    NatsServerFixture server;
    Snooper snooper;

private:
    std::unique_ptr<QdxdService> m_service;
};
} // namespace

class TestQdxdSecurity : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // The password travels sealed; neither it, the client's identity nor the session's identifier
    // or secret stand in any subject, and the secret is in no message at all.
    void passwordSealedAndSubjectsNameNobody()
    {
        SnoopedGateway gateway;
        QString error;
        QVERIFY2(gateway.start(&error), qPrintable(error));
        Snooper &snooper = gateway.snooper;
        const QString name = gateway.name();
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("alice"), QStringLiteral("Visible-Passw0rd"), sub),
                 qint16(0));
        QCOMPARE(versionWaited(*client, name, 10), qint16(0));

        const QList<Seen> seen = snooper.collect();
        QVERIFY(seen.size() >= 4);
        QByteArray clientId;
        QByteArray sessionId;
        for (const Seen &message : seen) {
            QVERIFY2(!message.data.contains("Visible-Passw0rd"), message.subject.constData());
            const Wire::Decoded decoded = Wire::decode(message.data);
            if (decoded.message && decoded.message->type == Wire::Type::Request) {
                clientId = decoded.message->client.toLatin1();
                sessionId = decoded.message->sessionId.toLatin1();
            }
        }
        QVERIFY(!clientId.isEmpty());
        QCOMPARE(sessionId.size(), SessionCrypto::SessionIdBytes * 2);
        bool sawStore = false;
        for (const Seen &message : seen) {
            sawStore = sawStore || message.subject.startsWith("$KV.qdxd_sessions.");
            QVERIFY2(!message.subject.contains(clientId), message.subject.constData());
            QVERIFY2(!message.subject.contains(sessionId), message.subject.constData());
            QVERIFY2(!message.subject.toLower().contains("alice"), message.subject.constData());
        }
        QVERIFY(sawStore);
    }

    // A record written straight into the bucket is no session, under a name of its own or over a
    // real session's record; a record moved to another session's name is none either.
    void forgedRecordsAreNoSessions()
    {
        SnoopedGateway gateway;
        QString error;
        QVERIFY2(gateway.start(&error), qPrintable(error));
        Snooper &snooper = gateway.snooper;
        const QString name = gateway.name();
        auto victim = GatewayFactory::createClient();
        auto other = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*victim, name, QStringLiteral("vic"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(startSession(*other, name, QStringLiteral("oth"), QStringLiteral("pw"), sub), qint16(0));
        QList<QByteArray> recordSubjects;
        for (const Seen &message : snooper.collect()) {
            if (message.subject.startsWith("$KV.qdxd_sessions.qdx.s."))
                recordSubjects.append(message.subject);
        }
        QCOMPARE(recordSubjects.size(), 2);

        // The way the old store took a logon: a plain session record under a name.
        Wire::Message forged;
        forged.type = Wire::Type::Session;
        forged.userId = QStringLiteral("mallory");
        const QByteArray plain = Wire::encode(forged);
        QVERIFY(snooper.publish(recordSubjects.at(0), plain));
        // The other session's real record, copied over the victim's.
        QVERIFY(QTest::qWaitFor([&] { return inSession(*victim, name) == 0; }, 5000));
        QCOMPARE(inSession(*other, name), qint16(-1));

        Fields f;
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*victim, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::SessionFailed);
        QCOMPARE(f.replySubStatus, GatewayStatus::SessionRequired);

        // A record that is real but sits under another session's name is no session there.
        QByteArray otherRecord;
        {
            natsConnection *raw = nullptr;
            Nats::Options opts = Nats::makeOptions(gateway.server.url(), false, QStringLiteral("reader"), &error);
            QCOMPARE(natsConnection_Connect(&raw, opts.get()), NATS_OK);
            const Nats::Connection connection(raw);
            jsCtx *js = nullptr;
            QCOMPARE(natsConnection_JetStream(&js, raw, nullptr), NATS_OK);
            const Nats::JetStream context(js);
            kvStore *kv = nullptr;
            QCOMPARE(js_KeyValue(&kv, js, "qdxd_sessions"), NATS_OK);
            const Nats::KeyValue store(kv);
            kvEntry *entry = nullptr;
            QCOMPARE(kvStore_Get(&entry, kv, recordSubjects.at(1).mid(int(strlen("$KV.qdxd_sessions."))).constData()),
                     NATS_OK);
            const Nats::KeyValueEntry owned(entry);
            otherRecord = QByteArray(static_cast<const char *>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
        }
        QVERIFY(snooper.publish(recordSubjects.at(0), otherRecord));
        QTest::qWait(200);
        QCOMPARE(inSession(*victim, name), qint16(0));
    }

    // What a reader of every subject learns of a session (client identity, session identifier, even
    // a whole request with its proof) does not let it act in, read or stop that session.
    void anotherClientCannotActInSession()
    {
        SnoopedGateway gateway;
        QString error;
        QVERIFY2(gateway.start(&error), qPrintable(error));
        Snooper &snooper = gateway.snooper;
        const QString name = gateway.name();
        auto victim = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*victim, name, QStringLiteral("vic"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(versionWaited(*victim, name, 10), qint16(0));
        std::optional<Wire::Message> captured;
        Seen capturedRaw;
        for (const Seen &message : snooper.collect()) {
            const Wire::Decoded decoded = Wire::decode(message.data);
            if (message.subject == "qdx.qdx.req" && decoded.message && decoded.message->type == Wire::Type::Request) {
                captured = decoded.message;
                capturedRaw = message;
            }
        }
        QVERIFY(captured);
        QVERIFY(!captured->sessionId.isEmpty());
        QVERIFY(!capturedRaw.proof.isEmpty());

        // The victim's identity and session identifier, with no proof or the proof of another message.
        Wire::Message request = *captured;
        request.requestId = QStringLiteral("NET99999999");
        request.request = QStringLiteral("STATUS *");
        for (const QByteArray &proof : {QByteArray(), capturedRaw.proof, QByteArray(64, 'a')}) {
            const auto reply = snooper.ask("qdx.qdx.req", request, proof);
            QVERIFY(reply);
            QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
            QCOMPARE(reply->subStatus, qint64(GatewayStatus::SessionRequired));
        }
        Wire::Message query;
        query.type = Wire::Type::QueryStatus;
        query.client = captured->client;
        query.requestId = QStringLiteral("SID99999999");
        query.sessionId = captured->sessionId;
        auto status = snooper.ask("qdx.qdx.req", query, capturedRaw.proof);
        QVERIFY(status);
        QCOMPARE(status->inSession, qint64(0));
        QVERIFY(status->userId.isEmpty());
        Wire::Message stop = query;
        stop.type = Wire::Type::StopSession;
        status = snooper.ask("qdx.qdx.req", stop, capturedRaw.proof);
        QVERIFY(status);
        QCOMPARE(status->subStatus, qint64(GatewayStatus::NoSessionOpen));
        QCOMPARE(inSession(*victim, name), qint16(-1));
        // A logon the snooper seals itself with a made-up password is refused like any other: there
        // is no plain password field to fill any more.
        Wire::Message start;
        start.type = Wire::Type::StartSession;
        start.userId = QStringLiteral("vic");
        const auto refused = snooper.ask("qdx.qdx.req", start);
        QVERIFY(refused);
        QCOMPARE(refused->subStatus, qint64(GatewayStatus::PasswordMissing));
    }

    // The key is pinned on first use; a gateway answering with another key gets no password.
    void changedGatewayKeyIsRefused()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        qint16 sub = 0;
        {
            QdxdService first(serviceOptions(server, server.keyFile()));
            QVERIFY2(first.start(&error), qPrintable(error));
            auto client = GatewayFactory::createClient();
            QCOMPARE(startSession(*client, name, QStringLiteral("a"), QStringLiteral("pw"), sub), qint16(0));
        }
        QFile known(QString::fromLocal8Bit(qgetenv("QDX_KNOWN_GATEWAYS")));
        QVERIFY(known.open(QIODevice::ReadOnly));
        QVERIFY(known.readAll().contains(name.toUtf8()));
        QVERIFY(!(known.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup)));

        const QString otherKeys = m_dir.filePath(QStringLiteral("other.key"));
        QVERIFY2(GatewayKeys::generate(otherKeys, &error), qPrintable(error));
        QdxdService impostor(serviceOptions(server, otherKeys));
        QVERIFY2(impostor.start(&error), qPrintable(error));
        auto client = GatewayFactory::createClient();
        QCOMPARE(startSession(*client, name, QStringLiteral("a"), QStringLiteral("pw"), sub),
                 GatewayStatus::SendFailed);
        QCOMPARE(sub, GatewayStatus::GatewayKeyChanged);
        qint16 failedStatus = GatewayStatus::SendFailed;
        QVERIFY2(client->ErrorText(failedStatus, sub).contains(u"known gateways"),
                 qPrintable(client->ErrorText(failedStatus, sub)));

        // A key given outright is the only one taken.
        const auto keys = GatewayKeys::load(otherKeys, &error);
        QVERIFY(keys);
        qputenv("QDX_GATEWAY_KEY", keys->publicKey().toHex());
        QCOMPARE(startSession(*client, name, QStringLiteral("a"), QStringLiteral("pw"), sub), qint16(0));
        qputenv("QDX_GATEWAY_KEY", QByteArray(64, 'b'));
        QCOMPARE(startSession(*client, name, QStringLiteral("a"), QStringLiteral("pw"), sub),
                 GatewayStatus::SendFailed);
        QCOMPARE(sub, GatewayStatus::GatewayKeyChanged);
        qunsetenv("QDX_GATEWAY_KEY");
    }

    // A hundred requests in session rewrite the session record only when what it shows changes
    // (their tag stays the same here) or a new replay key comes (the record holds the newest ones);
    // nothing else is written, and a replay is seen by another process after a move.
    void sessionStoreWrittenOnChangeAndReplayMoves()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        auto first = std::make_unique<QdxdService>(serviceOptions(server, server.keyFile()));
        QVERIFY2(first->start(&error), qPrintable(error));
        Snooper snooper;
        QVERIFY(snooper.connect(server.url()));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("u"), QStringLiteral("pw"), sub), qint16(0));
        constexpr int Requests = 100;
        for (int i = 0; i < Requests; ++i) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("CPU *");
            f.tag = QStringLiteral("Tag");
            f.key = QStringLiteral("KEY1.%1").arg(i);
            QCOMPARE(send(*client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
            QCOMPARE(f.replyStatus, qint16(0));
        }
        int recordWrites = 0;
        int otherWrites = 0;
        for (const Seen &message : snooper.collect()) {
            if (message.subject.startsWith("$KV.qdxd_sessions.qdx.s.")) {
                ++recordWrites;
                QVERIFY(message.data.size() <= SessionStore::MaxValueBytes);
            } else if (message.subject.startsWith("$KV.qdxd_sessions.")) {
                ++otherWrites;
            }
        }
        // The logon, then one write for each new replay key, which the record holds.
        QVERIFY2(recordWrites <= Requests + 1, qPrintable(QString::number(recordWrites)));
        QCOMPARE(otherWrites, 0);

        for (int i = 0; i < 10; ++i) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VERSION");
            f.key = QStringLiteral("KEY2.%1").arg(i);
            QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        }
        for (const Seen &message : snooper.collect()) {
            if (message.subject.startsWith("$KV.qdxd_sessions.qdx.s."))
                QVERIFY2(message.data.size() <= SessionStore::MaxValueBytes,
                         qPrintable(QString::number(message.data.size())));
        }

        // Another process, which never saw these keys, knows a replay of the first.
        first.reset();
        QdxdService second(serviceOptions(server, server.keyFile()));
        QVERIFY2(second.start(&error), qPrintable(error));
        QString replay;
        Fields again;
        again.qdxName = name;
        again.request = QStringLiteral("VERSION");
        again.key = QStringLiteral("KEY1.0");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, again), qint16(0));
        QCOMPARE(again.replyStatus, qint16(0));
        QCOMPARE(inSession(*client, name, nullptr, &replay), qint16(-1));
        QCOMPARE(replay, QStringLiteral("Replay"));
        again.key = QStringLiteral("KEY9.9");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, again), qint16(0));
        QCOMPARE(inSession(*client, name, nullptr, &replay), qint16(-1));
        QCOMPARE(replay, QStringLiteral("Record"));
    }

    // Failed logons counted in one process hold in another and after a restart; the wait they cause
    // is bounded and the right password works once it is over.
    void failedLogonsSharedAndBounded()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString users = m_dir.filePath(QStringLiteral("users"));
        QByteArray password("pw-right");
        QVERIFY(UserStore::setPassword(users, QStringLiteral("dana"), password, &error));
        QdxdOptions options = serviceOptions(server, server.keyFile());
        options.usersFile = users;
        options.lockoutFailures = 2;
        options.lockoutSeconds = 2;
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        {
            QdxdService first(options);
            QVERIFY2(first.start(&error), qPrintable(error));
            QCOMPARE(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("x"), sub),
                     GatewayStatus::SessionFailed);
            QCOMPARE(sub, GatewayStatus::LogonRefused);
            QCOMPARE(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("y"), sub),
                     GatewayStatus::SessionFailed);
            QCOMPARE(sub, GatewayStatus::UserLocked);
        }
        // A process started afresh sees the failures: the right password waits too.
        QdxdService second(options);
        QVERIFY2(second.start(&error), qPrintable(error));
        QCOMPARE(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("pw-right"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::UserLocked);
        // ... but not for good: after the wait (1 s after the second failure) it is taken.
        QTRY_COMPARE_WITH_TIMEOUT(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("pw-right"), sub),
                                  qint16(0), 5000);
    }

    // The delay grows with each failure and stops at its cap, so neither side is unbounded.
    void throttleDelayGrowsToItsCap()
    {
        LogonThrottle throttle(nullptr, 3, 60);
        qint64 now = 1'000'000;
        throttle.setClock([&now] { return now; });
        const QString gw = QStringLiteral("qdx");
        const QString user = QStringLiteral("u");
        for (int i = 0; i < 2; ++i)
            QCOMPARE(throttle.failed(gw, user), LogonThrottle::Verdict::Allowed);
        QCOMPARE(throttle.failed(gw, user), LogonThrottle::Verdict::Locked); // third: 1 s
        QCOMPARE(throttle.admit(gw, user), LogonThrottle::Verdict::Locked);
        now += 1000;
        QCOMPARE(throttle.admit(gw, user), LogonThrottle::Verdict::Allowed);
        qint64 waited = 0;
        for (int i = 0; i < 12; ++i) {
            throttle.failed(gw, user);
            qint64 wait = 0;
            while (throttle.admit(gw, user) == LogonThrottle::Verdict::Locked) {
                now += 500;
                wait += 500;
            }
            QVERIFY(wait >= waited || wait == 60000);
            QVERIFY(wait <= 60000);
            waited = wait;
        }
        QCOMPARE(waited, qint64(60000));
        throttle.succeeded(gw, user);
        QCOMPARE(throttle.admit(gw, user), LogonThrottle::Verdict::Allowed);
        QCOMPARE(throttle.failed(gw, user), LogonThrottle::Verdict::Allowed); // counting starts again
    }

    void keyFileRules()
    {
        QString error;
        const QString file = m_dir.filePath(QStringLiteral("rules.key"));
        QVERIFY2(GatewayKeys::generate(file, &error), qPrintable(error));
        QCOMPARE(QFileInfo(file).permissions()
                     & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
        QVERIFY(QFileInfo(file).permissions() & QFileDevice::ReadGroup);
        QVERIFY(!GatewayKeys::generate(file, &error)); // never replaced
        QVERIFY(error.contains(u"exists"));
        QVERIFY(GatewayKeys::load(file, &error));
        QVERIFY(QFile::setPermissions(file, QFileInfo(file).permissions() | QFileDevice::ReadOther));
        QVERIFY(!GatewayKeys::load(file, &error));
        QVERIFY2(error.contains(u"0640"), qPrintable(error));
        const QString bad = m_dir.filePath(QStringLiteral("bad.key"));
        QVERIFY(TestFiles::write(bad, "secret 00\n"));
        QFile::setPermissions(bad, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(!GatewayKeys::load(bad, &error));
        QVERIFY2(error.contains(u"line 1"), qPrintable(error));
    }
};

QTEST_MAIN(TestQdxdSecurity)
#include "test_qdxd_security.moc"
