#pragma once

#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

// A few worker threads for the password checks (argon2id, tens of milliseconds and 64 MiB each), so a
// logon never holds up the thread that answers the other requests. The queue is bounded: a logon
// that finds it full is refused at once (the caller answers "busy") instead of waiting.
class LogonPool final
{
public:
    LogonPool(int workers, int queueLimit);
    ~LogonPool(); // runs what is queued, then joins the workers

    LogonPool(const LogonPool &) = delete;
    LogonPool &operator=(const LogonPool &) = delete;

    // Queues a job; false when the queue is full (the job is not run and is destroyed at once).
    bool submit(std::function<void()> job);

    // Whether a job submitted now would be refused.
    bool full() const;
    int workers() const { return int(m_threads.size()); }
    int queueLimit() const { return m_queueLimit; }
    quint64 refused() const;
    // Jobs queued or running.
    int inHand() const;
    // Drops the jobs not yet started (on the way out, when nobody may wait for them); their count.
    int discardQueued();

private:
    void work();

    const int m_queueLimit;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    quint64 m_refused = 0;
    int m_running = 0;
    std::vector<std::thread> m_threads;
};
