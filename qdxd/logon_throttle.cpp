#include "qdxd/logon_throttle.h"

#include "qdxd/key_file.h"
#include "qdxd/session_store.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMutexLocker>

Q_LOGGING_CATEGORY(lcThrottle, "qdxd.users")

LogonThrottle::LogonThrottle(SessionStore *store, int freeFailures, int maxDelaySeconds, int forgetSeconds)
    : m_store(store)
    , m_freeFailures(freeFailures)
    , m_maxDelaySeconds(maxDelaySeconds)
    , m_forgetMs(qint64(forgetSeconds) * 1000)
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

qint64 LogonThrottle::delayMs(int failures) const
{
    if (failures < m_freeFailures)
        return 0;
    const int doublings = std::min(failures - m_freeFailures, 30);
    return std::min<qint64>(qint64(1000) << doublings, qint64(m_maxDelaySeconds) * 1000);
}

QByteArray LogonThrottle::storeKey(const QString &gatewayKey, const QString &user) const
{
    return gatewayKey.toUtf8() + ".u." + m_store->keys().userName(user);
}

LogonThrottle::State LogonThrottle::read(const QString &gatewayKey, const QString &user, quint64 *revision)
{
    *revision = 0;
    State local;
    {
        const QMutexLocker lock(&m_mutex);
        local = m_local.value(gatewayKey + u'/' + user);
    }
    if (m_forgetMs > 0 && local.lastFailureMs + m_forgetMs < m_clock())
        local = {}; // as long as the store keeps a record unused

    if (!m_store)
        return local;
    QString error;
    const auto value = m_store->get(storeKey(gatewayKey, user), &error);
    if (!value) {
        qCWarning(lcThrottle) << "failed logons could not be read:" << error;
        return local;
    }
    *revision = value->revision;
    State state;
    const QList<QByteArray> parts = value->data.split(' ');
    if (parts.size() == 2) {
        state.failures = std::clamp(parts.at(0).toInt(), 0, 1000000);
        state.lastFailureMs = parts.at(1).toLongLong();
    }
    // The failures this process saw itself hold even when the store's record was purged or an
    // older one written back over it: the later of the two counts. A logon that succeeded at another
    // process wrote a record of no failures later than them.
    if (local.failures > 0 && (value->data.isEmpty() || local.lastFailureMs > state.lastFailureMs))
        return local;
    return state;
}

bool LogonThrottle::write(const QString &gatewayKey, const QString &user, const State &state, quint64 revision)
{
    if (m_store && !writeStore(gatewayKey, user, state, revision))
        return false;
    writeLocal(gatewayKey, user, state);
    return true;
}

void LogonThrottle::writeLocal(const QString &gatewayKey, const QString &user, const State &state)
{
    {
        const QMutexLocker lock(&m_mutex);
        const QString key = gatewayKey + u'/' + user;
        if (!m_local.contains(key) && m_local.size() >= MaxLocalEntries) {
            const qint64 now = m_clock();
            auto shortest = m_local.end();
            qint64 shortestLeft = std::numeric_limits<qint64>::max();
            for (auto it = m_local.begin(); it != m_local.end();) {
                const qint64 left = it->lastFailureMs + delayMs(it->failures) - now;
                if (left <= 0) {
                    it = m_local.erase(it);
                    continue;
                }
                if (left < shortestLeft) {
                    shortestLeft = left;
                    shortest = it;
                }
                ++it;
            }
            if (m_local.size() >= MaxLocalEntries && shortest != m_local.end())
                m_local.erase(shortest);
        }
        if (state.failures == 0)
            m_local.remove(key);
        else
            m_local.insert(key, state);
    }
}

bool LogonThrottle::writeStore(const QString &gatewayKey, const QString &user, const State &state, quint64 revision)
{
    // No failures is written too (not erased), so that it stands against the counts other
    // processes remember from before it.
    const QByteArray key = storeKey(gatewayKey, user);
    QString error;
    return m_store->put(key, QByteArray::number(state.failures) + ' ' + QByteArray::number(state.lastFailureMs),
                        revision, &error);
}

LogonThrottle::Verdict LogonThrottle::admit(const QString &gatewayKey, const QString &user)
{
    quint64 revision = 0;
    const State state = read(gatewayKey, user, &revision);
    const qint64 waitUntil = state.lastFailureMs + delayMs(state.failures);
    return m_clock() < waitUntil ? Verdict::Locked : Verdict::Allowed;
}

LogonThrottle::Verdict LogonThrottle::failed(const QString &gatewayKey, const QString &user, qint64 laterMs)
{
    // Another process may count a failure of the same user at the same time: the write is made only
    // on the revision read, and tried again on a newer one.
    State state;
    for (int attempt = 0; attempt < 5; ++attempt) {
        quint64 revision = 0;
        state = read(gatewayKey, user, &revision);
        ++state.failures;
        state.lastFailureMs = m_clock() + (delayMs(state.failures) > 0 ? laterMs : 0);
        if (write(gatewayKey, user, state, revision))
            break;
    }
    const qint64 delay = delayMs(state.failures);
    if (delay > 0)
        qCWarning(lcThrottle) << "after" << state.failures << "failed logons a user must wait" << delay / 1000
                              << "s before the next try";
    return delay > 0 ? Verdict::Locked : Verdict::Allowed;
}

void LogonThrottle::succeeded(const QString &gatewayKey, const QString &user)
{
    quint64 revision = 0;
    const State state = read(gatewayKey, user, &revision);
    if (state.failures != 0)
        write(gatewayKey, user, State{0, m_clock()}, revision);
}
