// The built qdx program, run as a process: sessions and their passwords, status and cancel, and the
// same commands on a network gateway served by qdxd.
#include "tests/support/nats_server_fixture.h"
#include "tests/support/qdx_process_test.h"

#include <QTest>

// Each slot runs the qdx binary whose path is fixed at build time through QDX_BINARY. qdx(),
// writeFile() and json() come from QdxProcessTest. A Result carries the exit code in code and the
// captured output in out and err.
class TestQdxSession final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestQdxSession()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    void sessionPassword();
    void statusAndCancel();
    void overTheNetworkGateway();
    void sessionWorkflowOverTheNetwork();
};

// A password reaches session start in three ways: a file named with --password-file, standard
// input when no file is named, and "-" as the file. The exit code tells who refused: 0 on success,
// 1 when the gateway refuses, 2 when qdx has no password to send.
void TestQdxSession::sessionPassword()
{
    const QString passwordFile = writeFile(QStringLiteral("password"), "s3cret\n");
    const Result fromFile = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                 QStringLiteral("OPER"), QStringLiteral("--password-file"), passwordFile});
    QCOMPARE(fromFile.code, 0);
    QVERIFY2(fromFile.out.startsWith(QLatin1String("Session started for OPER")),
             qPrintable(fromFile.out + fromFile.err));

    // Without --password-file, the second argument of qdx() is fed to the process's standard input
    // and read as the password; -u is the short form of --user.
    const Result fromStdin = qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--json"),
                                  QStringLiteral("-u"), QStringLiteral("OPER")},
                                 "s3cret\n");
    QCOMPARE(fromStdin.code, 0);
    // The fallback of -1 makes a missing "status" key fail the check instead of reading as 0.
    QCOMPARE(json(fromStdin).value(QLatin1String("status")).toInt(-1), 0);

    // An empty password is the gateway's to refuse: status 5/2.
    const Result empty =
        qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--json"), QStringLiteral("-u"),
             QStringLiteral("OPER"), QStringLiteral("--password-file"), QStringLiteral("-")},
            "\n");
    // Exit code 1 means the gateway answered with a refusal, unlike code 2 below, where qdx stops
    // before it asks.
    QCOMPARE(empty.code, 1);
    QCOMPARE(json(empty).value(QLatin1String("status")).toInt(), 5);
    QCOMPARE(json(empty).value(QLatin1String("substatus")).toInt(), 2);

    // No --password-file and no standard input, so qdx has nothing to send and reports it on
    // stderr with exit code 2.
    const Result noInput =
        qdx({QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("-u"), QStringLiteral("OPER")});
    QCOMPARE(noInput.code, 2);
    QVERIFY(noInput.err.contains(QLatin1String("no password")));

    // Each qdx process has its own embedded gateway, so there is no session to stop.
    const Result stop = qdx({QStringLiteral("session"), QStringLiteral("stop")});
    QCOMPARE(stop.code, 1);
    QVERIFY(stop.err.contains(QLatin1String("refused with status 5/4")));
}

// On a fresh embedded gateway, status shows no session and record/replay off, both in --json and
// in text, and cancel --all finds nothing pending.
void TestQdxSession::statusAndCancel()
{
    const Result status = qdx({QStringLiteral("status"), QStringLiteral("--json")});
    QCOMPARE(status.code, 0);
    // The fallback of true makes a missing "inSession" key fail the check instead of passing as
    // false.
    QCOMPARE(json(status).value(QLatin1String("inSession")).toBool(true), false);
    QCOMPARE(json(status).value(QLatin1String("recordReplay")).toString(), QStringLiteral("Off"));
    const Result text = qdx({QStringLiteral("status")});
    // The text form pads each label to a fixed column, so this match depends on the exact spaces
    // after "In session".
    QVERIFY(text.out.contains(QLatin1String("In session     no\n")));

    const Result cancel = qdx(
        {QStringLiteral("cancel"), QStringLiteral("--context"), QStringLiteral("Kelvo.1"), QStringLiteral("--all")});
    QCOMPARE(cancel.code, 0);
    // With nothing pending the count is 0, yet cancel still exits with 0.
    QCOMPARE(cancel.out, QStringLiteral("Cancelled 0 request(s)\n"));
}

