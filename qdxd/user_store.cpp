#include "qdxd/user_store.h"

#include <sodium.h>

#include <QFile>
#include <QLoggingCategory>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcUsers, "qdxd.users")

namespace {
bool readLines(const QString &fileName, QList<QByteArray> &lines, QString *error)
{
    QFile file(fileName);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read the users file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    if (file.size() > 16 * 1024 * 1024) {
        *error = QStringLiteral("The users file \"%1\" is too large").arg(fileName);
        return false;
    }
    lines = file.readAll().split('\n');
    return true;
}

// A hash checked when the user is unknown, so an unknown user takes as long as a known one.
const QByteArray &dummyHash()
{
    static const QByteArray hash = [] {
        char out[crypto_pwhash_STRBYTES];
        const char sample[] = "no such user";
        if (crypto_pwhash_str(out, sample, sizeof sample - 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return QByteArray();
        return QByteArray(out);
    }();
    return hash;
}
} // namespace

UserStore::UserStore(int lockoutFailures, int lockoutSeconds)
    : m_lockoutFailures(lockoutFailures)
    , m_lockoutSeconds(lockoutSeconds)
{
}

bool UserStore::validUserName(const QString &user)
{
    if (user.isEmpty() || user.size() > 256)
        return false;
    for (QChar c : user) {
        if (c == u':' || c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool UserStore::load(const QString &fileName, QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    QList<QByteArray> lines;
    if (!QFile::exists(fileName)) {
        *error = QStringLiteral("The users file \"%1\" does not exist").arg(fileName);
        return false;
    }
    if (!readLines(fileName, lines, error))
        return false;
    QHash<QString, QByteArray> hashes;
    int number = 0;
    for (const QByteArray &raw : std::as_const(lines)) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype colon = line.indexOf(':');
        const QString user = QString::fromUtf8(line.left(colon));
        const QByteArray hash = line.mid(colon + 1);
        if (colon <= 0 || !validUserName(user) || !hash.startsWith("$argon2") || hash.size() >= crypto_pwhash_STRBYTES) {
            *error = QStringLiteral("Line %1 of the users file \"%2\" is not user:hash").arg(number).arg(fileName);
            return false;
        }
        hashes.insert(user, hash);
    }
    const QMutexLocker lock(&m_mutex);
    m_hashes = std::move(hashes);
    qCInfo(lcUsers) << "loaded" << m_hashes.size() << "users from" << fileName;
    return true;
}

bool UserStore::verify(const QString &user, QByteArray &password) const
{
    QByteArray hash;
    bool known = false;
    {
        const QMutexLocker lock(&m_mutex);
        const auto found = m_hashes.constFind(user);
        known = found != m_hashes.cend();
        hash = known ? *found : dummyHash();
    }
    const bool matches = !hash.isEmpty()
                         && crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                                     static_cast<unsigned long long>(password.size()))
                                == 0;
    sodium_memzero(password.data(), size_t(password.size()));
    return known && matches;
}

UserStore::Verdict UserStore::check(const QString &user, QByteArray &password)
{
    QByteArray hash;
    {
        const QMutexLocker lock(&m_mutex);
        const Failures &failures = m_failures.value(user);
        if (failures.lockedUntil.isValid() && QDateTime::currentDateTimeUtc() < failures.lockedUntil) {
            sodium_memzero(password.data(), size_t(password.size()));
            qCWarning(lcUsers) << "logon of locked user" << user << "refused";
            return Verdict::Locked;
        }
        hash = m_hashes.value(user, dummyHash());
    }
    const bool known = m_hashes.contains(user);
    const bool matches = crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                                  static_cast<unsigned long long>(password.size()))
                         == 0;
    sodium_memzero(password.data(), size_t(password.size()));
    const QMutexLocker lock(&m_mutex);
    Failures &failures = m_failures[user];
    if (known && matches) {
        failures = {};
        m_failures.remove(user);
        return Verdict::Accepted;
    }
    if (failures.lockedUntil.isValid() && QDateTime::currentDateTimeUtc() >= failures.lockedUntil)
        failures = {}; // a lock that ran out starts the count again
    if (++failures.count >= m_lockoutFailures) {
        failures.lockedUntil = QDateTime::currentDateTimeUtc().addSecs(m_lockoutSeconds);
        qCWarning(lcUsers) << "user" << user << "locked for" << m_lockoutSeconds << "seconds after" << failures.count
                           << "failed logons";
        return Verdict::Locked;
    }
    qCInfo(lcUsers) << "failed logon for user" << user;
    if (m_failures.size() > 100000)
        m_failures.clear(); // bounded: guessing many names must not exhaust memory
    return Verdict::Refused;
}

bool UserStore::setPassword(const QString &fileName, const QString &user, QByteArray &password, QString *error)
{
    auto wipe = qScopeGuard([&password] { sodium_memzero(password.data(), size_t(password.size())); });
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    if (!validUserName(user)) {
        *error = QStringLiteral("A user name may not be empty or hold ':', blanks or control characters");
        return false;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("The password may not be empty");
        return false;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.constData(), static_cast<unsigned long long>(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0) {
        *error = QStringLiteral("Not enough memory to hash the password");
        return false;
    }
    QList<QByteArray> lines;
    if (!readLines(fileName, lines, error))
        return false;
    const QByteArray prefix = user.toUtf8() + ':';
    QByteArray out;
    bool replaced = false;
    for (const QByteArray &line : std::as_const(lines)) {
        if (line.trimmed().isEmpty())
            continue;
        if (line.trimmed().startsWith(prefix)) {
            out += prefix + QByteArray(hash) + '\n';
            replaced = true;
        } else {
            out += line + '\n';
        }
    }
    if (!replaced)
        out += prefix + QByteArray(hash) + '\n';
    // The file is replaced whole; it keeps its owner, group and mode. A new one belongs to the group of
    // its folder (root:qdxd for /etc/qdxd), so the service can read it: mode 0640, never for others.
    const QFileInfo existing(fileName);
    const bool existed = existing.exists();
    const uint owner = existed ? existing.ownerId() : ::getuid();
    const uint group = existed ? existing.groupId() : QFileInfo(existing.absolutePath()).groupId();
    QFileDevice::Permissions mode = existed ? existing.permissions()
                                            : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    mode &= ~(QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Cannot write the users file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(out);
    if (!file.commit()) {
        *error = QStringLiteral("Cannot write the users file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    const QByteArray path = QFile::encodeName(fileName);
    if (::chown(path.constData(), owner, group) != 0 && ::getuid() == 0)
        qCWarning(lcUsers) << "could not give" << fileName << "its owner and group back";
    QFile::setPermissions(fileName, mode);
    return true;
}
