// What a capture never holds and what it never costs: a logon with a password and requests in
// session, read back from the stream by a raw JetStream reader, leave no password, session token,
// proof, sealed logon, user ID or client identity in it; with JetStream away every request is still
// answered and every capture is counted as dropped. And the reply comparison qdx replay makes, and
// its reading of a record line (the scanner for qdxd's own lines against the general JSON reader).
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/session_crypto.h"
#include "gateway/wire/wire_message.h"
#include "qdx/replay_compare.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/user_store.h"
#include "requests/capture_records.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/qdx_process_test.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTest>

namespace {
// Every request message on a gateway's request subject, as a plain (not queue) subscriber sees it.
class Sniffer final
{
public:
    // Fails at any step: options, connect, subscribe or flush; the flush waits until the server
    // holds the subscription, so every request published after start returns is seen.
    bool start(const QString &url, const QByteArray &subject)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("sniffer"), &error);
        natsConnection *raw = nullptr;
        if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        natsSubscription *subscription = nullptr;
        if (natsConnection_Subscribe(&subscription, raw, subject.constData(), &Sniffer::onMessage, this) != NATS_OK)
            return false;
        m_subscription.reset(subscription);
        return natsConnection_FlushTimeout(raw, 2000) == NATS_OK;
    }
    // What no capture may hold: identities, session identifiers, proofs, sealed logons.
    QList<QByteArray> secrets() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_secrets;
    }
    int messages() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_messages;
    }

private:
    // Counts every message, even one that does not decode, and collects the proof header; from a
    // decoded message it also takes the client, session ID and client context, and the sealed
    // logon as raw bytes, hex and base64. Nats::Message owns raw and destroys it on return.
    static void onMessage(natsConnection *, natsSubscription *, natsMsg *raw, void *closure)
    {
        const Nats::Message message(raw);
        auto *self = static_cast<Sniffer *>(closure);
        // Decoded before the lock is taken, so the lock is held only while the shared fields
        // change.
        const Wire::Decoded decoded = Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
        const QMutexLocker lock(&self->m_mutex);
        ++self->m_messages;
        const char *proof = nullptr;
        if (natsMsgHeader_Get(raw, SessionCrypto::ProofHeader, &proof) == NATS_OK && proof)
            self->m_secrets.append(QByteArray(proof));
        if (!decoded.message)
            return;
        const Wire::Message &m = *decoded.message;
        // Values under six characters are skipped, so an empty or tiny field never becomes a
        // search string that almost any stream would contain.
        for (const QString &text : {m.client, m.sessionId, m.clientContext})
            if (text.size() >= 6)
                self->m_secrets.append(text.toUtf8());
        if (!m.sealedLogon.isEmpty())
            self->m_secrets += {m.sealedLogon, m.sealedLogon.toHex(), m.sealedLogon.toBase64()};
    }

    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    mutable QMutex m_mutex;
    QList<QByteArray> m_secrets;
    int m_messages = 0;
};

