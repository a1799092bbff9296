#pragma once

#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class LogonPool;
class UserStore;

// Where logons wait for their password check, and how long a check takes. A known user's check
// (argon2id, tens of milliseconds) runs on a small pool, so no other request waits behind it; a
// name that is no user costs no check and takes a lane of its own, so a flood of them never stands
// before a real user's check. Busy is said for every name alike when either lane, or the refusals
// held for their time, are full. A refusal after a password's turn goes out no sooner than a known
// user's check would end (refusalPadMs), so that its time tells no name apart.
class PasswordChecks final
{
public:
    // Takes the loaded users file; `workers` check passwords, `queue` logons may wait for them.
    PasswordChecks(std::unique_ptr<UserStore> users, int workers, int queue);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks &) = delete;
    PasswordChecks &operator=(const PasswordChecks &) = delete;

    // Whether `user` is in the users file, exactly as written.
    bool known(const QString &user) const;
    // Whether the password is the user's (no failures counted).
    bool verify(const QString &user, QByteArray &password) const;

    // Queues a logon's check on the lane of its name; false, counted as busy, when it cannot wait.
    bool submit(bool known, std::function<void()> check);
    // A refusal is held for its time, then sent: while too many are held, every logon is busy.
    void refusalHeld() { ++m_padded; }
    void refusalSent() { --m_padded; }
    // Logons refused as busy so far.
    quint64 busy() const { return m_busy; }

    // A known user's check took `ms`, from its arrival to its answer.
    void noteCheck(qint64 ms);
    // How long after its arrival a refusal after a password's turn goes out: the slowest recent check
    // of a known user, and a quarter more.
    qint64 refusalPadMs() const;

    // The checks in hand finish and answer; nothing more is taken. Before the stores they use go.
    void stop();

private:
    std::unique_ptr<UserStore> m_users;
    std::unique_ptr<LogonPool> m_logons;
    std::unique_ptr<LogonPool> m_unknownLogons;
    mutable QMutex m_checkTimesMutex;
    std::vector<qint64> m_checkTimes; // the last known users' checks, arrival to answer, in ms
    size_t m_nextCheckTime = 0;
    std::atomic<int> m_padded{0}; // refusals waiting for their time
    std::atomic<quint64> m_busy{0};
};
