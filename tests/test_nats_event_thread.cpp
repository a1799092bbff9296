// A connection read on a thread of ours: round trips one at a time and in bursts, writes from other
// threads with and without publishNow(), a waiting thread that reads itself, a server that goes and
// comes back, and a prompt close.
#include "gateway/nats/nats_event_thread.h"
#include "gateway/nats/nats_handles.h"
#include "tests/support/nats_server_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A connection on an event thread with one synchronous subscription; `onMessage` runs on that
// thread for each message a read brought.
class ThreadedConnection final
{
public:
    ThreadedConnection(const QString &url, const char *subject,
                       std::function<void(ThreadedConnection &, natsMsg *)> onMessage,
                       Nats::EventThread::Readers readers = Nats::EventThread::Readers::ThisThread)
        : m_onMessage(std::move(onMessage))
        , m_thread([this] { take(); }, readers)
    {
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("event thread test"), &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(m_thread.install(options.get()), NATS_OK);
        natsConnection *connection = nullptr;
        QCOMPARE(natsConnection_Connect(&connection, options.get()), NATS_OK);
        m_connection.reset(connection);
        natsSubscription *subscription = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&subscription, connection, subject), NATS_OK);
        m_subscription.reset(subscription);
        m_reading.store(subscription);
        QCOMPARE(natsConnection_FlushTimeout(connection, 5000), NATS_OK);
    }
    ~ThreadedConnection()
    {
        m_reading.store(nullptr);
        natsConnection_Close(m_connection.get());
        m_thread.stop();
    }

    natsConnection *connection() const { return m_connection.get(); }
    Nats::EventThread &thread() { return m_thread; }

private:
    void take()
    {
        natsSubscription *subscription = m_reading.load();
        natsMsg *raw = nullptr;
        while (subscription && Nats::nextHeld(subscription, &raw) == NATS_OK) {
            const Nats::Message message(raw);
            m_onMessage(*this, raw);
        }
    }

    std::function<void(ThreadedConnection &, natsMsg *)> m_onMessage;
    Nats::EventThread m_thread;
    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    std::atomic<natsSubscription *> m_reading{nullptr};
};

// Counts the replies that came; waits for a number of them.
struct Replies
{
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    void add()
    {
        const std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    }
    bool waitFor(int wanted, int timeoutMs)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count >= wanted; });
    }
};

// Answers each request on "echo" with its own payload, from the responder's thread.
void echo(ThreadedConnection &self, natsMsg *message)
{
    if (natsMsg_GetReply(message))
        natsConnection_Publish(self.connection(), natsMsg_GetReply(message), natsMsg_GetData(message),
                               natsMsg_GetDataLength(message));
}
} // namespace