// Every message of a stream, subject, headers and data, read one by one by sequence number.
QByteArray rawStream(const QString &url, const QByteArray &stream, int *count /* records */)
{
    // On a failed connect or stream lookup, the result is empty and *count is left as the caller
    // set it.
    QString error;
    Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw reader"), &error);
    natsConnection *raw = nullptr;
    if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK)
        return {};
    const Nats::Connection connection(raw);
    jsCtx *context = nullptr;
    natsConnection_JetStream(&context, raw, nullptr);
    const Nats::JetStream jetStream(context);
    jsStreamInfo *info = nullptr;
    if (js_GetStreamInfo(&info, context, stream.constData(), nullptr, nullptr) != NATS_OK)
        return {};
    // Messages are read by sequence from 1 up to the last one; a sequence that js_GetMsg cannot
    // fetch is skipped.
    const quint64 last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    QByteArray all;
    *count = 0;
    for (quint64 seq = 1; seq <= last; ++seq) {
        natsMsg *message = nullptr;
        if (js_GetMsg(&message, context, stream.constData(), seq, nullptr, nullptr) != NATS_OK)
            continue;
        const Nats::Message held(message);
        *count += int(Nats::payload(message).count('\n')); // a record a line
        // Output for each message: a subject line, one "key: value" line for each header, then the
        // payload, so the secret search covers subjects and headers as well as payloads.
        all += QByteArray(natsMsg_GetSubject(message)) + '\n';
        const char **keys = nullptr;
        int keyCount = 0;
        if (natsMsgHeader_Keys(message, &keys, &keyCount) == NATS_OK) {
            for (int i = 0; i < keyCount; ++i) {
                const char *value = nullptr;
                natsMsgHeader_Get(message, keys[i], &value);
                all += QByteArray(keys[i]) + ": " + QByteArray(value ? value : "") + '\n';
            }
            // natsMsgHeader_Keys allocates the array that the caller frees; the key strings belong
            // to the message.
            free(static_cast<void *>(keys));
        }
        all += Nats::payload(message) + '\n';
    }
    return all;
}
} // namespace

class TestCaptureSecrets final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestCaptureSecrets()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    void nothingSecretInTheStream();
    void jetStreamAwayRequestsStillAnswered();
    void recordOptions_data();
    void recordOptions();
    void judge_data();
    void judge();
    void unifiedDiff();
    void recordLines_data();
    void recordLines();
    void readFileLines_data();
    void readFileLines();
};

