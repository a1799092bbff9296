// What a command run by qdx serve --exec gets and what it cannot keep: the request's fields and a small
// base environment, never the backend's NATS credentials; a bounded standard error; its whole process
// group ended at its deadline and when it ends; no control characters from a raw request's headers;
// no deadline past the largest timeout. And qdx serve's discovery answers go only to its reply prefixes.
#include "gateway/core/gateway_args.h"
#include "tests/support/backend_test.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_files.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <grp.h>
#include <unistd.h>
#include <vector>

using namespace GatewayCalls;

namespace {
// An answer of a backend to a raw request: its status header and body.
struct RawAnswer
{
    int status = 0;
    QByteArray body;
};

// The `env` program's output as variables.
QHash<QString, QString> variables(const QString &text)
{
    QHash<QString, QString> result;
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0)
            result.insert(line.left(equals), line.mid(equals + 1));
    }
    return result;
}

// Whether the process `pid` still runs (a zombie waiting for its parent does not).
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end > 0 && text.size() > end + 2 && text.at(end + 2) != 'Z';
}

// The largest resident size the process `pid` has had, in KiB.
qint64 peakKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A process the test's command started and may have left behind: ended by its ID when the test ends.
class Leftover final
{
public:
    explicit Leftover(qint64 pid)
        : m_pid(pid)
    {
    }
    ~Leftover()
    {
        if (m_pid > 0 && running(m_pid))
            ::kill(pid_t(m_pid), SIGKILL);
    }

private:
    qint64 m_pid;
};
} // namespace

class TestBackendServeConfined final : public BackendTest
{
    Q_OBJECT

