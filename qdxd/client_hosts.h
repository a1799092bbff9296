#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>
#include <list>
#include <memory>

class EmbeddedHost;

// The host state of each client a qdxd process has served, kept for at most `capacity` clients: a
// new client beyond that pushes out the one unused longest. Every lookup is constant time and the
// lock is held only for the lookup itself; a pushed-out host is released after the lock is let go.
// With the key-value store a pushed-out client loses nothing (its session is read back on its next
// message); kept in the process only, its session ends.
class ClientHosts final
{
public:
    using Make = std::function<std::shared_ptr<EmbeddedHost>()>;

    explicit ClientHosts(qsizetype capacity);

    // The host kept for `key`, made with `make` when there is none; it becomes the most recently used.
    std::shared_ptr<EmbeddedHost> get(const QString &key, const Make &make);

    qsizetype size() const;
    qsizetype capacity() const { return m_capacity; }
    quint64 evicted() const;

private:
    using Entry = std::pair<QString, std::shared_ptr<EmbeddedHost>>;

    const qsizetype m_capacity;
    mutable QMutex m_mutex;
    std::list<Entry> m_order; // most recently used first
    QHash<QString, std::list<Entry>::iterator> m_index;
    quint64 m_evicted = 0;
};