void TestCaptureSecrets::nothingSecretInTheStream()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QString users = m_dir.filePath(QStringLiteral("users"));
    const QByteArray password = "Gr33n-Parrot-Secret";
    QByteArray copy = password;
    // setPassword takes the buffer by non-const reference, so it is handed a copy, and `password`
    // is kept for the password file and for the search.
    QVERIFY2(UserStore::setPassword(users, QStringLiteral("wendeline"), copy, &error), qPrintable(error));
    const QString passwordFile = writeFile(QStringLiteral("password"), password + '\n');
    // --require-session makes the gateway answer only in session; --record QDX captures its
    // requests.
    const auto options = QdxdOptions::parse(
        {QStringLiteral("qdxd"), QStringLiteral("--server"), server.url(), QStringLiteral("--gateway"),
         QStringLiteral("QDX"), QStringLiteral("--key-file"), server.keyFile(), QStringLiteral("--users"), users,
         QStringLiteral("--require-session"), QStringLiteral("--record"), QStringLiteral("QDX"),
         QStringLiteral("--capture-max-mib"), QStringLiteral("16")},
        &error);
    QVERIFY2(options, qPrintable(error));
    QdxdService service(*options);
    QVERIFY2(service.start(&error), qPrintable(error));
    Sniffer sniffer;
    // The sniffer sees what clients actually sent, and those are the values the stream must not
    // contain.
    QVERIFY(sniffer.start(server.url(), Wire::requestSubject(QStringLiteral("qdx"))));

    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // qdx keeps its session token under XDG_RUNTIME_DIR, so pointing it at a temporary directory
    // makes the token readable below from qdx/sessions.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QStringList gateway{QStringLiteral("--gateway"), server.qdxName(QStringLiteral("QDX"))};
    Result result = qdx(QStringList{QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                                    QStringLiteral("wendeline"), QStringLiteral("--password-file"), passwordFile}
                        + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    // The session token as the client keeps it between runs.
    QByteArray token;
    const QDir sessions(runtime.filePath(QStringLiteral("qdx/sessions")));
    for (const QString &file : sessions.entryList(QDir::Files)) {
        QFile kept(sessions.filePath(file));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        token += kept.readAll();
    }
    QVERIFY(!token.isEmpty());
    // One waited request and one sent with --no-wait, then the stop; with the start, these are the
    // four messages counted below.
    result = qdx(QStringList{QStringLiteral("send"), QStringLiteral("ZEB VERSION")} + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    result =
        qdx(QStringList{QStringLiteral("send"), QStringLiteral("--no-wait"), QStringLiteral("ZEB PING")} + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    result = qdx(QStringList{QStringLiteral("session"), QStringLiteral("stop")} + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    qunsetenv("XDG_RUNTIME_DIR");

    // Two markers and two requests, all stored; the sniffer saw the four messages besides.
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured, quint64(4), 10000);
    QCOMPARE(sniffer.messages(), 4);
    int count = 0;
    const QByteArray stream = rawStream(server.url(), "QDX_CAPTURE_QDX", &count);
    // Four records, one per line, matching the four captures.
    QCOMPARE(count, 4);
    QCOMPARE(stream.count("\"type\":\"session\""), 2);
    QCOMPARE(stream.count("\"inSession\":true"), 3); // the two requests and the stop
    QVERIFY(stream.contains("qdx.qdx.capture.session.start\n"));
    QVERIFY(stream.contains("ZEB 4.1.7")); // the reply is there: the reader reads what was stored

    QList<QByteArray> secrets = sniffer.secrets();
    QVERIFY(secrets.size() >= 8); // clients, contexts, the session, its proofs, the sealed logon
    // Added to what was sniffed: the password in three encodings, the user name and the whole kept
    // token.
    secrets += {password, password.toHex(), password.toBase64(), QByteArrayLiteral("wendeline"), token.trimmed()};
    // Each token line of at least eight characters is also searched alone, so part of the token is
    // caught too.
    for (const QByteArray &line : token.split('\n')) {
        if (line.trimmed().size() >= 8)
            secrets.append(line.trimmed());
    }
    // Each secret is searched in subjects, headers and payloads, and a failure names the secret
    // found.
    for (const QByteArray &secret : std::as_const(secrets))
        QVERIFY2(!stream.contains(secret), secret.constData());

    // Replayed in a fresh session: the gateway takes requests in session only, so a request sent
    // outside it would come back 5/7, a new error.
    const QString file = m_dir.filePath(QStringLiteral("session.jsonl"));
    result =
        qdx(QStringList{QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--out"), file} + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    // The user's kept session (qdx session start) is left as it was: its token file neither written
    // over by the fresh session's nor removed when that one stops, and it still answers afterwards.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    result = qdx(QStringList{QStringLiteral("session"), QStringLiteral("start"), QStringLiteral("--user"),
                             QStringLiteral("wendeline"), QStringLiteral("--password-file"), passwordFile}
                 + gateway);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    // Joins each file's name and contents, so a rewrite, a removal or a new file all change the
    // result.
    const auto keptFiles = [&sessions] {
        QByteArray all;
        for (const QString &name : sessions.entryList(QDir::Files)) {
            QFile kept(sessions.filePath(name));
            if (kept.open(QIODevice::ReadOnly))
                all += name.toUtf8() + '\n' + kept.readAll();
        }
        return all;
    };
    const QByteArray keptBefore = keptFiles();
    QVERIFY(!keptBefore.isEmpty());
    // Given --user and a password file, replay opens its own session; --json gives the counts
    // checked below.
    result = qdx(QStringList{QStringLiteral("replay"), file, QStringLiteral("--user"), QStringLiteral("wendeline"),
                             QStringLiteral("--password-file"), passwordFile, QStringLiteral("--json")}
                 + gateway);
    // All three runs, and the unsetting of XDG_RUNTIME_DIR, come before any check, so a failing
    // check cannot return with the variable still set.
    const QByteArray keptAfter = keptFiles();
    const Result inKeptSession = qdx(QStringList{QStringLiteral("send"), QStringLiteral("ZEB VERSION")} + gateway);
    const Result stopped = qdx(QStringList{QStringLiteral("session"), QStringLiteral("stop")} + gateway);
    qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    // Two requests in the capture, and both replies judged the same on replay.
    QCOMPARE(json(result).value(QLatin1String("requests")).toInt(), 2);
    QCOMPARE(json(result).value(QLatin1String("same")).toInt(), 2);
    QCOMPARE(keptAfter, keptBefore);
    QVERIFY2(inKeptSession.code == 0, qPrintable(inKeptSession.out + inKeptSession.err));
    QVERIFY2(stopped.code == 0, qPrintable(stopped.out + stopped.err));
    // A wrong password: the session is refused and nothing is sent.
    const QString wrong = writeFile(QStringLiteral("wrong"), "not-the-password\n");
    result = qdx(QStringList{QStringLiteral("replay"), file, QStringLiteral("--user"), QStringLiteral("wendeline"),
                             QStringLiteral("--password-file"), wrong}
                 + gateway);
    // Exit code 1 and the refusal message, checked after the failed logon.
    QCOMPARE(result.code, 1);
    QVERIFY2(result.err.contains(QStringLiteral("session for wendeline was refused")), qPrintable(result.err));
}

void TestCaptureSecrets::jetStreamAwayRequestsStillAnswered()
{
    const QString executable = NatsServerFixture::executable();
    if (executable.isEmpty())
        QSKIP("nats-server is not installed");
    // A server without JetStream: no stream can be made, no capture stored.
    const int port = NatsServerFixture::freeLoopbackPort();
    QProcess natsServer;
    natsServer.setProcessChannelMode(QProcess::MergedChannels);
    // Started without the JetStream flag, on a free loopback port.
    natsServer.start(executable,
                     {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port)});
    QVERIFY(natsServer.waitForStarted(5000));
    QByteArray log;
    const QDeadlineTimer ready(10000);
    // Reads the merged log until the ready line appears, 10 s pass or the process exits; the log
    // is shown if the line never came.
    while (!log.contains("Server is ready") && !ready.hasExpired() && natsServer.state() == QProcess::Running) {
        natsServer.waitForReadyRead(100);
        log += natsServer.readAll();
    }
    QVERIFY2(log.contains("Server is ready"), log.constData());
    // Stops the server on every exit, including a failed check.
    const auto stop = qScopeGuard([&natsServer] {
        natsServer.terminate();
        natsServer.waitForFinished(5000);
    });
    const QString url = QStringLiteral("nats://127.0.0.1:%1").arg(port);
    QString error;
    // Run with --no-session-store, and with --record QDX even though nothing can be stored.
    const auto options = QdxdOptions::parse(
        {QStringLiteral("qdxd"), QStringLiteral("--server"), url, QStringLiteral("--gateway"), QStringLiteral("QDX"),
         QStringLiteral("--no-session-store"), QStringLiteral("--record"), QStringLiteral("QDX")},
        &error);
    QVERIFY2(options, qPrintable(error));
    QdxdService service(*options);
    QVERIFY2(service.start(&error), qPrintable(error));
    const QString lines = writeFile(QStringLiteral("lines.txt"), "ZEB VERSION\nZEB PING\nQDX VERSION\nSRV VARS\n");
    const QString name = QStringLiteral("nats://127.0.0.1:%1/QDX").arg(port);
    // Four lines repeated 25 times make 100 requests, all replied; the second run with --wait adds
    // 100 more, so 200 captures are dropped and none stored.
    Result result = qdx({QStringLiteral("run"), lines, QStringLiteral("--repeat"), QStringLiteral("25"),
                         QStringLiteral("--gateway"), name});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    QVERIFY2(result.out.contains(QStringLiteral("replied     100 ")), qPrintable(result.out));
    result = qdx({QStringLiteral("run"), lines, QStringLiteral("--wait"), QStringLiteral("--repeat"),
                  QStringLiteral("25"), QStringLiteral("--gateway"), name});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captureDropped, quint64(200), 10000);
    QCOMPARE(service.counters().captured, quint64(0));
}