class TestNatsEventThread final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (NatsServerFixture::executable().isEmpty())
            QSKIP("nats-server is not installed");
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Each request waits for its reply before the next goes: a write or a wake-up lost anywhere
    // stops the loop at once. Sent with publishNow(), and with a plain publish that wakes the thread.
    void roundTripsOneAtATime_data()
    {
        QTest::addColumn<bool>("now");
        QTest::newRow("publishNow") << true;
        QTest::newRow("plain publish") << false;
    }
    void roundTripsOneAtATime()
    {
        QFETCH(bool, now);
        ThreadedConnection responder(m_server.url(), "echo", echo);
        Replies replies;
        ThreadedConnection requester(m_server.url(), "reply.*",
                                     [&](ThreadedConnection &, natsMsg *) { replies.add(); });
        for (int i = 0; i < 2000; ++i) {
            const auto send = [&] {
                return natsConnection_PublishRequest(requester.connection(), "echo", "reply.one", "ping", 4);
            };
            QCOMPARE(now ? requester.thread().publishNow(send) : send(), NATS_OK);
            QVERIFY2(replies.waitFor(i + 1, 5000), qPrintable(QStringLiteral("round trip %1 lost").arg(i)));
        }
    }

    // A burst far larger than one read: every reply comes, answered in the responder's turns.
    void burstIsAnsweredWhole()
    {
        ThreadedConnection responder(m_server.url(), "echo", echo);
        Replies replies;
        ThreadedConnection requester(m_server.url(), "reply.*",
                                     [&](ThreadedConnection &, natsMsg *) { replies.add(); });
        const QByteArray payload(300, 'x');
        constexpr int Burst = 20000;
        for (int i = 0; i < Burst; ++i) {
            QCOMPARE(requester.thread().publishNow([&] {
                return natsConnection_PublishRequest(requester.connection(), "echo", "reply.burst", payload.constData(),
                                                     int(payload.size()));
            }),
                     NATS_OK);
        }
        QVERIFY2(replies.waitFor(Burst, 20000),
                 qPrintable(QStringLiteral("%1 of %2 replies").arg(replies.count).arg(Burst)));
    }

    // The server goes and comes back on its port: the connection reconnects on a new socket, which
    // the thread reads as it did the first.
    void readsAgainAfterReconnecting()
    {
        ThreadedConnection responder(m_server.url(), "echo", echo);
        Replies replies;
        ThreadedConnection requester(m_server.url(), "reply.*",
                                     [&](ThreadedConnection &, natsMsg *) { replies.add(); });
        QCOMPARE(natsConnection_PublishRequest(requester.connection(), "echo", "reply.x", "a", 1), NATS_OK);
        QVERIFY(replies.waitFor(1, 5000));
        m_server.kill();
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QElapsedTimer clock;
        clock.start();
        int sent = 1;
        while (replies.count < 2 && clock.elapsed() < 10000) {
            // Until both have their subscriptions back; what is sent before is lost, as NATS does.
            if (natsConnection_Status(requester.connection()) == NATS_CONN_STATUS_CONNECTED
                && natsConnection_Status(responder.connection()) == NATS_CONN_STATUS_CONNECTED)
                natsConnection_PublishRequest(requester.connection(), "echo", "reply.x", "b", 1);
            ++sent;
            replies.waitFor(2, 100);
        }
        QVERIFY2(replies.count >= 2, "no reply after the server came back");
    }

    // A thread waiting for its reply reads it itself, looking without sleeping at first or not; once it
    // is done the event thread reads again. Round trips alternate between the two, so a socket not
    // handed back stops the loop at once. Only one waiting thread reads at a time: a second is refused
    // and the first takes what comes for it.
    void aWaitingThreadReadsItself()
    {
        ThreadedConnection responder(m_server.url(), "echo", echo);
        Replies replies;
        std::mutex threadsMutex;
        std::vector<std::thread::id> readOn; // the thread that handled each reply
        ThreadedConnection requester(
            m_server.url(), "reply.*",
            [&](ThreadedConnection &, natsMsg *) {
                {
                    const std::lock_guard lock(threadsMutex);
                    readOn.push_back(std::this_thread::get_id());
                }
                replies.add();
            },
            Nats::EventThread::Readers::AlsoWaitingThreads);
        const auto lastReadOn = [&] {
            const std::lock_guard lock(threadsMutex);
            return readOn.back();
        };
        const auto replied = [&](int wanted) {
            const std::lock_guard lock(replies.mutex);
            return replies.count >= wanted;
        };
        const auto send = [&] {
            return requester.thread().publishNow(
                [&] { return natsConnection_PublishRequest(requester.connection(), "echo", "reply.w", "ping", 4); });
        };
        int spinAsked = 0;
        for (int i = 0; i < 400; ++i) {
            if (i % 2 == 0) {
                // Sent once this thread reads, so that the event thread cannot take the reply first.
                bool sent = false;
                natsStatus status = NATS_OK;
                const auto spin = [&spinAsked] {
                    ++spinAsked;
                    return true;
                };
                QVERIFY(requester.thread().readWhile(
                    [&] {
                        if (!std::exchange(sent, true))
                            status = send();
                        return status != NATS_OK || replied(i + 1);
                    },
                    5000, i % 4 == 0 ? std::function<bool()>(spin) : std::function<bool()>()));
                QCOMPARE(status, NATS_OK);
                QVERIFY2(replied(i + 1), qPrintable(QStringLiteral("round trip %1 lost").arg(i)));
                QVERIFY(lastReadOn() == std::this_thread::get_id());
            } else {
                QCOMPARE(send(), NATS_OK);
                QVERIFY2(replies.waitFor(i + 1, 5000), qPrintable(QStringLiteral("round trip %1 lost").arg(i)));
                QVERIFY(lastReadOn() != std::this_thread::get_id());
            }
        }
        QVERIFY(spinAsked > 0); // the round trips above that might spin did look without sleeping

        std::atomic_bool reading{false};
        std::thread::id firstReader;
        std::thread first([&] {
            firstReader = std::this_thread::get_id();
            requester.thread().readWhile(
                [&] {
                    reading = true; // asked first once it reads
                    return replied(401);
                },
                5000);
        });
        QElapsedTimer clock;
        clock.start();
        while (!reading && clock.elapsed() < 5000)
            std::this_thread::yield();
        const bool secondRefused = reading && !requester.thread().readWhile([] { return false; }, 1000);
        const natsStatus sent = send();
        first.join(); // before anything here may end the test
        QVERIFY(reading);
        QVERIFY(secondRefused);
        QCOMPARE(sent, NATS_OK);
        QVERIFY(replied(401));
        QVERIFY(lastReadOn() == firstReader);

        ThreadedConnection plain(m_server.url(), "other", [](ThreadedConnection &, natsMsg *) {});
        QVERIFY(!plain.thread().readWhile([] { return false; }, 1000));
    }

    // Closing flushes through the thread: it must not wait out the client's flush time limit.
    void closesPromptly()
    {
        QElapsedTimer clock;
        {
            ThreadedConnection requester(m_server.url(), "reply.*", [](ThreadedConnection &, natsMsg *) {});
            QCOMPARE(natsConnection_Publish(requester.connection(), "nobody", "x", 1), NATS_OK);
            clock.start();
        }
        QVERIFY2(clock.elapsed() < 400, qPrintable(QStringLiteral("closing took %1 ms").arg(clock.elapsed())));
    }

private:
    NatsServerFixture m_server;
};

QTEST_GUILESS_MAIN(TestNatsEventThread)
#include "test_nats_event_thread.moc"
