// The client's inbox flooded by another user of an open NATS server. Anyone who may subscribe to ">"
// sees the client's inbox as the reply subject of its requests and may publish to it; large junk sent
// there while the client has requests outstanding must not grow the client's memory without bound,
// must be dropped unread (and counted), and must not keep the real replies from arriving.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/transport/nats_link.h"
#include "gateway/wire/wire_message.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace GatewayCalls;

namespace {
constexpr qsizetype MiB = 1024 * 1024;
// What a flood may add to the client's resident memory: the inbox's pending byte limit (256 MiB),
// plus the attacker's own write buffer in this process and what the allocator keeps. Unbounded, the
// flood below holds several times that.
constexpr qint64 AllowedGrowth = 320 * MiB;
constexpr qsizetype JunkBytes = 12 * MiB; // under the wire's 14 MiB limit, so it would be decoded whole
constexpr int JunkMessages = 150;         // 1.8 GB in all, as many as the fault was shown with

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// The highest resident size of this process while it lives, sampled every few milliseconds.
class PeakSampler final
{
public:
    PeakSampler()
        : m_thread([this] {
            while (!m_stop.load()) {
                m_peak.store(std::max(m_peak.load(), residentBytes()));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }
    ~PeakSampler() { stop(); }
    qint64 stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic_bool m_stop{false};
    std::atomic<qint64> m_peak{0};
    std::thread m_thread;
};

// Another user of the server, with no password and no permission beyond an open broker's.
class Attacker final
{
public:
    bool connect(const QString &url)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("inbox flooder"), &error);
        natsConnection *raw = nullptr;
        if (!options || natsConnection_Connect(&raw, options.get()) != NATS_OK)
            return false;
        m_connection.reset(raw);
        return true;
    }

    // Listens to everything, runs `meanwhile`, and returns the reply subject of the first request to
    // `requestSubject` it saw: the client's inbox for that request.
    QByteArray snoopReplySubject(const char *requestSubject, const std::function<void()> &meanwhile)
    {
        natsSubscription *raw = nullptr;
        if (natsConnection_SubscribeSync(&raw, m_connection.get(), ">") != NATS_OK)
            return {};
        const Nats::Subscription all(raw);
        natsConnection_FlushTimeout(m_connection.get(), 2000);
        meanwhile();
        natsMsg *message = nullptr;
        while (natsSubscription_NextMsg(&message, raw, 5000) == NATS_OK) {
            const Nats::Message seen(message);
            if (qstrcmp(natsMsg_GetSubject(message), requestSubject) == 0 && natsMsg_GetReply(message))
                return natsMsg_GetReply(message);
        }
        return {};
    }

    bool publish(const QByteArray &subject, const QByteArray &data)
    {
        return natsConnection_Publish(m_connection.get(), subject.constData(), data.constData(), int(data.size()))
               == NATS_OK;
    }
    bool flush() { return natsConnection_FlushTimeout(m_connection.get(), 30000) == NATS_OK; }

private:
    Nats::Connection m_connection;
};

std::shared_ptr<Nats::NatsLink> onlyLink()
{
    const auto links = Nats::NatsLink::all();
    return links.size() == 1 ? links.first() : nullptr;
}

Fields waitedVersion(const QString &name)
{
    Fields f;
    f.qdxName = name;
    f.request = QStringLiteral("VERSION");
    f.timeout = QStringLiteral("60");
    return f;
}
} // namespace

