#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

class SessionStore;

// Failed logons per user, kept in the session store so every qdxd process of a gateway counts the
// same failures and a restart forgets none (in the process only, without a store). After
// `freeFailures` failures in a row each further attempt must wait a delay that doubles with every
// failure, from 1 second up to `maxDelaySeconds`; an attempt inside the delay is refused at once
// (UserLocked) without looking at its password. So a guesser gets at most one try per delay, and the
// user a guesser aims at is kept out no longer than that delay after the last failed try, never
// locked for good. A right password after the delay clears the count.
class LogonThrottle final
{
public:
    enum class Verdict { Allowed, Locked };

    // `forgetSeconds`: how long the failures this process saw count without a new one (the store's
    // age limit); 0: until the user logs on.
    LogonThrottle(SessionStore *store, int freeFailures, int maxDelaySeconds, int forgetSeconds = 0);

    // Before a password is checked: whether this user may try now.
    Verdict admit(const QString &gatewayKey, const QString &user);
    // After the check. A failure returns Locked when the user must now wait before the next try; the
    // wait starts `laterMs` from now (when the refusal is held that long before it goes out).
    Verdict failed(const QString &gatewayKey, const QString &user, qint64 laterMs = 0);
    void succeeded(const QString &gatewayKey, const QString &user);

    // Entries kept in the process (with a store too, so that a purged or rolled-back record does not
    // undo the failures this process saw); beyond it those whose delay ran out go first, then the
    // one with the shortest delay left.
    static constexpr int MaxLocalEntries = 100000;

    // For tests: the clock in milliseconds since the epoch.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

private:
    struct State
    {
        int failures = 0;
        qint64 lastFailureMs = 0;
    };
    qint64 delayMs(int failures) const;
    State read(const QString &gatewayKey, const QString &user, quint64 *revision);
    bool write(const QString &gatewayKey, const QString &user, const State &state, quint64 revision);
    void writeLocal(const QString &gatewayKey, const QString &user, const State &state);
    bool writeStore(const QString &gatewayKey, const QString &user, const State &state, quint64 revision);
    QByteArray storeKey(const QString &gatewayKey, const QString &user) const;

    SessionStore *const m_store;
    const int m_freeFailures;
    const int m_maxDelaySeconds;
    const qint64 m_forgetMs;
    std::function<qint64()> m_clock;
    QMutex m_mutex;
    QHash<QString, State> m_local;
};
