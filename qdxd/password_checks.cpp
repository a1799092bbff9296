#include "qdxd/password_checks.h"

#include "qdxd/logon_pool.h"
#include "qdxd/user_store.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {
// Logons of unknown names waiting for their failure to be counted, and refusals held for their
// time; past either, every logon is busy (5/11), whatever its name.
constexpr int UnknownLogonQueue = 4096;
constexpr int MaxPaddedRefusals = 10000;
// Known users' checks whose times set how long a refusal is held: the slowest of these, and a quarter more.
constexpr size_t CheckTimesKept = 32;
constexpr qint64 MaxRefusalPadMs = 10000;
} // namespace

PasswordChecks::PasswordChecks(std::unique_ptr<UserStore> users, int workers, int queue)
    : m_users(std::move(users))
    , m_logons(std::make_unique<LogonPool>(workers, queue))
    , m_unknownLogons(std::make_unique<LogonPool>(1, UnknownLogonQueue))
{
    // What a check takes here, before any logon came: the first refusals are held that long. On
    // the pool, so that starting does not wait for it.
    m_logons->submit([this] {
        QElapsedTimer check;
        check.start();
        QByteArray sample("sample");
        m_users->verify(QString(), sample);
        noteCheck(check.elapsed());
    });
}

PasswordChecks::~PasswordChecks()
{
    stop();
}

bool PasswordChecks::known(const QString &user) const
{
    return m_users->contains(user);
}

bool PasswordChecks::verify(const QString &user, QByteArray &password) const
{
    return m_users->verify(user, password);
}

bool PasswordChecks::submit(bool known, std::function<void()> check)
{
    LogonPool &lane = known ? *m_logons : *m_unknownLogons;
    if (m_logons->full() || m_unknownLogons->full() || m_padded.load() >= MaxPaddedRefusals
        || !lane.submit(std::move(check))) {
        ++m_busy;
        return false;
    }
    return true;
}

void PasswordChecks::noteCheck(qint64 ms)
{
    const QMutexLocker lock(&m_checkTimesMutex);
    if (m_checkTimes.size() < CheckTimesKept) {
        m_checkTimes.push_back(ms);
        return;
    }
    m_checkTimes[m_nextCheckTime] = ms;
    m_nextCheckTime = (m_nextCheckTime + 1) % CheckTimesKept;
}

qint64 PasswordChecks::refusalPadMs() const
{
    const QMutexLocker lock(&m_checkTimesMutex);
    const qint64 slowest = m_checkTimes.empty() ? 0 : *std::max_element(m_checkTimes.cbegin(), m_checkTimes.cend());
    return std::min<qint64>(slowest + slowest / 4, MaxRefusalPadMs);
}

void PasswordChecks::stop()
{
    m_logons.reset(); // the checks in hand finish and answer while the stores are still there
    m_unknownLogons.reset();
}