class TestNatsInboxFlood : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void junkOnTheInboxIsDroppedUnreadAndBounded()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdProcess qdxd;
        QVERIFY2(qdxd.start(server.qdxdArguments(), &error), qPrintable(error));
        const QString name = server.qdxName(QStringLiteral("QDX"));
        auto client = GatewayFactory::createClient();
        Fields warmUp = waitedVersion(name);
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, warmUp), qint16(0));
        QCOMPARE(warmUp.replyStatus, qint16(0));
        const std::shared_ptr<Nats::NatsLink> link = onlyLink();
        QVERIFY(link);

        // The attacker learns the inbox from a request of the client's, left outstanding.
        Attacker attacker;
        QVERIFY(attacker.connect(server.url()));
        RecordingCallback sink;
        const auto sendNoWait = [&](const QString &request = QStringLiteral("PING !delay=1500")) {
            Fields f;
            f.qdxName = name;
            f.request = request;
            QCOMPARE(send(*client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
        };
        const QByteArray inbox = attacker.snoopReplySubject("qdx.qdx.req", sendNoWait);
        QVERIFY2(!inbox.isEmpty(), "the request was not seen");
        const QByteArray prefix = inbox.left(inbox.lastIndexOf('.'));
        for (int i = 0; i < 2; ++i)
            sendNoWait();

        // Junk the old client decoded in full: a well-formed reply for a request id it never had,
        // and bytes that are no message at all.
        Wire::Message forged;
        forged.type = Wire::Type::Reply;
        forged.requestId = QStringLiteral("NET99999999");
        forged.operation = qint64(GatewayOperation::ZEBSend);
        forged.text = QString(JunkBytes - 64 * 1024, u'x');
        const QByteArray replyShaped = Wire::encode(forged);
        QVERIFY(replyShaped.size() <= Wire::MaxMessageBytes);
        QVERIFY(Wire::decode(replyShaped).message);
        QByteArray noise(JunkBytes, '\0');
        for (qsizetype i = 0; i < noise.size(); i += 4096)
            noise[i] = char(0xff - (i / 4096) % 200);
        const struct
        {
            QByteArray subject;
            const QByteArray *body;
            bool reachesTheClient;
        } targets[] = {
            {prefix + ".NET99999999", &replyShaped, true},
            {prefix + ".ANYTHING", &noise, true},
            {prefix + ".A.B", &noise, false}, // two tokens: not under the client's subscription
        };

        const qint64 lateBefore = GatewayStatistics::instance().snapshot().total.late;
        // Said once, then only counted; junk is never decoded, so never called an unreadable reply.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no request of this client")));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no request of this client|unreadable")));

        const qint64 before = residentBytes();
        QVERIFY(before > 0);
        PeakSampler sampler;
        int reaching = 0;
        for (int i = 0; i < JunkMessages; ++i)
            reaching += targets[i % 3].reachesTheClient ? 1 : 0;
        std::atomic_bool published{false};
        QElapsedTimer clock;
        clock.start();
        std::thread flood([&] {
            bool ok = true;
            for (int i = 0; i < JunkMessages && ok; ++i)
                ok = attacker.publish(targets[i % 3].subject, *targets[i % 3].body);
            published.store(ok && attacker.flush());
        });
        // A waited request in the middle of the flood is answered.
        Fields during = waitedVersion(name);
        const qint16 duringCode = send(*client, GatewayOperation::ZEBSendWait, nullptr, during);
        flood.join();
        QVERIFY(published.load());
        const qint64 floodMs = clock.elapsed();
        QCOMPARE(duringCode, qint16(0));
        QCOMPARE(during.replyStatus, qint16(0));

        Fields after = waitedVersion(name);
        QCOMPARE(send(*client, GatewayOperation::ZEBSendWait, nullptr, after), qint16(0));
        QCOMPARE(after.replyStatus, qint16(0));
        // The reply to a no-wait request sent after the flood comes behind every junk message on the
        // inbox: both come on the connection that holds it.
        sendNoWait(QStringLiteral("PING"));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 4, Patience);
        const qint64 peak = sampler.stop();

        const Nats::NatsLink::InboxCounts counts = link->inboxCounts();
        qInfo("flood of %d x %lld MiB in %lld ms; resident %lld MiB before, peak %lld MiB (+%lld MiB); "
              "%llu dropped unread, %lld past the pending limits",
              JunkMessages, qint64(JunkBytes / MiB), floodMs, before / MiB, peak / MiB, (peak - before) / MiB,
              counts.foreign, qint64(counts.overLimit));
        QVERIFY2(peak - before < AllowedGrowth,
                 qPrintable(QStringLiteral("grew by %1 MiB").arg((peak - before) / MiB)));
        // Every junk message that reached the inbox was dropped by request id or by the limits.
        QCOMPARE(counts.foreign + quint64(counts.overLimit), quint64(reaching));
        QCOMPARE(GatewayStatistics::instance().snapshot().total.late, lateBefore);
    }
};

QTEST_MAIN(TestNatsInboxFlood)
#include "test_nats_inbox_flood.moc"