void TestCaptureSecrets::recordOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("config");  // an INI file given with --config when not empty
    QTest::addColumn<QStringList>("record"); // as taken; empty with `problem` for a refusal
    QTest::addColumn<QString>("problem");
    // A refused row has an empty `record` and a text that the error must contain.
    QTest::newRow("off by default") << QStringList{} << QByteArray() << QStringList{} << "";
    QTest::newRow("gateway") << QStringList{"--record", "qdx"} << QByteArray() << QStringList{"qdx"} << "";
    QTest::newRow("kind and class, twice") << QStringList{"--record", "QDX:SRV:PAYROLL", "--record", "QDX:*:ledger"}
                                           << QByteArray() << QStringList{"QDX:SRV:PAYROLL", "QDX:*:ledger"} << "";
    QTest::newRow("config file") << QStringList{} << QByteArray("gateways = QDX\nrecord = QDX:zeb, QDX:srv\n")
                                 << QStringList{"QDX:zeb", "QDX:srv"} << "";
    // A --record on the command line replaces the file's record list rather than adding to it.
    QTest::newRow("command line wins") << QStringList{"--record", "QDX:qdx"}
                                       << QByteArray("gateways = QDX\nrecord = QDX\n") << QStringList{"QDX:qdx"} << "";
    QTest::newRow("not served") << QStringList{"--record", "OTHER"} << QByteArray() << QStringList{}
                                << "--record OTHER: this qdxd does not serve that gateway";
    QTest::newRow("unknown kind") << QStringList{"--record", "QDX:FOO"} << QByteArray() << QStringList{}
                                  << "the kind \"FOO\" is none of";
    QTest::newRow("class not a token") << QStringList{"--record", "QDX:srv:a.b"} << QByteArray() << QStringList{}
                                       << "the class \"a.b\" may hold only";
    QTest::newRow("too many parts") << QStringList{"--record", "QDX:srv:a:b"} << QByteArray() << QStringList{}
                                    << "--record takes GATEWAY";
    QTest::newRow("users flag in file") << QStringList{} << QByteArray("gateways = QDX\nrecord_users = maybe\n")
                                        << QStringList{} << "record_users must be true or false";
    QTest::newRow("age out of range") << QStringList{"--capture-max-age", "0"} << QByteArray() << QStringList{}
                                      << "age limit must be";
}

