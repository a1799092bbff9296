#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

// Tells systemd (through sd_notify; nothing happens without NOTIFY_SOCKET) when qdxd serves, when it
// stops, and that it still answers: the watchdog is pinged only while every request thread is alive,
// that is waiting for a message or inside one for less than the stall limit. A request thread caught
// in a handler for longer (a deadlock, an endless loop) stops the pings, and systemd restarts the
// service after WatchdogSec. The pings are sent from the service's own thread, which also runs the
// delayed replies, so a stuck service thread stops them as well.
class ServiceWatchdog final : public QObject
{
    Q_OBJECT

public:
    // A request thread reports when it starts and ends handling a message; `Busy` does both.
    class Lane
    {
    public:
        void enter();
        void leave();

    private:
        friend class ServiceWatchdog;
        std::atomic<qint64> m_busySinceMs{0}; // 0: waiting for a message
    };
    class Busy
    {
    public:
        explicit Busy(Lane &lane)
            : m_lane(lane)
        {
            m_lane.enter();
        }
        ~Busy() { m_lane.leave(); }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        Lane &m_lane;
    };

    explicit ServiceWatchdog(QObject *parent = nullptr);

    // A lane for one request thread; it lives as long as the watchdog.
    Lane &addLane();

    // READY=1, and the pings start when systemd asked for them (WATCHDOG_USEC). `stallLimitMs` 0: half
    // the watchdog interval.
    void ready(const QString &status, qint64 stallLimitMs = 0);
    void stopping();
    void status(const QString &status);

    // The watchdog interval systemd asked for, 0 when none.
    qint64 intervalMs() const { return m_intervalMs; }
    qint64 stallLimitMs() const { return m_stallLimitMs; }
    // True when every lane is waiting or within the stall limit; the oldest stall in `stalledMs`.
    bool healthy(qint64 *stalledMs = nullptr) const;
    quint64 pings() const { return m_pings; }
    quint64 skipped() const { return m_skipped; }

private:
    void tick();

    std::vector<std::unique_ptr<Lane>> m_lanes;
    QTimer m_timer;
    qint64 m_intervalMs = 0;
    qint64 m_stallLimitMs = 0;
    quint64 m_pings = 0;
    quint64 m_skipped = 0;
};
