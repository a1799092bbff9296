// A capture's bounds and copies: a stream filled past its max_bytes drops its oldest records while
// qdxd's memory stays flat, and on a three-server cluster the stream has three copies and keeps
// recording and being read after one server is lost.
#include "gateway/nats/nats_handles.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_cluster_fixture.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/qdx_process_test.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

namespace {
// Values copied out of a JetStream stream's info. A firstSeq above 1 means the stream has already
// discarded its oldest messages.
struct StreamState
{
    quint64 firstSeq = 0;
    quint64 lastSeq = 0;
    quint64 bytes = 0;
    int replicas = 0;
};

// Opens a connection of its own, separate from qdxd's, and returns std::nullopt if the options,
// the connect or the stream lookup fails. The raw connection and context go into the
// Nats::Connection and Nats::JetStream handles before any later early return.
std::optional<StreamState> streamState(const QString &url, const char *stream)
{
    QString error;
    Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("stream state"), &error);
    natsConnection *raw = nullptr;
    if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK)
        return std::nullopt;
    const Nats::Connection connection(raw);
    jsCtx *context = nullptr;
    natsConnection_JetStream(&context, raw, nullptr);
    const Nats::JetStream jetStream(context);
    jsStreamInfo *info = nullptr;
    if (js_GetStreamInfo(&info, context, stream, nullptr, nullptr) != NATS_OK)
        return std::nullopt;
    // The four values are copied into the result while info is still alive, because
    // jsStreamInfo_Destroy frees it on the next line. Replicas is narrowed to int to match the
    // field.
    StreamState state{info->State.FirstSeq, info->State.LastSeq, info->State.Bytes, int(info->Config->Replicas)};
    jsStreamInfo_Destroy(info);
    return state;
}

// This process's resident memory in KiB.
qint64 residentKiB()
{
    // Reads Linux's /proc/self/status and returns -1 if that file cannot be read or has no VmRSS
    // line. For example, "VmRSS:\t  123456 kB" becomes "\t  123456 kB" after mid(6), then "123456
    // kB" after trimming, and the first word 123456 is the result.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
} // namespace

// QdxdService runs inside this test process, so residentKiB measures qdxd's memory. The qdx client
// is reached through QdxProcessTest, which is given the QDX_BINARY path.
class TestCaptureLimits final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestCaptureLimits()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    void oldestDroppedMemoryFlat();
    void threeCopiesSurviveAServer();
};

void TestCaptureLimits::oldestDroppedMemoryFlat()
{
    // Without a nats-server executable there is no JetStream to fill, so the test skips instead of
    // failing.
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsServerFixture server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // --capture-max-mib 1 bounds the capture stream at 1 MiB. The stream for gateway QDX is read
    // back later under the name QDX_CAPTURE_QDX.
    const auto options = QdxdOptions::parse(
        {QStringLiteral("qdxd"), QStringLiteral("--server"), server.url(), QStringLiteral("--gateway"),
         QStringLiteral("QDX"), QStringLiteral("--key-file"), server.keyFile(), QStringLiteral("--record"),
         QStringLiteral("QDX"), QStringLiteral("--capture-max-mib"), QStringLiteral("1")},
        &error);
    QVERIFY2(options, qPrintable(error));
    QdxdService service(*options);
    QVERIFY2(service.start(&error), qPrintable(error));
    // Each reply 2000 characters: a record of about 2.5 KB, some 400 to the MiB.
    const QString lines = writeFile(QStringLiteral("lines.txt"), "ZEB VERSION !size=2000\n");
    const QStringList load{QStringLiteral("run"),           lines,
                           QStringLiteral("--repeat"),      QStringLiteral("1000"),
                           QStringLiteral("--concurrency"), QStringLiteral("32"),
                           QStringLiteral("--gateway"),     server.qdxName(QStringLiteral("QDX"))};
    // A first thousand to warm up (the stream fills its MiB), then five more.
    Result result = qdx(load);
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    // The first reading is taken only after all 1000 records are confirmed, so the stream is
    // already full and the buffers are warm. The later reading then shows growth caused by more
    // records, not by start-up.
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured, quint64(1000), 20000);
    const qint64 warmKiB = residentKiB();
    // Each round sends 1000 more records and waits for the running total, so round 6 waits for
    // 6000. A round that loses records times out after 20 s.
    for (int round = 2; round <= 6; ++round) {
        result = qdx(load);
        QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
        QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured, quint64(round * 1000), 20000);
    }
    const qint64 endKiB = residentKiB();
    // No record was dropped by qdxd itself. The size bound is enforced by the stream discarding
    // old messages, not by qdxd refusing new ones.
    QCOMPARE(service.counters().captureDropped, quint64(0));
    const std::optional<StreamState> state = streamState(server.url(), "QDX_CAPTURE_QDX");
    QVERIFY(state);
    // Both conditions together show old messages were discarded: the stored bytes stay within
    // 1048576, and sequence 1 is gone.
    QVERIFY2(state->bytes <= 1024 * 1024, qPrintable(QString::number(state->bytes)));
    QVERIFY2(state->firstSeq > 1, qPrintable(QString::number(state->firstSeq)));
    // A message holds several records: the stream is read back record by record. All 6000 were
    // stored (counted above as JetStream confirmed them); fewer than 1000 are left, the newest.
    result = qdx({QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--gateway"),
                  server.qdxName(QStringLiteral("QDX"))});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QStringList held = result.out.trimmed().split(u'\n');
    // 1 MiB at about 2.5 KB a record leaves room for some 400 records. The upper bound of 1000
    // proves most of the 6000 are gone, and the lower bound proves the export is more than one
    // line.
    QVERIFY2(held.size() > 1 && held.size() < 1000, qPrintable(QString::number(held.size())));
    // The last exported record carries the stream's last sequence, so the newest record is the one
    // kept.
    QVERIFY2(held.last().contains(QStringLiteral("\"seq\":%1,").arg(state->lastSeq)),
             qPrintable(held.last().left(200)));
    qInfo("resident memory after 1000 records %lld KiB, after 6000 %lld KiB", warmKiB, endKiB);
    // Resident growth over the five extra rounds must stay under 16384 KiB. The message shows both
    // readings if it does not.
    QVERIFY2(endKiB - warmKiB < 16 * 1024, qPrintable(QStringLiteral("%1 -> %2 KiB").arg(warmKiB).arg(endKiB)));
}