void TestCaptureSecrets::recordOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, config);
    QFETCH(QStringList, record);
    QFETCH(QString, problem);
    QStringList all{QStringLiteral("qdxd")};
    // Without a config file, --gateway QDX is given so that the QDX rows name a served gateway;
    // with a file, its gateways line does that.
    if (config.isEmpty())
        all += QStringList{QStringLiteral("--gateway"), QStringLiteral("QDX")};
    else
        all += QStringList{QStringLiteral("--config"), writeFile(QStringLiteral("qdxd.conf"), config)};
    QString error;
    const std::optional<QdxdOptions> options = QdxdOptions::parse(all + arguments, &error);
    if (!problem.isEmpty()) {
        QVERIFY(!options);
        QVERIFY2(error.contains(problem), qPrintable(error));
        return;
    }
    QVERIFY2(options, qPrintable(error));
    QCOMPARE(options->record, record);
}

void TestCaptureSecrets::judge_data()
{
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<QString>("field");          // an --ignore-field, or empty
    QTest::addColumn<QList<qint64>>("recorded"); // replied (0/1), status, substatus
    QTest::addColumn<QString>("recordedText");
    QTest::addColumn<QList<qint64>>("replayed");
    QTest::addColumn<QString>("replayedText");
    QTest::addColumn<int>("verdict");
    using V = ReplayCompare::Verdict;
    // Replied, status 0, substatus 0: a plain success.
    const QList<qint64> ok{1, 0, 0};
    QTest::newRow("same") << QStringList{} << "" << ok << "a\nb" << ok << "a\nb" << int(V::Same);
    QTest::newRow("text differs") << QStringList{} << "" << ok << "a" << ok << "b" << int(V::Different);
    QTest::newRow("ignored stamp") << QStringList{"^at [0-9]+$"} << "" << ok << "at 1\nx" << ok << "at 2\nx"
                                   << int(V::Same);
    QTest::newRow("stamp ignored, rest differs")
        << QStringList{"^at [0-9]+$"} << "" << ok << "at 1\nx" << ok << "at 2\ny" << int(V::Different);
    QTest::newRow("text not compared") << QStringList{} << "text" << ok << "a" << ok << "b" << int(V::Same);
    // A success recorded and an error replayed is a new error; two errors that differ only in
    // substatus are just different, unless substatus is ignored.
    QTest::newRow("new error") << QStringList{} << "" << ok << "a" << QList<qint64>{1, 4, 6} << "" << int(V::NewError);
    QTest::newRow("other error") << QStringList{} << "" << QList<qint64>{1, 4, 6} << "" << QList<qint64>{1, 4, 5} << ""
                                 << int(V::Different);
    QTest::newRow("substatus not compared")
        << QStringList{} << "substatus" << QList<qint64>{1, 4, 6} << "" << QList<qint64>{1, 4, 5} << "" << int(V::Same);
    QTest::newRow("missing") << QStringList{} << "" << ok << "a" << QList<qint64>{0, 0, 0} << "" << int(V::Missing);
    // A reply that was not recorded, replayed with status 3 and substatus 19, counts as the same.
    QTest::newRow("timed out as recorded")
        << QStringList{} << "" << QList<qint64>{0, 0, 0} << "" << QList<qint64>{1, 3, 19} << "" << int(V::Same);
    QTest::newRow("answered, never before")
        << QStringList{} << "" << QList<qint64>{0, 0, 0} << "" << ok << "a" << int(V::Different);
}

