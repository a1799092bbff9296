// The shipped NATS roles and captures: qdxd (user qdxd) makes and writes the capture stream, the
// capture user reads it with qdx capture export and can do nothing else (write, delete or purge it,
// read the session bucket, send requests, read another inbox), and a client user cannot read it.
#include "gateway/nats/nats_handles.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/qdx_process_test.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>

#include <sodium.h>

namespace {
// Sixteen random bytes from libsodium, returned as 32 hex characters, so each run's role passwords
// are new; libsodium must already be initialised, which the test checks before calling this.
QByteArray randomPassword()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

// The test switches NATS identity by calling this before each connection or qdx run; all three
// variables are removed again by the scope guard in captureUserOnlyReads.
void useNatsUser(const QByteArray &user, const QByteArray &password, const QByteArray &inboxPrefix)
{
    qputenv("QDX_NATS_USER", user);
    qputenv("QDX_NATS_PASSWORD", password);
    qputenv("QDX_NATS_INBOX_PREFIX", inboxPrefix);
}

// A raw connection as the current NATS user that notes the server's permission refusals.
class RawUser final
{
public:
    // Returns false if the options cannot be built or the connection fails, and the error text is
    // not kept; the handler is registered before connecting so that every refusal on this
    // connection is recorded.
    bool connect(const QString &url)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw user"), &error);
        if (!options)
            return false;
        // The server reports permission violations asynchronously through this handler, not in the
        // return codes of publish or subscribe, so onError is the only place refusals are seen.
        natsOptions_SetErrorHandler(options.get(), &RawUser::onError, this);
        natsConnection *raw = nullptr;
        if (natsConnection_Connect(&raw, options.get()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        return true;
    }
    // Whether the server refuses publishing to `subject` (a ping after it makes sure the refusal came).
    bool publishRefused(const QByteArray &subject)
    {
        // The return value is ignored because a refused publish still succeeds locally; the reply
        // subject is fixed and is never read.
        natsConnection_PublishRequestString(m_connection.get(), subject.constData(), "_INBOX.capture.x", "{}");
        natsConnection_FlushTimeout(m_connection.get(), 2000);
        return refused("Publish to \"" + subject + '"');
    }
    // Like publishRefused, but for a subscription; the Nats::Subscription wrapper releases the
    // subscription on return, whether or not it was refused.
    bool subscribeRefused(const QByteArray &subject)
    {
        natsSubscription *raw = nullptr;
        natsConnection_SubscribeSync(&raw, m_connection.get(), subject.constData());
        const Nats::Subscription subscription(raw);
        natsConnection_FlushTimeout(m_connection.get(), 2000);
        return refused("Subscription to \"" + subject + '"');
    }

private:
    // A match needs "permissions violation" in any letter case and the exact quoted subject, for
    // example `Publish to "qdx.qdx.req"`, so a refusal of another subject on the same connection
    // does not count; m_errors is never cleared, so any earlier refusal of the same subject also
    // matches.
    bool refused(const QByteArray &what)
    {
        // The refusal comes asynchronously, after the flush's answer at the latest: a bounded wait.
        for (int i = 0; i < 100; ++i) {
            {
                const QMutexLocker lock(&m_mutex);
                for (const QByteArray &error : std::as_const(m_errors)) {
                    if (error.toLower().contains("permissions violation") && error.contains(what))
                        return true;
                }
            }
            // The mutex is released before waiting so onError can append, and qWait keeps events
            // running during the wait; 100 rounds of 10 ms bound the wait at about one second.
            QTest::qWait(10);
        }
        return false;
    }
    // Runs on a NATS library thread; it takes the connection's last error text and stores it under
    // the mutex, and a null text is stored as an empty entry.
    static void onError(natsConnection *, natsSubscription *, natsStatus, void *closure)
    {
        auto *self = static_cast<RawUser *>(closure);
        const char *text = nullptr;
        nats_GetLastError(nullptr);
        natsConnection_GetLastError(self->m_connection.get(), &text);
        const QMutexLocker lock(&self->m_mutex);
        self->m_errors.append(QByteArray(text ? text : ""));
    }

    Nats::Connection m_connection;
    QMutex m_mutex;
    // Every error text received, in arrival order; guarded by m_mutex because onError and refused
    // run on different threads.
    QList<QByteArray> m_errors;
};
} // namespace

// QdxProcessTest is given the qdx binary path from QDX_BINARY; the test's qdx() calls run that
// binary and return its exit code and output.
class TestCaptureRole final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestCaptureRole()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    void captureUserOnlyReads();
};

