#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// The records the threads answering requests hand to the recorder's thread. A record is written in
// place into a block of memory, and blocks the recorder has read come back for the next records: a
// hand-over allocates nothing once the first blocks exist, and whatever a request allocated is freed
// on the thread that made it (memory freed on another thread costs both threads far more than its
// copy). Bounded in records and bytes; a record that does not fit is refused, never waited for.
class CaptureQueue final
{
public:
    struct Limits
    {
        int records = 20000;
        qint64 bytes = qint64(64) * 1024 * 1024;
        // The reader is woken at the first record, or, while it lingers, when this much waits.
        int wakeRecords = 256;
        qint64 wakeBytes = 256 * 1024;
        qsizetype blockBytes = 128 * 1024;
        int spareBlocks = 64; // kept for reuse (a burst the reader lags behind); more are freed
    };

    // A block of records, each a size (8 bytes) and its bytes, padded to 8.
    struct Block
    {
        std::unique_ptr<char[]> data;
        qsizetype size = 0;
        qsizetype used = 0;
    };
    using Blocks = std::vector<Block>;

    explicit CaptureQueue(const Limits &limits);
    CaptureQueue(const CaptureQueue &) = delete;
    CaptureQueue &operator=(const CaptureQueue &) = delete;

    // Writes one record of `bytes` bytes: `write(char *to)` fills them, 8-aligned, while the queue is
    // held. False when it does not fit (queue full, or stopped): nothing is written.
    template<typename Write>
    bool push(qsizetype bytes, const Write &write);

    // The reader: waits until records are due (at the first record, or, when `lingering`, once a
    // wake's worth waits), the deadline passes or the queue stops, and takes all records written so
    // far into `taken` (which must be empty), with the time the first of them was written (steady
    // clock, ns; 0 when none). True once stopped. A reader that lingers while records come costs
    // the writers no wake-up: on two busy cores a woken thread takes the waker's core.
    bool take(Blocks &taken, std::chrono::steady_clock::time_point deadline, bool lingering, qint64 *firstNs);
    // The blocks taken, read: kept for the next records. `taken` is empty after.
    void recycle(Blocks &taken);
    // Every record of `blocks`, in the order written: `read(const char *data, qsizetype bytes)`.
    template<typename Read>
    static void forEach(const Blocks &blocks, const Read &read);

    void stop();
    int spareBlocks() const;
    qsizetype blocksMade() const;

private:
    static constexpr qsizetype Align = 8;
    static qsizetype padded(qsizetype bytes) { return (bytes + Align - 1) & ~(Align - 1); }
    // Room for `need` bytes at the end of the blocks being filled, or null when over the bounds.
    char *room(qsizetype need, qsizetype bytes);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Blocks m_filled;
    Blocks m_spare;
    int m_records = 0;
    qint64 m_bytes = 0;
    qint64 m_firstNs = 0;
    qsizetype m_made = 0;
    bool m_lingering = false;
    bool m_stopped = false;
};

template<typename Write>
bool CaptureQueue::push(qsizetype bytes, const Write &write)
{
    const qsizetype need = Align + padded(bytes);
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        char *to = room(need, bytes);
        if (!to)
            return false;
        if (m_records == 0)
            m_firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        const qint64 size = bytes;
        std::memcpy(to, &size, sizeof size);
        write(to + Align);
        // The reader is woken for the first record, and while it lingers over a batch only when a
        // batch's worth waits: not once a request.
        const bool wasBelow = m_records < m_limits.wakeRecords && m_bytes < m_limits.wakeBytes;
        wake = (m_records == 0 && !m_lingering)
               || (wasBelow && (m_records + 1 >= m_limits.wakeRecords || m_bytes + need >= m_limits.wakeBytes));
        ++m_records;
        m_bytes += need;
    }
    if (wake)
        m_wake.notify_one();
    return true;
}

template<typename Read>
void CaptureQueue::forEach(const Blocks &blocks, const Read &read)
{
    for (const Block &block : blocks) {
        for (qsizetype at = 0; at < block.used;) {
            qint64 size = 0;
            std::memcpy(&size, block.data.get() + at, sizeof size);
            read(static_cast<const char *>(block.data.get() + at + Align), qsizetype(size));
            at += Align + padded(size);
        }
    }
}
