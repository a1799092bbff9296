/*
 * Runs submitted jobs on a fixed set of threads that take them from a bounded deque under one
 * mutex, woken by a wait condition: submit() queues and wakes one, the destructor sets m_stopping
 * and wakes all, and a worker returns only once stopping is set and the queue is empty.
 */
#include "qdxd/logon_pool.h"

#include <QMutexLocker>

LogonPool::LogonPool(int workers, int queueLimit)
    : m_queueLimit(qMax(1, queueLimit))
{
    // At least one worker, even for zero or a negative count.
    for (int i = 0; i < qMax(1, workers); ++i)
        m_threads.emplace_back([this] { work(); });
}

LogonPool::~LogonPool()
{
    {
        const QMutexLocker lock(&m_mutex);
        m_stopping = true;
    }
    m_wake.wakeAll();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool LogonPool::submit(std::function<void()> job)
{
    {
        const QMutexLocker lock(&m_mutex);
        if (!m_stopping && qsizetype(m_queue.size()) < m_queueLimit) {
            m_queue.push_back(std::move(job));
            m_wake.wakeOne();
            return true;
        }
        ++m_refused;
    }
    return false; // `job` and what it holds go outside the lock
}

bool LogonPool::full() const
{
    const QMutexLocker lock(&m_mutex);
    return m_stopping || qsizetype(m_queue.size()) >= m_queueLimit;
}

quint64 LogonPool::refused() const
{
    const QMutexLocker lock(&m_mutex);
    return m_refused;
}

int LogonPool::inHand() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_queue.size()) + m_running;
}

int LogonPool::discardQueued()
{
    std::deque<std::function<void()>> dropped;
    {
        const QMutexLocker lock(&m_mutex);
        // Taken under the lock, destroyed after it.
        dropped.swap(m_queue);
    }
    return int(dropped.size());
}

void LogonPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            QMutexLocker lock(&m_mutex);
            while (m_queue.empty() && !m_stopping)
                m_wake.wait(&m_mutex);
            if (m_queue.empty())
                return; // stopping, and nothing left to run
            job = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
        }
        // The job runs outside the lock, so submit() and the other workers go on meanwhile.
        job();
        // Its captures are released before m_running drops, so inHand() still counts the job until
        // then.
        job = nullptr;
        const QMutexLocker lock(&m_mutex);
        --m_running;
    }
}
