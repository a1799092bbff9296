// The NATS server as the suite ships it for shared use: the roles of the authorization example
// (with passwords made for this run) keep a client user to the gateways' subjects and its own inbox,
// and the whole flow still works under them; and TLS end to end, refused without the CA or for
// another host name.
#include "tests/support/gateway_calls.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/transport/nats_handles.h"
#include "tests/support/nats_server_fixture.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "gateway/wire/wire_message.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using namespace GatewayCalls;

namespace {
QByteArray randomPassword()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

void useNatsUser(const QByteArray &user, const QByteArray &password, const QByteArray &inboxPrefix = {})
{
    qputenv("QDX_NATS_USER", user);
    qputenv("QDX_NATS_PASSWORD", password);
    if (inboxPrefix.isEmpty())
        qunsetenv("QDX_NATS_INBOX_PREFIX");
    else
        qputenv("QDX_NATS_INBOX_PREFIX", inboxPrefix);
}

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
    bool connect(const QString &url)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw user"), &error);
        if (!options)
            return false;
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
        natsSubscription *raw = nullptr;
        natsConnection_SubscribeSync(&raw, m_connection.get(), subject);
        const Nats::Subscription subscription(raw);
        natsConnection_FlushTimeout(m_connection.get(), 2000);
        meanwhile();
        int count = 0;
        natsMsg *message = nullptr;
        while (natsSubscription_NextMsg(&message, raw, ms) == NATS_OK) {
            natsMsg_Destroy(message);
            ++count;
        }
        return count;
    }

    bool publish(const char *subject, const QByteArray &data)
    {
        natsConnection_Publish(m_connection.get(), subject, data.constData(), int(data.size()));
        return natsConnection_FlushTimeout(m_connection.get(), 2000) == NATS_OK;
    }

    // Whether the server refused something of this connection naming `subject`.
    bool refused(const QByteArray &subject) const
    {
        const QMutexLocker lock(&m_mutex);
        for (const QByteArray &error : m_errors) {
            if (error.toLower().contains("permissions violation") && error.contains(subject))
                return true;
        }
        return false;
    }
    natsConnection *connection() const { return m_connection.get(); }

private:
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
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    void cleanup() { forgetNatsUser(); }

    void clientUserKeptToItsSubjects()
    {
        QFile example(QStringLiteral(QDX_AUTHORIZATION_EXAMPLE));
        QVERIFY(example.open(QIODevice::ReadOnly));
        QByteArray config = example.readAll();
        const QByteArray qdxdPassword = randomPassword();
        const QByteArray alicePassword = randomPassword();
        const QByteArray bobPassword = randomPassword();
        config.replace("@QDXD_PASSWORD@", qdxdPassword)
            .replace("@ALICE_PASSWORD@", alicePassword)
            .replace("@BOB_PASSWORD@", bobPassword)
            .replace("@BACKEND_PASSWORD@", randomPassword())
            .replace("@BACKEND_CLASS@", "VARS");
        QVERIFY(!QString::fromUtf8(config).contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
        NatsServerFixture server;
        server.setExtraConfig(QString::fromUtf8(config));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));

        useNatsUser("qdxd", qdxdPassword);
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = server.keyFile();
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
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, 10000);

        // A second user, bob, whose traffic alice tries to see.
        useNatsUser("bob", bobPassword, "_INBOX.bob");
        RawUser bob;
        QVERIFY(bob.connect(server.url()));
        const auto bobAsks = [&bob] {
            natsMsg *reply = nullptr;
            QCOMPARE(natsConnection_Request(&reply, bob.connection(), "qdx.qdx.key", "", 0, 5000), NATS_OK);
            natsMsg_Destroy(reply);
        };
        useNatsUser("alice", alicePassword, "_INBOX.alice");
        RawUser alice;
        QVERIFY(alice.connect(server.url()));

        QCOMPARE(alice.received("qdx.>", bobAsks), 0);
        QTRY_VERIFY(alice.refused("qdx.>"));
        QCOMPARE(alice.received("_INBOX.bob.>", bobAsks), 0);
        QTRY_VERIFY(alice.refused("_INBOX.bob.>"));
        QCOMPARE(alice.received("$KV.>", [&] {
            qint16 s = 0;
            QCOMPARE(startSession(*client, name, QStringLiteral("alice"), QStringLiteral("pw"), s), qint16(0));
        }), 0);
        QTRY_VERIFY(alice.refused("$KV.>"));
        QCOMPARE(alice.received(">", bobAsks), 0);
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
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        QVERIFY(run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                                 + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                               QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                                               QStringLiteral("-subj"), QStringLiteral("/CN=Kelvo test CA")},
                    folder));
        QVERIFY(run(openssl, QStringList{QStringLiteral("req")} + ec
                                 + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                               QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                    folder));
        QVERIFY(run(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                              QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                              QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                              QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                    folder));
        NatsServerFixture server;
        server.setExtraConfig(QStringLiteral("tls {\n  cert_file: \"%1\"\n  key_file: \"%2\"\n}\n")
                                  .arg(m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key"))));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString byName = QStringLiteral("tls://localhost:%1").arg(server.port());
        const QString byAddress = QStringLiteral("tls://127.0.0.1:%1").arg(server.port());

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
        QCOMPARE(startSession(*client, f.qdxName.toString(), QStringLiteral("tina"), QStringLiteral("pw"), sub), qint16(0));

        // Another host name than the certificate's: refused, with the reason.
        Fields wrongHost = f;
        wrongHost.qdxName = byAddress + QStringLiteral("/QDX");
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
        const Nats::Connection refused(raw);
        QVERIFY(status != NATS_OK);
        const QString text = Nats::errorText(status);
        QVERIFY2(text.contains(u"SSL", Qt::CaseInsensitive) || text.contains(u"certificate", Qt::CaseInsensitive)
                     || text.contains(u"verif", Qt::CaseInsensitive),
                 qPrintable(text));
    }
};

QTEST_MAIN(TestNatsSecurityConfig)
#include "test_nats_security_config.moc"
