/*
 * Caches one EmbeddedHost per client key, least recently used out first: a list ordered by use
 * plus a hash from key to list node, both under one mutex.
 */
#include "qdxd/client_hosts.h"

#include "gateway/host/embedded_host.h"

#include <QMutexLocker>

ClientHosts::ClientHosts(qsizetype capacity)
    : m_capacity(qMax<qsizetype>(1, capacity))
{
}

std::shared_ptr<EmbeddedHost> ClientHosts::get(const QString &key, const Make &make)
{
    std::shared_ptr<EmbeddedHost> released; // let go after the lock, whatever its destructor does
    const QMutexLocker lock(&m_mutex);
    const auto found = m_index.constFind(key);
    if (found != m_index.cend()) {
        // splice relinks the node in place, so the iterator kept in m_index stays valid.
        m_order.splice(m_order.begin(), m_order, found.value());
        return m_order.front().second;
    }
    if (qsizetype(m_order.size()) >= m_capacity) {
        released = std::move(m_order.back().second);
        m_index.remove(m_order.back().first);
        m_order.pop_back();
        ++m_evicted;
    }
    // make() runs with the lock held; other lookups wait for it.
    m_order.emplace_front(key, make());
    m_index.insert(key, m_order.begin());
    return m_order.front().second;
}

qsizetype ClientHosts::size() const
{
    const QMutexLocker lock(&m_mutex);
    return qsizetype(m_order.size());
}

quint64 ClientHosts::evicted() const
{
    const QMutexLocker lock(&m_mutex);
    return m_evicted;
}
