/*
 * Records, for each request thread, when it entered its current message, and pings systemd's
 * watchdog from a QTimer only while no lane has been busy longer than the stall limit. ready()
 * takes the interval from sd_watchdog_enabled, derives the stall limit, announces readiness and
 * starts the timer. Each tick() then asks healthy(). Lanes are written by request threads and read
 * by the watchdog's thread through relaxed atomics.
 */
#include "qdxd/service_watchdog.h"

#include "gateway/host/embedded_host.h"

#include <QLoggingCategory>

#include <systemd/sd-daemon.h>

Q_LOGGING_CATEGORY(lcWatchdog, "qdxd.watchdog")

namespace {
qint64 nowMs()
{
    // Never 0 while running, so 0 can mean "waiting".
    return EmbeddedHost::nowNs() / 1000000 + 1;
}
} // namespace

void ServiceWatchdog::Lane::enter()
{
    m_busySinceMs.store(nowMs(), std::memory_order_relaxed);
}

void ServiceWatchdog::Lane::leave()
{
    m_busySinceMs.store(0, std::memory_order_relaxed);
}

ServiceWatchdog::ServiceWatchdog(QObject *parent)
    : QObject(parent)
{
    m_timer.setObjectName(QStringLiteral("watchdogTimer"));
    connect(&m_timer, &QTimer::timeout, this, &ServiceWatchdog::tick);
}

ServiceWatchdog::Lane &ServiceWatchdog::addLane()
{
    m_lanes.push_back(std::make_unique<Lane>());
    return *m_lanes.back();
}

bool ServiceWatchdog::healthy(qint64 *stalledMs) const
{
    const qint64 now = nowMs();
    qint64 oldest = 0;
    for (const auto &lane : m_lanes) {
        const qint64 since = lane->m_busySinceMs.load(std::memory_order_relaxed);
        if (since != 0)
            oldest = qMax(oldest, now - since);
    }
    if (stalledMs)
        *stalledMs = oldest;
    // A limit of 0 or less, which happens when systemd set no interval and none was given, is
    // always healthy. Example: limit 5000 and a lane busy for 6000 ms makes oldest 6000, so the
    // check fails.
    return m_stallLimitMs <= 0 || oldest <= m_stallLimitMs;
}

void ServiceWatchdog::ready(const QString &text, qint64 stallLimitMs)
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_intervalMs = qMax<qint64>(1, qint64(usec / 1000));
    // Example: WatchdogSec=10 gives usec 10000000, an interval of 10000 ms, a limit of 5000 ms and
    // a tick every 3333 ms.
    m_stallLimitMs = stallLimitMs > 0 ? stallLimitMs : m_intervalMs / 2;
    sd_notifyf(0, "READY=1\nSTATUS=%s", qPrintable(text));
    if (m_intervalMs > 0) {
        // Three pings a period: one late tick is no restart.
        m_timer.start(int(qMax<qint64>(1, m_intervalMs / 3)));
        tick();
    }
}

void ServiceWatchdog::stopping()
{
    sd_notify(0, "STOPPING=1\nSTATUS=draining");
}

void ServiceWatchdog::status(const QString &text)
{
    sd_notifyf(0, "STATUS=%s", qPrintable(text));
}

void ServiceWatchdog::tick()
{
    qint64 stalled = 0;
    if (healthy(&stalled)) {
        sd_notify(0, "WATCHDOG=1");
        ++m_pings;
        return;
    }
    // Logs the first skipped tick and then every tenth one, so a long stall does not flood the
    // log.
    if (m_skipped++ == 0 || m_skipped % 10 == 0)
        qCCritical(lcWatchdog) << "a request thread has been inside one message for" << stalled
                               << "ms: the watchdog is no longer pinged, systemd will restart qdxd";
}
