// What the session store keeps against a user of the NATS server who may write into its bucket (no
// authorization): a session's replay keys are bounded, a record written back after its session was
// stopped or expired is no session, and purging or rolling back failed logons does not undo them.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/session_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QTest>

#include <sodium.h>

#include <memory>

using namespace GatewayCalls;

namespace {
// The bucket as another user of the server sees it: read, write and purge whatever it likes.
class Bucket final
{
public:
    bool open(const QString &url)
    {
        natsConnection *raw = nullptr;
        if (natsConnection_ConnectTo(&raw, url.toUtf8().constData()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        jsCtx *js = nullptr;
        if (natsConnection_JetStream(&js, raw, nullptr) != NATS_OK)
            return false;
        m_js.reset(js);
        kvStore *kv = nullptr;
        if (js_KeyValue(&kv, js, SessionStore::Bucket) != NATS_OK)
            return false;
        m_kv.reset(kv);
        return true;
    }
    QList<QByteArray> keys(const QByteArray &prefix) const
    {
        QList<QByteArray> found;
        kvKeysList list{};
        if (kvStore_Keys(&list, m_kv.get(), nullptr) != NATS_OK)
            return found;
        for (int i = 0; i < list.Count; ++i) {
            if (QByteArray(list.Keys[i]).startsWith(prefix))
                found.append(list.Keys[i]);
        }
        kvKeysList_Destroy(&list);
        return found;
    }
    QByteArray get(const QByteArray &key) const
    {
        kvEntry *raw = nullptr;
        if (kvStore_Get(&raw, m_kv.get(), key.constData()) != NATS_OK)
            return {};
        const Nats::KeyValueEntry entry(raw);
        return QByteArray(static_cast<const char *>(kvEntry_Value(raw)), kvEntry_ValueLen(raw));
    }
    bool put(const QByteArray &key, const QByteArray &value)
    {
        uint64_t revision = 0;
        return kvStore_Put(&revision, m_kv.get(), key.constData(), value.constData(), int(value.size())) == NATS_OK;
    }
    bool purge(const QByteArray &key) { return kvStore_Purge(m_kv.get(), key.constData(), nullptr) == NATS_OK; }

private:
    Nats::Connection m_connection;
    Nats::JetStream m_js;
    Nats::KeyValue m_kv;
};

// A session store of the test's own on the fixture's server, as a qdxd process holds it.
struct StoreProcess
{
    Nats::Connection connection;
    std::unique_ptr<GatewayKeys> keys;
    std::unique_ptr<SessionStore> store;

    bool open(const NatsServerFixture &server, int ttlSeconds, QString *error)
    {
        natsConnection *raw = nullptr;
        if (natsConnection_ConnectTo(&raw, server.url().toUtf8().constData()) != NATS_OK)
            return false;
        connection.reset(raw);
        keys = GatewayKeys::load(server.keyFile(), error);
        if (!keys)
            return false;
        store = SessionStore::open(raw, *keys, ttlSeconds, 8 * 1024 * 1024, 1, error);
        return store != nullptr;
    }
};

EmbeddedHost::Session session(const QString &user)
{
    EmbeddedHost::Session made;
    made.open = true;
    made.userId = user;
    made.zebId = QStringLiteral("Z1");
    made.controlNode = QStringLiteral("N1");
    return made;
}
} // namespace

class TestQdxdStoreRecords final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // Fault: each replay key of a session was an entry of its own: 18 000 requests of one session
    // filled 2 MiB of the bucket, and new logons got 5/9. A session's record holds its newest keys.
    void replayKeysOfASessionAreBounded()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = server.keyFile();
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("u"), QStringLiteral("pw"), sub), qint16(0));
        const int keys = SessionStore::MaxReplayKeys + 44;
        for (int i = 0; i < keys; ++i) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VERSION");
            f.key = QStringLiteral("KEY1.%1").arg(i);
            QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
            QCOMPARE(f.replyStatus, qint16(0));
        }
        Bucket bucket;
        QVERIFY(bucket.open(server.url()));
        const QList<QByteArray> entries = bucket.keys("qdx.");
        QVERIFY2(entries.size() == 1 && entries.first().startsWith("qdx.s."), entries.join(' ').constData());
        QVERIFY(bucket.get(entries.first()).size() <= SessionStore::MaxValueBytes);

        // The newest keys are known as replays; past the bound the oldest are forgotten.
        QString replay;
        for (const auto &[key, expected] :
             {std::pair{keys - 1, "Replay"}, {keys - SessionStore::MaxReplayKeys, "Replay"}, {0, "Record"}}) {
            Fields f;
            f.qdxName = name;
            f.request = QStringLiteral("VERSION");
            f.key = QStringLiteral("KEY1.%1").arg(key);
            QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
            QCOMPARE(inSession(*client, name, nullptr, &replay), qint16(-1));
            QCOMPARE(replay, QString::fromLatin1(expected));
        }
        auto other = GatewayFactory::createClient();
        QCOMPARE(startSession(*other, name, QStringLiteral("v"), QStringLiteral("pw"), sub), qint16(0));
    }

    // Fault: without the authorization, writing back a record captured before StopSession revived
    // the session and its token, in the process that stopped it and in every other.
    void recordWrittenBackAfterStopIsNoSession()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        StoreProcess stopping, other;
        QVERIFY2(stopping.open(server, 1800, &error), qPrintable(error));
        QVERIFY2(other.open(server, 1800, &error), qPrintable(error));
        const QByteArray id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        QVERIFY2(stopping.store->save(QStringLiteral("qdx"), id, session(QStringLiteral("vic")), &error),
                 qPrintable(error));
        QVERIFY(other.store->load(QStringLiteral("qdx"), id, &error)); // seen by the other process too
        Bucket bucket;
        QVERIFY(bucket.open(server.url()));
        const QList<QByteArray> records = bucket.keys("qdx.s.");
        QCOMPARE(records.size(), 1);
        const QByteArray captured = bucket.get(records.first());
        QVERIFY(!captured.isEmpty());

        QVERIFY2(stopping.store->remove(QStringLiteral("qdx"), id, &error), qPrintable(error));
        QVERIFY(bucket.put(records.first(), captured));
        QVERIFY(!stopping.store->load(QStringLiteral("qdx"), id, &error));
        QVERIFY(!other.store->load(QStringLiteral("qdx"), id, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // A process started after the stop knows it from the bucket.
        StoreProcess later;
        QVERIFY2(later.open(server, 1800, &error), qPrintable(error));
        QVERIFY(!later.store->load(QStringLiteral("qdx"), id, &error));
        // With the marker purged too, the process that stopped it still refuses it.
        QVERIFY(bucket.purge(bucket.keys("qdx.x.").value(0)));
        QVERIFY(bucket.put(records.first(), captured));
        QVERIFY(!stopping.store->load(QStringLiteral("qdx"), id, &error));
    }

    // Fault: a record written back after its session expired was a session again, for a new lifetime.
    void recordWrittenBackAfterExpiryIsNoSession()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        StoreProcess process;
        QVERIFY2(process.open(server, 1, &error), qPrintable(error));
        const QByteArray id = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
        QVERIFY2(process.store->save(QStringLiteral("qdx"), id, session(QStringLiteral("vic")), &error),
                 qPrintable(error));
        Bucket bucket;
        QVERIFY(bucket.open(server.url()));
        const QByteArray key = bucket.keys("qdx.s.").value(0);
        const QByteArray captured = bucket.get(key);
        QVERIFY(!captured.isEmpty());
        // The bucket ends it after its lifetime without use.
        QVERIFY(QTest::qWaitFor([&] { return bucket.get(key).isEmpty(); }, 10000));
        QVERIFY(!process.store->load(QStringLiteral("qdx"), id, &error));
        QVERIFY(bucket.put(key, captured));
        QVERIFY(!bucket.get(key).isEmpty());
        QVERIFY(!process.store->load(QStringLiteral("qdx"), id, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Fault: purging a user's failed-logon record reset the lockout.
    void purgedOrRolledBackFailuresStillCount()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        StoreProcess process;
        QVERIFY2(process.open(server, 1800, &error), qPrintable(error));
        LogonThrottle throttle(process.store.get(), 2, 300, 1800);
        const QString gateway = QStringLiteral("qdx");
        QCOMPARE(throttle.failed(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Allowed);
        Bucket bucket;
        QVERIFY(bucket.open(server.url()));
        const QByteArray key = bucket.keys("qdx.u.").value(0);
        const QByteArray first = bucket.get(key); // one failure
        QVERIFY(!first.isEmpty());
        QCOMPARE(throttle.failed(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);
        QCOMPARE(throttle.admit(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);

        QVERIFY(bucket.purge(key));
        QCOMPARE(throttle.admit(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);
        QVERIFY(bucket.put(key, first));
        QCOMPARE(throttle.admit(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);
        // The next failure is counted on top of what this process saw, and kept in the bucket again.
        QCOMPARE(throttle.failed(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);
        LogonThrottle restarted(process.store.get(), 2, 300, 1800);
        QCOMPARE(restarted.admit(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Locked);
        // A logon that succeeds (elsewhere, later) clears the count for every process.
        restarted.succeeded(gateway, QStringLiteral("dana"));
        QCOMPARE(throttle.admit(gateway, QStringLiteral("dana")), LogonThrottle::Verdict::Allowed);
    }
};

QTEST_MAIN(TestQdxdStoreRecords)
#include "test_qdxd_store_records.moc"