// A nats-server and a qdxd process serving it are started, then send with and without waiting and
// a scripted run go to the name qdxName() gives for "QDX".
void TestQdxSession::overTheNetworkGateway()
{
    // Nothing special for a network name: the gateway factory routes it to qdxd.
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QdxdProcess qdxd;
    QString error;
    // startServed starts the server and the qdxd connected to it; on failure, error holds the
    // reason.
    QVERIFY2(server.startServed(qdxd, {QStringLiteral("--no-session-store")}, &error), qPrintable(error));
    const QString name = server.qdxName(QStringLiteral("QDX"));

    const Result waited =
        qdx({QStringLiteral("send"), QStringLiteral("--gateway"), name, QStringLiteral("ZEB VERSION")});
    QCOMPARE(waited.code, 0);
    QVERIFY2(waited.out.contains(QLatin1String(" ZEBSendWait Complete \n"))
                 && waited.out.contains(QLatin1String("ZEB 4.1.7")),
             qPrintable(waited.out + waited.err));

    const Result noWait = qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("--json"),
                               QStringLiteral("--gateway"), name, QStringLiteral("ZEB PRIVATE HOV CPU *")});
    QCOMPARE(noWait.code, 0);
    // With --json, a --no-wait send reports the fields of the request it sent, and CI must come
    // out as HOV from the request text.
    QCOMPARE(json(noWait).value(QLatin1String("fields")).toObject().value(QLatin1String("CI")).toString(),
             QStringLiteral("HOV"));

    const Result silent =
        qdx({QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("-t"), QStringLiteral("1"),
             QStringLiteral("--gateway"), name, QStringLiteral("ZEB VERSION !noreply")});
    // The request carries !noreply and -t 1 is given, and qdx must exit with 4, a code apart from
    // the 1 of a refusal.
    QCOMPARE(silent.code, 4);

    const QString path = writeFile(QStringLiteral("network.txt"), "QDX INFO !delay=0\nZEB LISTDEV TYPE 51 !delay=0\n");
    const Result run =
        qdx({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--gateway"), name, QStringLiteral("-n"),
             QStringLiteral("25"), QStringLiteral("-c"), QStringLiteral("8"), path});
    QCOMPARE(run.code, 0);
    // The script holds two requests and -n is 25, so 25 × 2 = 50 replies are expected.
    QCOMPARE(json(run).value(QLatin1String("replied")).toInt(), 50);
    QCOMPARE(json(run).value(QLatin1String("balanced")).toBool(), true);
    // qdxd gets up to 40 s to exit after SIGTERM, so a drain that hangs fails the test instead of
    // leaving a process behind.
    qdxd.terminate();
    QVERIFY(qdxd.waitForExit(40000));
}

// Each qdx run is a new client: the session token kept between runs makes start, send, status and
// stop one workflow, also where the gateway serves only clients in session.
void TestQdxSession::sessionWorkflowOverTheNetwork()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QdxdProcess qdxd;
    QString error;
    // --require-session makes the gateway refuse clients not in session, which the first send
    // below relies on.
    QVERIFY2(server.startServed(qdxd, {QStringLiteral("--require-session")}, &error), qPrintable(error));
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR points at a temporary directory, so the session file qdx writes can be
    // inspected and is removed with the directory.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // The guard puts back the old value when the slot ends, even after a failed check returns
    // early. A value that was set but empty is unset rather than restored.
    const auto restore = qScopeGuard([&savedRuntime] {
        if (savedRuntime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
    });
    const QString name = server.qdxName(QStringLiteral("QDX"));
    const QStringList gateway{QStringLiteral("--gateway"), name};

    Result send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    // The same send is made three times: refused before start, accepted once in session, refused
    // again after stop.
    QCOMPARE(send.code, 1); // 5/7: no session yet
    const Result start = qdx(QStringList{QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                         QStringLiteral("wanda")}
                                 + gateway,
                             "pw-wanda\n");
    QVERIFY2(start.code == 0, qPrintable(start.out + start.err));
    // The token kept between runs lives under $XDG_RUNTIME_DIR/qdx/sessions, and one start must
    // leave exactly one file.
    const QDir sessions(runtime.filePath(QStringLiteral("qdx/sessions")));
    const QStringList files = sessions.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    // The session file must have no group or other read or write bits, leaving its token readable
    // by the owner alone.
    QCOMPARE(
        QFileInfo(sessions.filePath(files.first())).permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
        QFileDevice::Permissions());

    // A new qdx process now gets through, since it picks up the stored token.
    send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    QVERIFY2(send.code == 0, qPrintable(send.out + send.err));
    const Result status = qdx(QStringList{QStringLiteral("status"), QStringLiteral("--json")} + gateway);
    QCOMPARE(status.code, 0);
    QVERIFY2(status.out.contains(QLatin1String("wanda")), qPrintable(status.out));
    const Result stop = qdx(QStringList{QStringLiteral("session"), QStringLiteral("stop")} + gateway);
    QVERIFY2(stop.code == 0, qPrintable(stop.out + stop.err));
    // stop deletes the session file, so the next send again has no session and exits with 1.
    QVERIFY(sessions.entryList(QDir::Files).isEmpty());
    send = qdx(QStringList{QStringLiteral("send")} + gateway + QStringList{QStringLiteral("ZEB VERSION")});
    QCOMPARE(send.code, 1);
    qdxd.terminate();
    QVERIFY(qdxd.waitForExit(40000));
}

QTEST_GUILESS_MAIN(TestQdxSession)
#include "test_qdx_session.moc"