void TestCaptureSecrets::judge()
{
    QFETCH(QStringList, ignore);
    QFETCH(QString, field);
    QFETCH(QList<qint64>, recorded);
    QFETCH(QString, recordedText);
    QFETCH(QList<qint64>, replayed);
    QFETCH(QString, replayedText);
    QFETCH(int, verdict);
    ReplayCompare::Rules rules;
    for (const QString &pattern : ignore)
        rules.ignore.append(QRegularExpression(pattern, QRegularExpression::MultilineOption));
    if (!field.isEmpty())
        QVERIFY(ReplayCompare::ignoreField(rules, field));
    // Row values map to replied, status, substatus and text, with replied taken from a nonzero
    // first entry.
    const ReplayCompare::Reply a{recorded[0] != 0, recorded[1], recorded[2], recordedText};
    const ReplayCompare::Reply b{replayed[0] != 0, replayed[1], replayed[2], replayedText};
    // Compared as int because the verdict column holds an int.
    QCOMPARE(int(ReplayCompare::judge(rules, a, b)), verdict);
}

void TestCaptureSecrets::unifiedDiff()
{
    // Identical texts give an empty diff.
    QCOMPARE(ReplayCompare::unifiedDiff(QStringLiteral("same"), QStringLiteral("same")), QString());
    // CR LF and LF are one line break; a change in the middle of many lines shows three of context.
    QCOMPARE(ReplayCompare::unifiedDiff(QStringLiteral("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8"),
                                        QStringLiteral("1\n2\n3\n4\nfive\n6\n7\n8")),
             QStringLiteral("--- recorded\n+++ replayed\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"));
    QCOMPARE(ReplayCompare::unifiedDiff(QStringLiteral("a\r\nb"), QStringLiteral("a\nb")),
             QStringLiteral("--- recorded\n+++ replayed\n(the texts differ only in their line breaks)\n"));
    // Past the line limit only the sizes are said.
    QVERIFY(ReplayCompare::unifiedDiff(QStringLiteral("x\n").repeated(50), QStringLiteral("y\n").repeated(50), 10)
                .contains(QStringLiteral("too long to compare")));
}

