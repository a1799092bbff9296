// The qdxd service: its settings, users file and passwd form, required sessions and logon locks,
// sessions shared by two processes, session expiry, and draining on SIGTERM.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/transport/nats_gateway.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/user_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/test_files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace GatewayCalls;

namespace {
// Puts "qdxd" in front as the program name, so QdxdOptions::parse gets the same shape as a real
// command line.
QStringList args(std::initializer_list<const char *> list)
{
    QStringList result{QStringLiteral("qdxd")};
    for (const char *item : list)
        result.append(QString::fromUtf8(item));
    return result;
}
} // namespace

// m_dir is one temporary directory shared by all slots. Each slot writes its files under its own
// name there, so runs do not overwrite one another.
class TestQdxd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void settingsFileAndCommandLine()
    {
        const QString file = m_dir.filePath(QStringLiteral("qdxd.conf"));
        // Settings are key = value lines. The gateways list separated by commas becomes a
        // QStringList, and true/false become the booleans.
        QVERIFY(TestFiles::write(file,
                                 "server = nats://127.0.0.1:5000\ngateways = QDX, Test_2\nusers = /etc/qdxd/users\n"
                                 "require_session = true\ndirectives = false\nmax_delay_ms = 2500\nmax_size = 0\n"));
        QString error;
        auto options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file}, &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->server, QStringLiteral("nats://127.0.0.1:5000"));
        QCOMPARE(options->gateways, QStringList({QStringLiteral("QDX"), QStringLiteral("Test_2")}));
        QCOMPARE(options->usersFile, QStringLiteral("/etc/qdxd/users"));
        QVERIFY(options->requireSession);
        QVERIFY(!options->directives);
        QCOMPARE(options->maxDelayMs, 2500);
        QCOMPARE(options->maxSize, 0);

        // Command-line options win over the file: --gateway replaces both gateways from the file
        // instead of adding to them, and --server replaces its server.
        options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file,
                                      QStringLiteral("--gateway"), QStringLiteral("Other"), QStringLiteral("--server"),
                                      QStringLiteral("tls://gw.example.org:4443")},
                                     &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->gateways, QStringList{QStringLiteral("Other")});
        QCOMPARE(options->server, QStringLiteral("tls://gw.example.org:4443"));
        // replicas is set neither in the file nor on the command line, so it stays 0.
        QCOMPARE(options->replicas, 0); // auto
    }

    // A cluster's servers as one comma-separated setting, in the file (where QSettings makes it a
    // list) and on the command line, and the bucket's copies.
    void clusterSettings()
    {
        const QString file = m_dir.filePath(QStringLiteral("cluster.conf"));
        QVERIFY(TestFiles::write(
            file, "server = nats://n1.example:4222, n2.example:4222, n3.example:4222\ngateways = QDX\nreplicas = 3\n"));
        QString error;
        auto options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file}, &error);
        QVERIFY2(options, qPrintable(error));
        // The spaces after the commas are dropped and the entries joined with commas again. n2 and
        // n3 are kept without a scheme, as written.
        QCOMPARE(options->server, QStringLiteral("nats://n1.example:4222,n2.example:4222,n3.example:4222"));
        QCOMPARE(options->replicas, 3);

        options = QdxdOptions::parse(
            args({"--config", qPrintable(file), "--replicas", "auto", "--server", "tls://a:1,tls://b:2"}), &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->replicas, 0);
        QCOMPARE(options->server, QStringLiteral("tls://a:1,tls://b:2"));
    }

    void badSettingsAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        // Each row gives an argument list and a piece of text the error message must contain.
        QTest::newRow("no gateway") << args({"--server", "nats://127.0.0.1:4222"}) << "at least one gateway";
        QTest::newRow("bad gateway") << args({"--gateway", "a.b"}) << "may hold only";
        QTest::newRow("bad server") << args({"--gateway", "QDX", "--server", "http://x:1"}) << "nats://host:port";
        QTest::newRow("server without port")
            << args({"--gateway", "QDX", "--server", "nats://x"}) << "nats://host:port";
        QTest::newRow("bad ttl") << args({"--gateway", "QDX", "--session-ttl", "-3"}) << "session lifetime";
        QTest::newRow("server list with an empty entry")
            << args({"--gateway", "QDX", "--server", "nats://a:1,,b:2"}) << "server 2 of 3 is empty";
        QTest::newRow("server list mixing schemes")
            << args({"--gateway", "QDX", "--server", "nats://a:1,tls://b:2"}) << "mixes nats:// and tls://";
        QTest::newRow("server list with a bad port")
            << args({"--gateway", "QDX", "--server", "nats://a:1,b:99999"}) << "port that is not a number";
        QTest::newRow("replicas out of range") << args({"--gateway", "QDX", "--replicas", "7"}) << "replicas";
        QTest::newRow("replicas not a number") << args({"--gateway", "QDX", "--replicas", "three"}) << "replicas";
        // 3600001 ms is one millisecond past an hour, so 3600000 is the largest bound accepted.
        QTest::newRow("delay bound past an hour")
            << args({"--gateway", "QDX", "--max-delay-ms", "3600001"}) << "max_delay_ms";
        QTest::newRow("negative size bound") << args({"--gateway", "QDX", "--max-size", "-1"}) << "max_size";
        QTest::newRow("missing config") << args({"--config", "/nonexistent/qdxd.conf"}) << "Cannot read";
        QTest::newRow("stray argument") << args({"--gateway", "QDX", "extra"}) << "Unexpected argument";
        QTest::newRow("unknown option") << args({"--gateway", "QDX", "--frobnicate"}) << "frobnicate";
    }
    void badSettingsAreRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        QString error;
        // parse gives a result that tests false on failure and writes the reason into error.
        QVERIFY(!QdxdOptions::parse(arguments, &error));
        QVERIFY2(error.contains(says), qPrintable(error));
    }

    void usersFileChecksAndLocks()
    {
        const QString file = m_dir.filePath(QStringLiteral("users-store"));
        QByteArray password("correct horse");
        QString error;
        // setPassword stores an argon2 hash line "name:$argon2…" and overwrites the caller's
        // buffer with zeros.
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("alice"), password, &error), qPrintable(error));
        // Every byte counts as a NUL, so the buffer keeps its length but none of its content.
        QVERIFY(password.count('\0') == password.size()); // wiped
        QByteArray other("other");
        // bob is added beside alice instead of replacing her, as bob's accepted logon below
        // confirms.
        QVERIFY(UserStore::setPassword(file, QStringLiteral("bob"), other, &error));
        QFile stored(file);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray content = stored.readAll();
        QVERIFY(!content.contains("correct horse"));
        QVERIFY(content.contains("alice:$argon2"));
        // Readable by its group (the service's), never by others.
        QCOMPARE(stored.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
        QVERIFY(stored.permissions() & QFileDevice::ReadGroup);
        // A changed file is written 0640 whatever mode it had: the service's group must read it, and
        // group write or reading by others is never kept.
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteGroup
                                                | QFileDevice::ReadOther));
        QByteArray again("correct horse");
        QVERIFY(UserStore::setPassword(file, QStringLiteral("alice"), again, &error));
        QCOMPARE(QFileInfo(file).permissions()
                     & (QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QVERIFY(QFileInfo(file).permissions() & QFileDevice::ReadGroup);

        // With 3 as the first argument, alice's third wrong password in a row answers Locked
        // instead of Refused.
        UserStore users(3, 60);
        QVERIFY2(users.load(file, &error), qPrintable(error));
        QByteArray attempt("correct horse");
        QCOMPARE(users.check(QStringLiteral("alice"), attempt), UserStore::Verdict::Accepted);
        // check also zeroes the attempt buffer it was given.
        QVERIFY(attempt.count('\0') == attempt.size());
        attempt = "wrong";
        // An unknown user is Refused like a wrong password, and this try does not count against
        // alice.
        QCOMPARE(users.check(QStringLiteral("nobody"), attempt), UserStore::Verdict::Refused);
        for (int i = 0; i < 2; ++i) {
            attempt = "wrong";
            QCOMPARE(users.check(QStringLiteral("alice"), attempt), UserStore::Verdict::Refused);
        }
        attempt = "wrong";
        QCOMPARE(users.check(QStringLiteral("alice"), attempt), UserStore::Verdict::Locked);
        attempt = "correct horse";
        QCOMPARE(users.check(QStringLiteral("alice"), attempt), UserStore::Verdict::Locked); // even the right one
        attempt = "other";
        QCOMPARE(users.check(QStringLiteral("bob"), attempt), UserStore::Verdict::Accepted); // others are not locked
    }

    void badUsersFileIsRefused()
    {
        const QString file = m_dir.filePath(QStringLiteral("users-bad"));
        QVERIFY(TestFiles::write(file, "alice:plaintext-password\n"));
        UserStore users(3, 60);
        QString error;
        QVERIFY(!users.load(file, &error));
        QVERIFY2(error.contains(u"Line 1"), qPrintable(error));
    }

    // Runs the built qdxd as "qdxd passwd FILE USER". The password goes in on standard input,
    // which is then closed so the command sees the end of its input.
    void passwdCommand()
    {
        const QString file = m_dir.filePath(QStringLiteral("users-passwd"));
        QProcess process;
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/qdxd"),
                      {QStringLiteral("passwd"), file, QStringLiteral("carol")});
        QVERIFY(process.waitForStarted(5000));
        process.write("s3cret\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        // readAll reads standard output, and the password must not be echoed there.
        QVERIFY(!process.readAll().contains("s3cret"));
        QFile stored(file);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray content = stored.readAll();
        QVERIFY(content.startsWith("carol:$argon2"));
        QVERIFY(!content.contains("s3cret"));
        // The store is loaded with a different first argument only to show that load and check
        // accept the file the command wrote.
        UserStore users(5, 60);
        QString error;
        QVERIFY(users.load(file, &error));
        QByteArray attempt("s3cret");
        QCOMPARE(users.check(QStringLiteral("carol"), attempt), UserStore::Verdict::Accepted);
    }

    // QdxdService runs inside the test process against a fixture NATS server, requiring a session
    // and locking a user after 2 failed logons.
    void requiredSessionAndLogon()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-service"));
        QByteArray password("pw-dana");
        QVERIFY(UserStore::setPassword(file, QStringLiteral("dana"), password, &error));
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.usersFile = file;
        options.requireSession = true;
        options.lockoutFailures = 2;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();

        Fields f;
        f.qdxName = name;
        f.request = QStringLiteral("VERSION");
        // send returns 0 because the call itself went through; the refusal comes back in
        // f.replyStatus and f.replySubStatus.
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::SessionFailed);
        QCOMPARE(f.replySubStatus, GatewayStatus::SessionRequired);
        // ErrorText turns the status pair into a message, here one that asks for an open session.
        QVERIFY(client->ErrorText(f.replyStatus, f.replySubStatus).contains(u"open session"));

        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("wrong"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::LogonRefused);
        // One failure stays under the limit of 2, so the right password still opens the session.
        QCOMPARE(startSession(*client, name, QStringLiteral("dana"), QStringLiteral("pw-dana"), sub), qint16(0));
        f.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));

        // Two failures lock the user, for the right password too.
        auto other = GatewayFactory::createClient();
        QCOMPARE(startSession(*other, name, QStringLiteral("dana"), QStringLiteral("x"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(startSession(*other, name, QStringLiteral("dana"), QStringLiteral("y"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::UserLocked);
        QCOMPARE(startSession(*other, name, QStringLiteral("dana"), QStringLiteral("pw-dana"), sub),
                 GatewayStatus::SessionFailed);
        QCOMPARE(sub, GatewayStatus::UserLocked);
        QVERIFY2(other->ErrorText(GatewayStatus::SessionFailed, sub).contains(u"dana"),
                 qPrintable(other->ErrorText(GatewayStatus::SessionFailed, sub)));
        // The session opened before stays.
        QCOMPARE(inSession(*client, name), qint16(-1));
    }

    // Whichever process answers sees the session: it lives in the server's key-value store.
    void twoProcessesShareSessions()
    {
        NatsServerFixture server;
        QdxdProcess first;
        QString error;
        // No extra arguments, so qdxd keeps its sessions in the server's store, which the later
        // processes rely on.
        QVERIFY2(server.startServed(first, {}, &error), qPrintable(error));
        // qdxdArguments gives the arguments that connect a qdxd to this server.
        const QStringList arguments = server.qdxdArguments(); // for the processes started later
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("erin"), QStringLiteral("pw"), sub), qint16(0));

        QdxdProcess second;
        QVERIFY2(second.start(arguments, &error), qPrintable(error));
        // kill, not terminate, so the first process neither drains nor answers anything more.
        first.kill(); // only the second one, which never saw the logon, is left
        QString user;
        // Until the NATS server notices the killed process, a query may still be routed to it and go
        // unanswered: ask again until the one left answers.
        QTRY_COMPARE_WITH_TIMEOUT(inSession(*client, name, &user), qint16(-1),
                                  2 * NatsGateway::ServiceTimeoutMs + 5000);
        QCOMPARE(user, QStringLiteral("erin"));

        // Both processes share the load and the session.
        QdxdProcess third;
        QVERIFY2(third.start(arguments, &error), qPrintable(error));
        // Twenty queries with two processes answering, and each answer must show erin's session,
        // whichever process gives it.
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(inSession(*client, name, &user), qint16(-1));
            QCOMPARE(user, QStringLiteral("erin"));
        }
        auto otherConsole = GatewayFactory::createClient();
        // A second client sees no session, so sessions are kept per client and not per user.
        QCOMPARE(inSession(*otherConsole, name), qint16(0)); // never shared between consoles
        QVariant qdxName = name;
        // After StopSession the same client is no longer in session.
        QCOMPARE(client->StopSession(sub, qdxName), qint16(0));
        QCOMPARE(inSession(*client, name), qint16(0));
    }

    void sessionExpires()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = server.url();
        options.gateways = {QStringLiteral("QDX")};
        // A lifetime of 1 s: the session is open right after start and must be gone within the 10
        // s allowed below.
        options.sessionTtlSeconds = 1;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        qint16 sub = 0;
        QCOMPARE(startSession(*client, name, QStringLiteral("fay"), QStringLiteral("pw"), sub), qint16(0));
        QCOMPARE(inSession(*client, name), qint16(-1));
        QTRY_COMPARE_WITH_TIMEOUT(inSession(*client, name), qint16(0), 10000);
    }

    void sigtermAnswersWhatIsInHandThenExits()
    {
        NatsServerFixture server;
        QdxdProcess qdxd;
        QString error;
        QVERIFY2(server.startServed(qdxd, {QStringLiteral("--no-session-store")}, &error), qPrintable(error));
        auto client = GatewayFactory::createClient();
        RecordingCallback sink;
        Fields f;
        f.qdxName = server.qdxName(QStringLiteral("QDX"));
        // !delay=1000 keeps the request in qdxd for about a second, and after 300 ms SIGTERM
        // arrives while it is still being handled.
        f.request = QStringLiteral("PING !delay=1000");
        // ZEBSend does not wait; the reply comes later as a call on sink.
        QCOMPARE(send(*client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
        QTest::qWait(300); // in the service's hands
        qdxd.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        // The callback's first argument is the status, and 0 means the request held at SIGTERM was
        // still answered.
        QCOMPARE(sink.calls.first().args.at(0).value<qint16>(), qint16(0));
        QVERIFY(qdxd.waitForExit(10000));
        QCOMPARE(qdxd.exitCode(), 0);
        // qdxd must exit with 0 and log "drained" after answering.
        QVERIFY2(qdxd.output().contains("drained"), qdxd.output().constData());

        Fields after;
        after.qdxName = f.qdxName;
        after.request = QStringLiteral("VERSION");
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, after), qint16(0));
        // With the only qdxd gone, a new send gets SendFailed with NoService.
        QCOMPARE(after.replyStatus, GatewayStatus::SendFailed);
        QCOMPARE(after.replySubStatus, GatewayStatus::NoService);
    }

    // With its NATS server gone, a drain cannot be confirmed. Fault: qdxd waited out its whole drain
    // time (30 s) for a drain of its subscriptions that could never end, with nothing in hand; now it
    // waits only for what it holds.
    void sigtermWithoutServerStillExits_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("serving") << QStringList{QStringLiteral("--no-session-store")};
        // A recording qdxd has its recorder, and the recorder's connection, to stop as well.
        QTest::newRow("recording") << QStringList{QStringLiteral("--no-session-store"), QStringLiteral("--record"),
                                                  QStringLiteral("QDX")};
    }
    void sigtermWithoutServerStillExits()
    {
        QFETCH(QStringList, arguments);
        NatsServerFixture server;
        QdxdProcess qdxd;
        QString error;
        QVERIFY2(server.startServed(qdxd, arguments, &error), qPrintable(error));
        // The NATS server is killed before SIGTERM, so qdxd cannot have a drain confirmed.
        server.kill();
        QElapsedTimer exiting;
        exiting.start();
        qdxd.terminate();
        QVERIFY2(qdxd.waitForExit(20000), qdxd.output().constData());
        QCOMPARE(qdxd.exitCode(), 0);
        // Well inside the default drain time of 30 s.
        QVERIFY2(exiting.elapsed() < 15000, qPrintable(QString::number(exiting.elapsed())));
    }
};

QTEST_MAIN(TestQdxd)
#include "test_qdxd.moc"
