#pragma once

#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_request.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace Embedded {

// Keeps the due times of no-wait replies on a thread of its own, so a reply never depends on the
// sending thread running an event loop, or on it still running. At the due time it hands the reply
// to the relay of the callback object's thread, or settles it when that cannot be.
class ReplyScheduler final
{
public:
    static ReplyScheduler &instance()
    {
        static ReplyScheduler *const scheduler = new ReplyScheduler; // stopped with the application
        return *scheduler;
    }

    void schedule(qint64 dueNs, std::shared_ptr<EmbeddedRequest> request)
    {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable()) {
            m_stopping = false;
            m_thread = std::thread([this] { run(); });
            qAddPostRoutine([] { ReplyScheduler::instance().stop(); });
        }
        if (m_queue.size() >= m_purgeAt)
            purgeSettled();
        const bool earliest = m_queue.empty() || dueNs < m_queue.top().dueNs;
        m_queue.push({dueNs, ++m_sequence, std::move(request)});
        lock.unlock();
        if (earliest)
            m_wake.notify_one();
    }

    // With the application object: replies not yet due can no longer be delivered.
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
        std::vector<Entry> left;
        {
            const std::lock_guard lock(m_mutex);
            while (!m_queue.empty()) {
                left.push_back(m_queue.top());
                m_queue.pop();
            }
        }
        for (const Entry &entry : left) {
            if (!entry.request->settled.load())
                abandon(entry.request, QStringLiteral("the application ended before the reply was due"));
        }
    }

private:
    struct Entry
    {
        qint64 dueNs;
        quint64 sequence;
        std::shared_ptr<EmbeddedRequest> request;
    };
    struct Later
    {
        bool operator()(const Entry &a, const Entry &b) const
        {
            return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.sequence > b.sequence;
        }
    };

    // Cancelled requests wait here for their due time only to be counted late. Past a bound they are
    // counted at once and dropped, so cancelling replies due far ahead cannot pile them up.
    void purgeSettled()
    {
        std::vector<Entry> kept;
        kept.reserve(m_queue.size());
        while (!m_queue.empty()) {
            if (m_queue.top().request->settled.load())
                GatewayStatistics::instance().lateReply(m_queue.top().request->operation);
            else
                kept.push_back(m_queue.top());
            m_queue.pop();
        }
        m_queue = std::priority_queue<Entry, std::vector<Entry>, Later>(Later(), std::move(kept));
        m_purgeAt = std::max<size_t>(PurgeFloor, 2 * m_queue.size());
    }

    void run()
    {
        std::vector<std::shared_ptr<EmbeddedRequest>> due;
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_queue.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const qint64 now = EmbeddedHost::nowNs();
            const qint64 next = m_queue.top().dueNs;
            if (next > now) {
                m_wake.wait_for(lock, std::chrono::nanoseconds(next - now));
                continue;
            }
            while (!m_queue.empty() && m_queue.top().dueNs <= now) {
                due.push_back(m_queue.top().request);
                m_queue.pop();
            }
            lock.unlock();
            for (std::shared_ptr<EmbeddedRequest> &request : due)
                dispatch(std::move(request));
            due.clear();
            lock.lock();
        }
    }

    static void dispatch(std::shared_ptr<EmbeddedRequest> request)
    {
        if (request->settled.load()) {
            // Cancelled, or a waited request that timed out: its reply comes late and is dropped.
            GatewayStatistics::instance().lateReply(request->operation);
            return;
        }
        postReply(std::move(request), QStringLiteral("the callback object's thread had ended when the reply was due"));
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::priority_queue<Entry, std::vector<Entry>, Later> m_queue;
    static constexpr size_t PurgeFloor = 4 * GatewayStatus::MaxOutstandingRequests;
    size_t m_purgeAt = PurgeFloor;
    quint64 m_sequence = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Embedded