void TestCaptureSecrets::recordLines_data()
{
    QTest::addColumn<QByteArray>("line");
    // A shared reply fragment, used in the row written in qdxd's own form.
    const QByteArray reply =
        R"("reply":{"status":0,"subStatus":0,"vondrel":"*","server":"*","text":"JOR file utility 3.2\r\n3 files"})";
    // Each row is read by both parsers and must give the same fields or the same refusal; the rows
    // include both kinds.
    QTest::newRow("as qdxd writes it")
        << QByteArray(R"({"v":1,"type":"request","gateway":"qdx","kind":"private","class":"_","kindCode":2,)"
                      R"("operation":7,"waited":false,"deadlineMs":60000,"context":"0123456789abcdef","ci":"JOR",)"
                      R"("tag":"Tag","term":"@@TERM","key":"KEY1.1","vondrel":"*","server":"*","inSession":false,)"
                      R"("sentMs":1765756800123,"sent":"2025-12-15T00:00:00.123Z","answeredBy":"simulation",)"
                      R"("elapsedMs":0.123,"request":"INFO * !delay=0","outcome":"replied",)")
               + reply + R"(,"seq":12345,"part":17,"stored":"2025-12-15T00:00:00.150Z"})";
    QTest::newRow("another order, unknown fields, white space")
        << QByteArray(R"( { "extra" : [1, -2.5e3, {"a":[null,true,false]}, "x\"y"] , "request":"VERSION",)"
                      R"( "kindCode" : 1, "v":1, "type" : "request", "seq":0, "part":0, "more":{} } )");
    QTest::newRow("escapes") << QByteArray(R"({"v":1,"type":"request","kindCode":1,)"
                                           R"("request":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\u0000e","waited":true})");
    QTest::newRow("surrogate pair") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"\ud83d\ude00"})");
    QTest::newRow("lone surrogate") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"\ud800x"})");
    QTest::newRow("UTF-8") << QByteArray("{\"v\":1,\"type\":\"request\",\"kindCode\":1,\"request\":\"caf\xc3\xa9\"}");
    QTest::newRow("bad UTF-8") << QByteArray("{\"v\":1,\"type\":\"request\",\"kindCode\":1,\"request\":\"x\xff\"}");
    QTest::newRow("key twice") << QByteArray(
        R"({"v":1,"type":"request","kindCode":1,"request":"one","request":"two"})");
    QTest::newRow("version as 1.0") << QByteArray(R"({"v":1.0,"type":"request","kindCode":1,"request":"x"})");
    QTest::newRow("version 2") << QByteArray(R"({"v":2,"type":"request","kindCode":1,"request":"x"})");
    QTest::newRow("kind code as text") << QByteArray(R"({"v":1,"type":"request","kindCode":"1","request":"x"})");
    QTest::newRow("kind code 7") << QByteArray(R"({"v":1,"type":"request","kindCode":7,"request":"x"})");
    QTest::newRow("no request") << QByteArray(R"({"v":1,"type":"request","kindCode":1})");
    QTest::newRow("reply null, waited null")
        << QByteArray(R"({"v":1,"type":"request","kindCode":6,"request":"x","reply":null,"waited":null})");
    QTest::newRow("reply of error") << QByteArray(
        R"({"v":1,"type":"request","kindCode":6,"request":"x","reply":{"status":4,"subStatus":6,)"
        R"("errorText":"no","text":""},"waited":false,"deadlineMs":1500})");
    QTest::newRow("numbers") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x","seq":1e3,)"
                                           R"("sentMs":-0,"deadlineMs":12345678901234567,"part":2.5})");
    QTest::newRow("leading zero") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x","seq":01})");
    QTest::newRow("control character") << QByteArray(
        "{\"v\":1,\"type\":\"request\",\"kindCode\":1,\"request\":\"a\tb\"}");
    QTest::newRow("trailing comma") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x",})");
    QTest::newRow("trailing text") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x"} x)");
    QTest::newRow("text where a number goes")
        << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x","sent":5,"inSession":"yes"})");
    QTest::newRow("session start") << QByteArray(
        R"({"v":1,"type":"session","gateway":"qdx","session":"start","inSession":false,)"
        R"("sentMs":1765756800123,"sent":"2025-12-15T00:00:00.123Z","request":"x","seq":3,"part":0})");
    QTest::newRow("session other") << QByteArray(R"({"v":1,"type":"session","session":"pause"})");
    QTest::newRow("other type") << QByteArray(R"({"v":1,"type":"cancel"})");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("array") << QByteArray("[1]");
    // One hundred nested arrays in an unknown field.
    QTest::newRow("deep") << QByteArray(R"({"v":1,"type":"request","kindCode":1,"request":"x","d":)")
                                 + QByteArray(100, '[') + QByteArray(100, ']') + '}';
}

