// qdxd under systemd: it tells systemd that it serves and, while its request threads answer, that it
// is alive; the shipped unit bounds and watches the service.
#include "qdxd/qdxd_options.h"
#include "qdxd/service_watchdog.h"
#include "tests/support/nats_server_fixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace {
// A unix datagram socket of the test's own, standing in for systemd's notification socket.
class NotifySocket final
{
public:
    // Binds at path, so nothing may exist there yet. m_bound holds only if both the socket and the
    // bind succeed. A 50 ms receive timeout lets read and waitFor check their deadlines between
    // empty waits.
    explicit NotifySocket(const QString &path)
        : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // qstrncpy truncates to sun_path and always terminates it.
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        const timeval wait{0, 50 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isBound() const { return m_bound; }
    // Every notice that arrives within `ms`, in order.
    QList<QByteArray> read(int ms)
    {
        QList<QByteArray> notices;
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0)
                notices.append(QByteArray(buffer, int(got)));
        }
        return notices;
    }
    // Reads until a notice holds `text`, at most `ms`; everything read goes to `seen`.
    bool waitFor(const QByteArray &text, int ms, QList<QByteArray> *seen = nullptr)
    {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                continue;
            const QByteArray notice(buffer, int(got));
            if (seen)
                seen->append(notice);
            if (notice.contains(text))
                return true;
        }
        return false;
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// Counts the notices that contain text anywhere, not only those equal to it.
int countContaining(const QList<QByteArray> &notices, const QByteArray &text)
{
    return int(
        std::count_if(notices.cbegin(), notices.cend(), [&text](const QByteArray &n) { return n.contains(text); }));
}
} // namespace

class TestQdxdLimitsSystemd final : public QObject
{
    Q_OBJECT

private:
    // Holds the sockets of every slot. Each slot uses its own file name, since a bind fails on a
    // path that already exists.
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // NOTIFY_SOCKET and WATCHDOG_USEC are set only around construction and ready, so the watchdog
    // must have read them by then. 300000 µs gives a 300 ms interval.
    void watchdogStopsWhileARequestThreadIsStuck()
    {
        const QString path = m_dir.filePath(QStringLiteral("notify-unit"));
        NotifySocket socket(path);
        QVERIFY(socket.isBound());
        qputenv("NOTIFY_SOCKET", QFile::encodeName(path));
        qputenv("WATCHDOG_USEC", "300000");
        ServiceWatchdog watchdog;
        ServiceWatchdog::Lane &lane = watchdog.addLane();
        watchdog.ready(QStringLiteral("testing"));
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
        QCOMPARE(watchdog.intervalMs(), qint64(300));
        QVERIFY(socket.waitFor("READY=1", 2000));
        QTRY_VERIFY(watchdog.pings() >= 3);
        // While a lane is entered and not left, the watchdog skips its pings.
        lane.enter(); // caught in one message for good
        QTRY_VERIFY_WITH_TIMEOUT(watchdog.skipped() >= 1, 2000);
        // Pings already queued before the skip are read away so they are not counted below.
        socket.read(150); // pings sent before the stall was seen
        const quint64 pings = watchdog.pings();
        // Two intervals pass with no ping counted and none on the socket.
        QTest::qWait(600);
        QCOMPARE(watchdog.pings(), pings);
        QCOMPARE(countContaining(socket.read(50), "WATCHDOG=1"), 0);
        lane.leave();
        // Leaving the lane lets the pings resume.
        QTRY_VERIFY(watchdog.pings() > pings);
    }

    void shippedUnitBoundsAndWatchesTheService()
    {
        // Reads key=value lines and skips comments. Section headers hold no '=' and are dropped. A
        // later duplicate key replaces an earlier one.
        QFile unit(QStringLiteral(QDXD_PACKAGING_DIR "/systemd/qdxd.service"));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        QHash<QByteArray, QByteArray> keys;
        for (const QByteArray &line : unit.readAll().split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (!line.startsWith('#') && equals > 0)
                keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
        QCOMPARE(keys.value("Type"), QByteArray("notify"));
        // WatchdogSec above zero means systemd watches the pings checked in the other slots.
        QVERIFY(keys.value("WatchdogSec").toInt() > 0);
        QVERIFY(!keys.value("MemoryMax").isEmpty());
        QVERIFY(keys.value("TasksMax").toInt() > 0);
        QString error;
        const auto shipped = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"),
                                                 QStringLiteral(QDXD_PACKAGING_DIR "/systemd/qdxd.conf")},
                                                &error);
        QVERIFY2(shipped, qPrintable(error));
        // The drain ends before systemd would kill qdxd.
        QVERIFY(keys.value("TimeoutStopSec").toInt() > shipped->drainSeconds + 5);
    }

    // Runs the real qdxd against a test socket, then checks its ready, watchdog and stopping
    // notices in that order.
    void qdxdTellsSystemdItServesAndLives()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString path = m_dir.filePath(QStringLiteral("notify-qdxd"));
        NotifySocket socket(path);
        QVERIFY(socket.isBound());
        QdxdProcess qdxd;
        qdxd.setEnvironmentValue(QStringLiteral("NOTIFY_SOCKET"), path);
        qdxd.setEnvironmentValue(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("300000"));
        QVERIFY2(qdxd.start(server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")}, &error),
                 qPrintable(error));
        QList<QByteArray> seen;
        QVERIFY(socket.waitFor("READY=1", 5000, &seen));
        // Another second to collect pings that follow READY.
        seen += socket.read(1000);
        // At a 300 ms interval, the wait above and the second after it should carry at least two
        // pings.
        QVERIFY2(countContaining(seen, "WATCHDOG=1") >= 2, seen.join('|').constData());
        qdxd.terminate();
        // On SIGTERM qdxd sends STOPPING=1 before it exits.
        QVERIFY(socket.waitFor("STOPPING=1", 5000));
        QVERIFY(qdxd.waitForExit(10000));
        QCOMPARE(qdxd.exitCode(), 0);
    }
};

QTEST_MAIN(TestQdxdLimitsSystemd)
#include "test_qdxd_limits_systemd.moc"