void TestCaptureLimits::threeCopiesSurviveAServer()
{
    if (NatsServerFixture::executable().isEmpty())
        QSKIP("nats-server is not installed");
    NatsClusterFixture cluster;
    QString error;
    // The cluster has three servers, and qdxd is given arguments that start its server list at
    // server 0.
    QVERIFY2(cluster.start(&error), qPrintable(error));
    // qdxd connects to server 0 (its list begins there); server 2 goes later.
    const auto options =
        QdxdOptions::parse(QStringList{QStringLiteral("qdxd")} + cluster.qdxdArguments(QStringLiteral("QDX"), 0)
                               + QStringList{QStringLiteral("--record"), QStringLiteral("QDX"),
                                             QStringLiteral("--capture-max-mib"), QStringLiteral("16")},
                           &error);
    QVERIFY2(options, qPrintable(error));
    QdxdService service(*options);
    QVERIFY2(service.start(&error), qPrintable(error));
    const QString lines = writeFile(QStringLiteral("lines.txt"), "ZEB VERSION\nZEB PING\n");
    const QString name = cluster.server(0).qdxName(QStringLiteral("QDX"));
    // Two lines sent ten times each, with --wait, make the 20 records that the next line waits
    // for.
    Result result = qdx({QStringLiteral("run"), lines, QStringLiteral("--wait"), QStringLiteral("--repeat"),
                         QStringLiteral("10"), QStringLiteral("--gateway"), name});
    QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured, quint64(20), 20000);
    // The replica count is read only after waitForStreamWhole succeeds within 30 s. If it does
    // not, its error text fails the test.
    QVERIFY2(cluster.waitForStreamWhole(QStringLiteral("QDX_CAPTURE_QDX"), 30000, &error), qPrintable(error));
    const std::optional<StreamState> state = streamState(cluster.server(0).url(), "QDX_CAPTURE_QDX");
    QVERIFY(state);
    QCOMPARE(state->replicas, 3);

    // A server goes: while the stream elects a new leader, records may be dropped (and counted);
    // then it records again, and what it held is all there.
    cluster.server(2).kill();
    // sent counts every request qdxd should have seen. It starts at the 20 already captured.
    quint64 sent = 20;
    const QDeadlineTimer patience(30000);
    // Sending is repeated until at least one record is captured after the loss, or until 30 s
    // pass. Each pass sends the two lines once, hence the step of 2.
    while (service.counters().captured <= 20 && !patience.hasExpired()) {
        result = qdx({QStringLiteral("run"), lines, QStringLiteral("--wait"), QStringLiteral("--gateway"), name});
        QVERIFY2(result.code == 0, qPrintable(result.out + result.err));
        sent += 2;
        QTest::qWait(100);
    }
    QVERIFY(service.counters().captured > 20);
    // Every request ends up either captured or dropped. For example, after five passes sent is 30,
    // which could be 26 captured and 4 dropped. The wait ends when the two counters add up to that
    // total.
    QTRY_COMPARE_WITH_TIMEOUT(service.counters().captured + service.counters().captureDropped, sent, 20000);
    const quint64 stored = service.counters().captured;
    const QString file = m_dir.filePath(QStringLiteral("cluster.jsonl"));
    result = qdx({QStringLiteral("capture"), QStringLiteral("export"), QStringLiteral("--gateway"), name,
                  QStringLiteral("--out"), file});
    QVERIFY2(result.code == 0, qPrintable(result.err));
    QFile exported(file);
    QVERIFY(exported.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = exported.readAll().trimmed().split('\n');
    // Dropped records never reach the stream, so the export holds exactly the captured count.
    QCOMPARE(quint64(records.size()), stored);
    QVERIFY(records.first().contains("\"seq\":1,")); // the first record outlived the server
}

QTEST_GUILESS_MAIN(TestCaptureLimits)
#include "test_capture_limits.moc"