void TestCaptureRole::captureUserOnlyReads()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    // randomPassword draws from libsodium, which must be initialised first.
    QVERIFY(sodium_init() >= 0);
    // The shipped authorization example is the configuration under test; its placeholders are
    // filled in below.
    QFile example(QStringLiteral(QDX_AUTHORIZATION_EXAMPLE));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QByteArray config = example.readAll();
    const QByteArray qdxdPassword = randomPassword();
    const QByteArray alicePassword = randomPassword();
    const QByteArray capturePassword = randomPassword();
    // Every role gets a new random password, but only qdxd, alice and capture log in later; the
    // stream name is fixed to QDX_CAPTURE_QDX, which the subjects checked below name.
    config.replace("@QDXD_PASSWORD@", qdxdPassword)
        .replace("@ALICE_PASSWORD@", alicePassword)
        .replace("@CAPTURE_PASSWORD@", capturePassword)
        .replace("@CAPTURE_STREAM@", "QDX_CAPTURE_QDX")
        .replace("@BOB_PASSWORD@", randomPassword())
        .replace("@MONITOR_PASSWORD@", randomPassword())
        .replace("@BACKEND_PASSWORD@", randomPassword())
        .replace("@BACKEND_CLASS@", "vars");
    // Any placeholder left unfilled, an @NAME@ of capitals and underscores, fails the test here.
    QVERIFY(!QString::fromUtf8(config).contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
    NatsServerFixture server;
    server.setExtraConfig(QString::fromUtf8(config));
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // Without this guard, the credentials set by useNatsUser would outlive the test; the guard
    // also runs when a check fails and returns early.
    const auto forget = qScopeGuard([] {
        qunsetenv("QDX_NATS_USER");
        qunsetenv("QDX_NATS_PASSWORD");
        qunsetenv("QDX_NATS_INBOX_PREFIX");
    });

    // qdxd connects as its own user and is given --record QDX, so requests through gateway QDX are
    // captured into the stream, capped at 16 MiB.
    useNatsUser("qdxd", qdxdPassword, "_INBOX.qdxd");
    const auto options = QdxdOptions::parse(
        {QStringLiteral("qdxd"), QStringLiteral("--server"), server.url(), QStringLiteral("--gateway"),
         QStringLiteral("QDX"), QStringLiteral("--key-file"), server.keyFile(), QStringLiteral("--record"),
         QStringLiteral("QDX"), QStringLiteral("--capture-max-mib"), QStringLiteral("16")},
        &error);
    QVERIFY2(options, qPrintable(error));
    QdxdService service(*options);
    QVERIFY2(service.start(&error), qPrintable(error));

    const QStringList gateway{QStringLiteral("--gateway"), server.qdxName(QStringLiteral("QDX"))};
    useNatsUser("alice", alicePassword, "_INBOX.alice");
    const QString lines = writeFile(QStringLiteral("lines.txt"), "ZEB VERSION\nZEB PING\nSRV VARS\n");
    Result result = qdx(QStringList{QStringLiteral("run"), lines, QStringLiteral("--wait")} + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    // Three lines were run with --wait, so three captures are expected within 10 s; no drops means
    // each one was stored.
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured, quint64(3), 10000);
    QCOMPARE(service.counters().captureDropped, quint64(0));
    // A client may not read the captures.
    result = qdx(QStringList{QStringLiteral("capture"), QStringLiteral("export")} + gateway);
    // Export as a client user must fail with exit code 3 and print nothing.
    QCOMPARE(result.code, 3);
    QCOMPARE(result.out, QString());
    {
        // Scoped, so alice's raw connection is closed before the switch to the capture user.
        RawUser alice;
        QVERIFY(alice.connect(server.url()));
        QVERIFY(alice.publishRefused("qdx.qdx.capture.zeb._"));
        QVERIFY(alice.publishRefused("$JS.API.STREAM.INFO.QDX_CAPTURE_QDX"));
    }

    useNatsUser("capture", capturePassword, "_INBOX.capture");
    const QString file = m_dir.filePath(QStringLiteral("capture.jsonl"));
    // Returns the line count of the exported file on success, and otherwise -code - 100, so exit
    // code 3 gives -103; this can never equal a line count, and the failed export's code shows in
    // the comparison.
    const auto exported = [&] {
        const Result read = qdx(
            QStringList{QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--out"), file} + gateway);
        QFile lines(file);
        return read.code == 0 && lines.open(QIODevice::ReadOnly) ? int(lines.readAll().count('\n')) : -read.code - 100;
    };
    // One line for each of the three captured requests.
    QCOMPARE(exported(), 3);
    RawUser capture;
    QVERIFY(capture.connect(server.url()));
    QVERIFY(!capture.publishRefused("$JS.API.STREAM.INFO.QDX_CAPTURE_QDX")); // what it may, for contrast
    // Each subject must be refused: publishing a capture, sending a request, deleting, purging or
    // updating the stream, and any access to the session bucket, whether by stream info, by
    // consumer creation or by a direct key subject.
    for (const QByteArray &subject :
         {QByteArrayLiteral("qdx.qdx.capture.zeb._"), QByteArrayLiteral("qdx.qdx.req"),
          QByteArrayLiteral("$JS.API.STREAM.DELETE.QDX_CAPTURE_QDX"),
          QByteArrayLiteral("$JS.API.STREAM.PURGE.QDX_CAPTURE_QDX"),
          QByteArrayLiteral("$JS.API.STREAM.UPDATE.QDX_CAPTURE_QDX"),
          QByteArrayLiteral("$JS.API.STREAM.INFO.KV_qdxd_sessions"),
          QByteArrayLiteral("$JS.API.CONSUMER.CREATE.KV_qdxd_sessions"), QByteArrayLiteral("$KV.qdxd_sessions.x")})
        QVERIFY2(capture.publishRefused(subject), subject.constData());
    // Subscribing to the capture subjects, to alice's inbox and to the request subject must be
    // refused as well.
    for (const QByteArray &subject : {QByteArrayLiteral("qdx.qdx.capture.>"), QByteArrayLiteral("_INBOX.alice.>"),
                                      QByteArrayLiteral("qdx.qdx.req")})
        QVERIFY2(capture.subscribeRefused(subject), subject.constData());
    // Refused, so the stream is as it was.
    QCOMPARE(exported(), 3);
}

QTEST_GUILESS_MAIN(TestCaptureRole)
#include "test_capture_role.moc"
