// Backend servers behind the network gateway, served by qdx serve: a command per request, an echo, a
// reply file, bad command lines, and a backend killed during a qdx run.
#include "tests/support/backend_test.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_files.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace GatewayCalls;

class TestBackendServe final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    // qdx serve --exec: the request on standard input and its fields in the environment, the output as
    // the reply, the exit code as the status; a command that fails, hangs past the deadline, prints too
    // much, or cannot start.
    void serveExec()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("payroll.sh"));
        QVERIFY(TestFiles::write(
            script, "#!/bin/sh\n"
                    "read -r what rest\n"
                    "case \"$what\" in\n"
                    "  FAIL) echo \"no payroll for $rest\"; exit 9 ;;\n"
                    "  HANG) sleep 30 ;;\n"
                    "  BIG) head -c 5000000 /dev/zero | tr '\\0' x ;;\n"
                    "  SOCKETS) printf 'sockets %s' \"$(ls -l /proc/$$/fd | grep -c socket:)\" ;;\n"
                    "  *) printf 'GOT %s %s for %s id %s' \"$what\" \"$rest\" \"$QDX_SERVER\" \"$QDX_REQUEST_ID\" ;;\n"
                    "esac\n"));
        QVERIFY(
            QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        ServeProcess serve;
        QString error;
        QVERIFY2(serve.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                              QStringLiteral("--class"), QStringLiteral("SCRIPT"), QStringLiteral("--concurrency"),
                              QStringLiteral("1"), QStringLiteral("--exec"), script},
                             &error),
                 qPrintable(error));

        auto reply =
            ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("RUN march; rm -rf $HOME"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(0));
        QVERIFY2(reply->text.startsWith(u"GOT RUN march; rm -rf $HOME for SCRIPT id RAW"), qPrintable(reply->text));

        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("FAIL april"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(9));
        QCOMPARE(reply->errorText, QStringLiteral("no payroll for april"));

        // The command gets no descriptor of the server's own: not its connection to NATS either.
        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("SOCKETS"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->text, QStringLiteral("sockets 0"));

        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("BIG"), 20000, 20000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(253));
        QVERIFY2(reply->errorText.contains(u"4194304"), qPrintable(reply->errorText));

        // Killed at its deadline: the one command slot is free again long before the sleep would end.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("HANG"), 800, 1500));
        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("AFTER hang"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(0));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));

        ServeProcess missing;
        QVERIFY2(missing.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                                QStringLiteral("--class"), QStringLiteral("MISSING"), QStringLiteral("--exec"),
                                dir.filePath(QStringLiteral("nope"))},
                               &error),
                 qPrintable(error));
        reply = ask(QStringLiteral("QDX"), QStringLiteral("MISSING"), QStringLiteral("X"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(254));

        serve.process().terminate();
        QVERIFY(serve.process().waitForFinished(15000));
        QCOMPARE(serve.process().exitCode(), 0);
    }

    void serveEchoAndReplyFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("reply.txt"));
        QVERIFY(TestFiles::write(path, "canned \xc3\xa9"));
        ServeProcess echo, canned;
        QString error;
        QVERIFY2(echo.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                             QStringLiteral("--class"), QStringLiteral("ECHO"), QStringLiteral("--echo")},
                            &error),
                 qPrintable(error));
        QVERIFY2(
            canned.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                          QStringLiteral("--class"), QStringLiteral("CANNED"), QStringLiteral("--reply-file"), path},
                         &error),
            qPrintable(error));
        Fields f = srv(QStringLiteral("ECHO"), QStringLiteral("say this"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.request, QStringLiteral("say this"));
        Fields c = srv(QStringLiteral("CANNED"), QStringLiteral("anything"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, c), qint16(0));
        QCOMPARE(c.request, QStringLiteral("canned \u00e9"));
        // Bad command lines are refused before anything is served.
        for (const QStringList &bad :
             {QStringList{QStringLiteral("--class"), QStringLiteral("X"), QStringLiteral("--echo")},
              QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                          QStringLiteral("--class"), QStringLiteral("a.b"), QStringLiteral("--echo")},
              QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                          QStringLiteral("--class"), QStringLiteral("X")},
              QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                          QStringLiteral("--class"), QStringLiteral("X"), QStringLiteral("--concurrency"),
                          QStringLiteral("0"), QStringLiteral("--echo")}}) {
            QProcess process;
            process.start(QStringLiteral(QDX_BINARY), QStringList{QStringLiteral("serve")} + bad);
            QVERIFY(process.waitForFinished(10000));
            QVERIFY2(process.exitCode() == 2 || process.exitCode() == 3, qPrintable(bad.join(u' ')));
        }
    }

    // An echo backend takes a burst far larger than its in-hand limit (64 at --concurrency 4): every
    // request is answered; none is dropped unanswered to wait out its deadline.
    void echoAnswersAWholeBurst()
    {
        QTemporaryDir dir;
        const QString lines = dir.filePath(QStringLiteral("burst.txt"));
        QVERIFY(TestFiles::write(lines, "SRV ECHO THIS\n"));
        ServeProcess echo;
        QString error;
        QVERIFY2(echo.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                             QStringLiteral("--class"), QStringLiteral("BURST"), QStringLiteral("--echo")},
                            &error),
                 qPrintable(error));
        QProcess run;
        run.start(QStringLiteral(QDX_BINARY),
                  {QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--gateway"),
                   m_server.qdxName(QStringLiteral("QDX")), QStringLiteral("--server"), QStringLiteral("BURST"),
                   QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("2000"),
                   QStringLiteral("--repeat"), QStringLiteral("4000"), QStringLiteral("--timeout"), QStringLiteral("3"),
                   QStringLiteral("--max-errors"), QStringLiteral("100000"), lines});
        QVERIFY(run.waitForFinished(30000));
        const QJsonObject summary = QJsonDocument::fromJson(run.readAllStandardOutput()).object();
        QVERIFY2(summary.value(u"balanced").toBool(), qPrintable(QJsonDocument(summary).toJson()));
        QVERIFY2(summary.value(u"replied").toInt() == 4000 && summary.value(u"errorReplies").toInt() == 0,
                 qPrintable(QJsonDocument(summary).toJson()));
    }

    // A backend killed during a run: the run's summary balances, and only requests in flight then end
    // without a reply (timed out); the rest are answered, by the backend or at once with 6/1.
    void backendKilledDuringRun()
    {
        QTemporaryDir dir;
        const QString lines = dir.filePath(QStringLiteral("work.txt"));
        QVERIFY(TestFiles::write(lines, "SRV WORK\n"));
        ServeProcess backend;
        QString error;
        QVERIFY2(backend.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("STRICT")),
                                QStringLiteral("--class"), QStringLiteral("WORKER"), QStringLiteral("--concurrency"),
                                QStringLiteral("4"), QStringLiteral("--exec"), QStringLiteral("/bin/sh"),
                                QStringLiteral("-c"), QStringLiteral("sleep 0.05; cat")},
                               &error),
                 qPrintable(error));
        QProcess run;
        run.start(QStringLiteral(QDX_BINARY),
                  {QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--gateway"),
                   m_server.qdxName(QStringLiteral("STRICT")), QStringLiteral("--server"), QStringLiteral("WORKER"),
                   QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("4"),
                   QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--duration"), QStringLiteral("5"),
                   QStringLiteral("--max-errors"), QStringLiteral("100000"), lines});
        QVERIFY(run.waitForStarted(5000));
        // The requests in flight at the kill wait out their 1 s time-out; the run goes on long after
        // that, so later requests find no backend.
        QTest::qWait(1000);
        backend.process().kill();
        QVERIFY(run.waitForFinished(30000));
        const QJsonObject summary = QJsonDocument::fromJson(run.readAllStandardOutput()).object();
        QVERIFY2(summary.value(u"balanced").toBool(), qPrintable(QJsonDocument(summary).toJson()));
        QVERIFY(summary.value(u"replied").toInt() > 4);
        QVERIFY2(summary.value(u"timedOut").toInt() <= 4, qPrintable(QJsonDocument(summary).toJson()));
        QCOMPARE(summary.value(u"failed").toInt(), 0);
        QVERIFY(summary.value(u"errorReplies").toInt() > 0); // after the kill: 6/1 at once
        QVERIFY2(balanced(m_strict->backendCounts()), qPrintable(countsText(m_strict->backendCounts())));
    }

    // Last: everything the tests above sent has ended one way.
    void statisticsBalance() { verifyEverythingBalances(); }
};

QTEST_MAIN(TestBackendServe)
#include "test_backend_serve.moc"