    QStringList serveArguments(const QString &serverClass, const QStringList &more = {}) const
    {
        return QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                           QStringLiteral("--class"), serverClass}
               + more;
    }

    // A request straight to a class's subject with the headers given, as a raw sender would send it.
    std::optional<RawAnswer> rawRequest(const QByteArray &serverClass,
                                        const QList<std::pair<QByteArray, QByteArray>> &headers)
    {
        natsMsg *message = nullptr;
        const QByteArray subject = "qdx.qdx.srv." + serverClass;
        if (natsMsg_Create(&message, subject.constData(), nullptr, "", 0) != NATS_OK)
            return std::nullopt;
        const Nats::Message owned(message);
        for (const auto &[name, value] : headers)
            natsMsgHeader_Set(message, name.constData(), value.constData());
        natsMsg *reply = nullptr;
        if (natsConnection_RequestMsg(&reply, m_raw.get(), message, 10000) != NATS_OK)
            return std::nullopt;
        const Nats::Message answer(reply);
        RawAnswer result;
        const char *status = nullptr;
        if (natsMsgHeader_Get(reply, "Qdx-Status", &status) == NATS_OK && status)
            result.status = QByteArray(status).toInt();
        result.body = QByteArray(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
        return result;
    }

    static QList<std::pair<QByteArray, QByteArray>> fieldsOf(const QByteArray &serverClass)
    {
        return {{"Qdx-Version", "1"}, {"Qdx-Gateway", "QDX"}, {"Qdx-Kind", "SRV"},      {"Qdx-Server", serverClass},
                {"Qdx-Vondrel", "*"}, {"Qdx-Key", "KEY1.1"},  {"Qdx-Context", "Raw.7"}, {"Qdx-Request-Id", "R1"}};
    }

private Q_SLOTS:
    // The command sees its request's fields and a base environment, plus what --pass-env names; never
    // the backend's NATS user and password, nor anything else of qdx serve's environment.
    void environmentIsTheRequestsAndABaseOnly()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QDX_NATS_USER"), QStringLiteral("backend"));
        environment.insert(QStringLiteral("QDX_NATS_PASSWORD"), QStringLiteral("backend-secret"));
        environment.insert(QStringLiteral("KELVO_TEST_UNASKED"), QStringLiteral("not for the command"));
        environment.insert(QStringLiteral("KELVO_TEST_PASSED"), QStringLiteral("for the command"));
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        environment.insert(QStringLiteral("LC_TIME"), QStringLiteral("C"));
        ServeProcess serve;
        QString error;
        QVERIFY2(serve.start(serveArguments(QStringLiteral("ENV"),
                                            {QStringLiteral("--pass-env"), QStringLiteral("KELVO_TEST_PASSED"),
                                             QStringLiteral("--exec"), QStringLiteral("/usr/bin/env")}),
                             &error, environment),
                 qPrintable(error));
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("ENV"), QStringLiteral("anything"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(0));
        const QHash<QString, QString> seen = variables(reply->text);
        QCOMPARE(seen.value(QStringLiteral("KELVO_TEST_PASSED")), QStringLiteral("for the command"));
        QCOMPARE(seen.value(QStringLiteral("TZ")), QStringLiteral("UTC"));
        QCOMPARE(seen.value(QStringLiteral("LC_TIME")), QStringLiteral("C"));
        QVERIFY(!seen.value(QStringLiteral("PATH")).isEmpty());
        QCOMPARE(seen.value(QStringLiteral("QDX_SERVER")), QStringLiteral("ENV"));
        QCOMPARE(seen.value(QStringLiteral("QDX_GATEWAY")), QStringLiteral("QDX"));
        QVERIFY(seen.value(QStringLiteral("QDX_REQUEST_ID")).startsWith(u"RAW"));
        const QStringList base{
            QStringLiteral("PATH"),    QStringLiteral("HOME"),   QStringLiteral("USER"),
            QStringLiteral("LOGNAME"), QStringLiteral("LANG"),   QStringLiteral("LANGUAGE"),
            QStringLiteral("TZ"),      QStringLiteral("TMPDIR"), QStringLiteral("KELVO_TEST_PASSED")};
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            const QString &name = it.key();
            const bool allowed = base.contains(name) || name.startsWith(u"LC_")
                                 || (name.startsWith(u"QDX_") && !name.startsWith(u"QDX_NATS_"));
            QVERIFY2(allowed, qPrintable(name));
        }
        QVERIFY(!reply->text.contains(u"backend-secret"));
    }

    // Nor can a command read them from qdx serve itself (/proc/<pid>/environ, its memory) when it runs
    // as an ordinary user: qdx serve --exec is not dumpable. Served as nobody when the test runs as
    // root, whose commands could read any process.
    void serveItselfUnreadable()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QDX_NATS_PASSWORD"), QStringLiteral("backend-secret"));
        ServeProcess serve;
        if (::geteuid() == 0) {
            serve.process().setChildProcessModifier([] {
                const gid_t nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                    ::_exit(126);
            });
        }
        QString error;
        QVERIFY2(serve.start(serveArguments(QStringLiteral("PEEK"),
                                            {QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                             QStringLiteral("tr '\\0' '\\n' < /proc/$PPID/environ")}),
                             &error, environment),
                 qPrintable(error));
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("PEEK"), QString(), 10000);
        QVERIFY(reply);
        QVERIFY2(!reply->text.contains(u"backend-secret") && !reply->errorText.contains(u"backend-secret"),
                 qPrintable(reply->text.left(200)));
        QVERIFY2(reply->status != 0, qPrintable(reply->errorText)); // the read was refused
    }

    // Variables a command may never be given, and names that are none, are refused before anything
    // is served.
    void passEnvRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("NATS password") << QStringLiteral("QDX_NATS_PASSWORD");
        QTest::newRow("NATS user") << QStringLiteral("QDX_NATS_USER");
        QTest::newRow("NATS credentials file") << QStringLiteral("QDX_NATS_CREDS");
        QTest::newRow("a request field") << QStringLiteral("QDX_KEY");
        QTest::newRow("the deadline") << QStringLiteral("QDX_DEADLINE");
        QTest::newRow("an assignment") << QStringLiteral("PATH=/tmp");
        QTest::newRow("a leading digit") << QStringLiteral("9LIVES");
        QTest::newRow("empty") << QString();
    }
    void passEnvRefused()
    {
        QFETCH(QString, name);
        QProcess serve;
        serve.start(
            QStringLiteral(QDX_BINARY),
            QStringList{QStringLiteral("serve")}
                + serveArguments(QStringLiteral("X"), {QStringLiteral("--pass-env"), name, QStringLiteral("--exec"),
                                                       QStringLiteral("/usr/bin/env")}));
        QVERIFY(serve.waitForFinished(10000));
        QCOMPARE(serve.exitCode(), 2);
        QVERIFY2(serve.readAllStandardError().contains("--pass-env"), qPrintable(name));
    }

    // 150 MB on standard error: qdx serve keeps the first 64 KiB as the error text, not the rest.
    void standardErrorIsBounded()
    {
        ServeProcess serve;
        QString error;
        QVERIFY2(serve.start(
                     serveArguments(QStringLiteral("NOISY"),
                                    {QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                     QStringLiteral("yes 'noise from the command' | head -c 150000000 >&2; exit 3")}),
                     &error),
                 qPrintable(error));
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("NOISY"), QString(), 60000, 60000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(3));
        QVERIFY2(reply->errorText.startsWith(u"noise from the command\nnoise"), qPrintable(reply->errorText.left(100)));
        QVERIFY(reply->errorText.size() <= 64 * 1024);
        const qint64 peak = peakKiB(serve.process().processId());
        QVERIFY2(peak > 0 && peak < 80 * 1024, qPrintable(QString::number(peak)));
    }

    // What a command starts ends with it: at its deadline, and when it ends leaving a child behind.
    void processGroupEndsWithTheCommand_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("answered");
        QTest::newRow("killed at its deadline")
            << QStringLiteral("sleep 611 & echo $! > \"$0\"; sleep 622; wait") << 3000 << false;
        QTest::newRow("ended, a child in the background")
            << QStringLiteral("sleep 633 >/dev/null 2>&1 & echo $! > \"$0\"; echo done") << 10000 << true;
    }
    void processGroupEndsWithTheCommand()
    {
        QFETCH(QString, script);
        QFETCH(int, deadlineMs);
        QFETCH(bool, answered);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
        ServeProcess serve;
        QString error;
        QVERIFY2(
            serve.start(serveArguments(QStringLiteral("GROUP"), {QStringLiteral("--exec"), QStringLiteral("/bin/sh"),
                                                                 QStringLiteral("-c"), script, pidFile}),
                        &error),
            qPrintable(error));
        const auto reply =
            ask(QStringLiteral("QDX"), QStringLiteral("GROUP"), QString(), deadlineMs, deadlineMs + 2000);
        QCOMPARE(bool(reply), answered);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 child = file.readAll().trimmed().toLongLong();
        QVERIFY(child > 0);
        const Leftover leftover(child);
        QTRY_VERIFY_WITH_TIMEOUT(!running(child), 5000);
    }

    // A raw request's header with a control character, or longer than a header may be, never becomes
    // a variable: the request is refused with 252 and the command does not run.
    void controlCharactersRefused_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::newRow("clean") << QByteArray("Qdx-User") << QByteArray("alice") << 0;
        QTest::newRow("ESC in the key") << QByteArray("Qdx-Key") << QByteArray("KEY\x1b[31m1") << 252;
        QTest::newRow("BEL in the user") << QByteArray("Qdx-User") << QByteArray("al\x07ice") << 252;
        QTest::newRow("DEL in the context") << QByteArray("Qdx-Context") << QByteArray("ctx\x7f") << 252;
        QTest::newRow("C1 in the Vondrel") << QByteArray("Qdx-Vondrel") << QByteArray("v\xc2\x9bx") << 252;
        QTest::newRow("tab in the ZEB ID") << QByteArray("Qdx-Zeb-Id") << QByteArray("z\tz") << 252;
        QTest::newRow("a CI of 5000 bytes") << QByteArray("Qdx-Ci") << QByteArray(5000, 'c') << 252;
    }
    void controlCharactersRefused()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        QTemporaryDir dir;
        const QString ran = dir.filePath(QStringLiteral("ran"));
        ServeProcess serve;
        QString error;
        QVERIFY2(serve.start(serveArguments(QStringLiteral("RAWFIELDS"),
                                            {QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                             QStringLiteral("touch \"$0\"; printf '%s' \"$QDX_USER\""), ran}),
                             &error),
                 qPrintable(error));
        auto headers = fieldsOf("RAWFIELDS");
        headers.append({"Qdx-Deadline", QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 10000)});
        headers.append({header, value});
        const auto answer = rawRequest("rawfields", headers);
        QVERIFY(answer);
        QCOMPARE(answer->status, status);
        QCOMPARE(QFile::exists(ran), status == 0);
        if (status == 0)
            QCOMPARE(answer->body, value);
        else
            QVERIFY2(answer->body.contains(header), answer->body.constData());
    }

    // A raw deadline far away, or none, is cut to the largest timeout: the command is told that one
    // and killed then. A nearer one is kept as it is.
    void farDeadlineIsCut_data()
    {
        QTest::addColumn<qint64>("aheadMs"); // -1: no deadline header
        QTest::addColumn<bool>("cut");
        QTest::newRow("a day away") << qint64(24) * 3600 * 1000 << true;
        QTest::newRow("none") << qint64(-1) << true;
        QTest::newRow("a minute away") << qint64(60000) << false;
    }
    void farDeadlineIsCut()
    {
        QFETCH(qint64, aheadMs);
        QFETCH(bool, cut);
        ServeProcess serve;
        QString error;
        QVERIFY2(serve.start(serveArguments(QStringLiteral("DEADLINE"),
                                            {QStringLiteral("--exec"), QStringLiteral("/usr/bin/env")}),
                             &error),
                 qPrintable(error));
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        auto headers = fieldsOf("DEADLINE");
        if (aheadMs >= 0)
            headers.append({"Qdx-Deadline", QByteArray::number(before + aheadMs)});
        const auto answer = rawRequest("deadline", headers);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(answer);
        QCOMPARE(answer->status, 0);
        const qint64 told =
            variables(QString::fromUtf8(answer->body)).value(QStringLiteral("QDX_DEADLINE")).toLongLong();
        const qint64 largest = qint64(GatewayArgs::MaxTimeoutSeconds) * 1000;
        if (cut)
            QVERIFY2(told >= before + largest && told <= after + largest, qPrintable(QString::number(told - before)));
        else
            QCOMPARE(told, before + aheadMs);
    }

    // qdx serve answers discovery only on its reply prefixes (here only _OPS.), never where a sender
    // points it elsewhere.
    void discoveryKeptToReplyPrefixes()
    {
        ServeProcess serve;
        QString error;
        QVERIFY2(
            serve.start(serveArguments(QStringLiteral("FOUND"), {QStringLiteral("--name"), QStringLiteral("found-svc"),
                                                                 QStringLiteral("--reply-prefix"),
                                                                 QStringLiteral("_OPS"), QStringLiteral("--echo")}),
                        &error),
            qPrintable(error));
        natsConnection *connection = m_raw.get();
        std::vector<Nats::Subscription> elsewhere;
        for (const char *reply : {"_INBOX.found.1", "$KV.qdxd_sessions.found", "qdx.qdx.req"}) {
            natsSubscription *raw = nullptr;
            QCOMPARE(natsConnection_SubscribeSync(&raw, connection, reply), NATS_OK);
            elsewhere.emplace_back(raw);
        }
        natsSubscription *raw = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&raw, connection, "_OPS.found"), NATS_OK);
        const Nats::Subscription ops(raw);
        QCOMPARE(natsConnection_FlushTimeout(connection, 5000), NATS_OK);
        for (const char *reply : {"_INBOX.found.1", "$KV.qdxd_sessions.found", "qdx.qdx.req"})
            QCOMPARE(natsConnection_PublishRequestString(connection, "$SRV.PING.found-svc", reply, ""), NATS_OK);
        // Asked last on the same subject: its answer comes after any answer to the requests before it.
        QCOMPARE(natsConnection_PublishRequestString(connection, "$SRV.PING.found-svc", "_OPS.found", ""), NATS_OK);
        natsMsg *answer = nullptr;
        QCOMPARE(natsSubscription_NextMsg(&answer, ops.get(), Patience), NATS_OK);
        const Nats::Message owned(answer);
        QCOMPARE(QJsonDocument::fromJson(Nats::payload(answer)).object().value(u"name").toString(),
                 QStringLiteral("found-svc"));
        for (const Nats::Subscription &subscription : elsewhere) {
            int pending = 0;
            QCOMPARE(natsSubscription_GetPending(subscription.get(), &pending, nullptr), NATS_OK);
            QCOMPARE(pending, 0);
        }
    }
};

QTEST_MAIN(TestBackendServeConfined)
#include "test_backend_serve_confined.moc"