void TestCaptureSecrets::recordLines()
{
    QFETCH(QByteArray, line);
    // Flattens a record into strings, or into "refused" plus the error, so the two parsers must
    // agree on refusal texts too.
    const auto fields = [](const std::optional<CaptureRecords::Record> &record, const QString &error) {
        if (!record)
            return QStringList{QStringLiteral("refused"), error};
        const CaptureRecords::Record &r = *record;
        QStringList all{r.sent,   r.kind, r.serverClass, r.request, r.ci,           r.key,        r.vondrel,
                        r.server, r.tag,  r.term,        r.text,    r.replyVondrel, r.replyServer};
        for (const qint64 value : {qint64(r.part), r.seq, r.sentMs, r.kindCode, r.deadlineMs, r.status, r.subStatus})
            all.append(QString::number(value));
        for (const bool value : {r.session, r.sessionStart, r.waited, r.inSession, r.replied})
            all.append(value ? QStringLiteral("true") : QStringLiteral("false"));
        return all;
    };
    QString error, generalError;
    const std::optional<CaptureRecords::Record> record = CaptureRecords::parse(line, &error);
    const std::optional<CaptureRecords::Record> general = CaptureRecords::parseGeneral(line, &generalError);
    QCOMPARE(fields(record, error), fields(general, generalError));
}

void TestCaptureSecrets::readFileLines_data()
{
    // A file is read in blocks and cut into lines: line breaks, blank lines, the last line without a
    // break, and the bound on a line's length, with the line named as before.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("result");
    const QByteArray good = R"({"v":1,"type":"request","kindCode":1,"request":"VERSION"})";
    // A line of exactly MaxLineBytes spaces is blank and accepted; one more space puts it past the
    // bound.
    const QByteArray limit(CaptureRecords::MaxLineBytes, ' ');
    QTest::newRow("CR LF") << good + "\r\n" + good + "\r\n"
                           << "2";
    // Blank lines, including one of spaces only, are skipped; only the two good lines count.
    QTest::newRow("blank lines") << "\n\n" + good + "\n   \n" + good << "2";
    QTest::newRow("no last break") << good + '\n' + good << "2";
    QTest::newRow("bad third line") << good + "\n\n{oops\n" + good << ":3: not JSON";
    QTest::newRow("a blank line at the limit") << good + '\n' + limit + '\n' + good << "2";
    QTest::newRow("a line past the limit") << good + '\n' + limit + " \n" + good << ":2: a line longer than";
    QTest::newRow("the last line past it") << good + '\n' + limit + ' ' << ":2: a line longer than";
}

void TestCaptureSecrets::readFileLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, result);
    const QString path = writeFile(QStringLiteral("lines.jsonl"), content);
    QString error;
    const std::optional<QList<CaptureRecords::Record>> records = CaptureRecords::readFile(path, &error);
    // Errors begin with the file path, so the path is stripped and only as many characters as
    // expected are compared, for example ":3: not JSON".
    QCOMPARE(records ? QString::number(records->size()) : error.mid(path.size()).left(result.size()), result);
}

// Runs the test without a GUI application.
QTEST_GUILESS_MAIN(TestCaptureSecrets)
#include "test_capture_secrets.moc"
