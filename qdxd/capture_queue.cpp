#include "qdxd/capture_queue.h"

#include <algorithm>

CaptureQueue::CaptureQueue(const Limits &limits)
    : m_limits(limits)
{
    // A block is begun only when the next record does not fit in the one before, so any two blocks in
    // a row hold more than a block's bytes: the bound fills at most twice its blocks and one more, and
    // listing them never allocates.
    const size_t most = size_t(2 * (m_limits.bytes / std::max<qsizetype>(1, m_limits.blockBytes)) + 2);
    m_filled.reserve(most);
    m_spare.reserve(size_t(std::max(0, m_limits.spareBlocks)) + 1);
}

char *CaptureQueue::room(qsizetype need, qsizetype bytes)
{
    if (m_stopped || bytes < 0 || m_records >= m_limits.records || m_bytes + need > m_limits.bytes)
        return nullptr;
    if (m_filled.empty() || m_filled.back().size - m_filled.back().used < need) {
        Block block;
        if (!m_spare.empty() && m_spare.back().size >= need) {
            block = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            // A record larger than a block gets a block of its own, which is freed once read.
            block.size = std::max(need, m_limits.blockBytes);
            block.data.reset(new char[size_t(block.size)]);
            ++m_made;
        }
        block.used = 0;
        m_filled.push_back(std::move(block));
    }
    Block &block = m_filled.back();
    char *to = block.data.get() + block.used;
    block.used += need;
    return to;
}

bool CaptureQueue::take(Blocks &taken, std::chrono::steady_clock::time_point deadline, bool lingering, qint64 *firstNs)
{
    std::unique_lock lock(m_mutex);
    m_lingering = lingering;
    m_wake.wait_until(lock, deadline, [this] {
        return m_stopped || (!m_lingering && m_records > 0) || m_records >= m_limits.wakeRecords
               || m_bytes >= m_limits.wakeBytes;
    });
    m_lingering = false;
    // A swap: both lists keep the room reserved for them.
    taken.swap(m_filled);
    *firstNs = m_records > 0 ? m_firstNs : 0;
    m_records = 0;
    m_bytes = 0;
    return m_stopped;
}

void CaptureQueue::recycle(Blocks &taken)
{
    {
        const std::lock_guard lock(m_mutex);
        for (Block &block : taken) {
            if (block.size == m_limits.blockBytes && qsizetype(m_spare.size()) < m_limits.spareBlocks)
                m_spare.push_back(std::move(block));
        }
    }
    // What was not kept is freed here, outside the lock.
    taken.clear();
}

void CaptureQueue::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
}

int CaptureQueue::spareBlocks() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_spare.size());
}

qsizetype CaptureQueue::blocksMade() const
{
    const std::lock_guard lock(m_mutex);
    return m_made;
}
