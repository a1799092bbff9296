/*
 * Keeps a table of users and their Argon2 password hashes read from a text file of "user:hash"
 * lines, checks logons against it, and rewrites that file when a password is set. load parses the
 * whole file and swaps the table in under m_mutex. verify and check look up a hash under that
 * mutex but run the slow hash comparison outside it; check then takes the mutex again to count
 * failures and lock a name out for a while. setPassword parses the file first, so a file with a
 * bad line is left untouched, then writes it whole and sets its owner, group and mode.
 */
#include "qdxd/user_store.h"

#include "gateway/core/secret_wipe.h"

#include <sodium.h>

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcUsers, "qdxd.users")

namespace {
// A missing file is success with `lines` left empty, so setPassword can create a first file. A
// file over 16 MiB is refused before it is read. Splitting on '\n' keeps a trailing '\r', which
// trimming removes later; a final newline gives one empty last element, which parsing skips.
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

// The users of a file's lines, in order, with the line numbers they stand on; false with `error`
// naming the first bad line. The same reading serves the service and qdxd passwd.
struct Parsed
{
    QHash<QString, QByteArray> hashes;
    // The 1-based line of each user, used to name the earlier line when a user appears twice.
    QHash<QString, int> lineOf;
};
// Line numbers count every raw line, blank and '#' lines included, so an error names the line as
// an editor shows it.
bool parseLines(const QString &fileName, const QList<QByteArray> &lines, Parsed &parsed, QString *error)
{
    auto fail = [&](int number, const QString &why) {
        *error = QStringLiteral("Line %1 of the users file \"%2\" %3").arg(number).arg(fileName, why);
        return false;
    };
    // Only the first line can carry a UTF-8 byte order mark; it is refused rather than stripped.
    if (!lines.isEmpty() && lines.first().startsWith("\xEF\xBB\xBF"))
        return fail(1, QStringLiteral("starts with a byte order mark: save the file as plain UTF-8"));
    int number = 0;
    for (const QByteArray &raw : lines) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype colon = line.indexOf(':');
        // Both no colon (-1) and a colon in first place (an empty name) fail; in
        // "alice:$argon2id$..." the colon is at 5 and the name is "alice".
        if (colon <= 0)
            return fail(number, QStringLiteral("is not user:hash"));
        // A fresh decoder per line, so hasError reflects only this name's bytes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        const QString user = decoder(line.left(colon));
        if (decoder.hasError() || !UserStore::validUserName(user))
            return fail(number, QStringLiteral("has a user name that is not valid (printable, no blanks, no ':', no "
                                               "control or zero-width characters, not starting with '#')"));
        // The hash is everything after the first colon, which validHash must match whole.
        if (!UserStore::validHash(line.mid(colon + 1)))
            return fail(number, QStringLiteral("has a hash that is not valid or is cut short: set the password again "
                                               "with qdxd passwd"));
        // value() gives 0 for a user not seen yet and line numbers start at 1, so any positive
        // result is an earlier line.
        if (const int first = parsed.lineOf.value(user); first > 0)
            return fail(number, QStringLiteral("names a user already on line %1").arg(first));
        parsed.hashes.insert(user, line.mid(colon + 1));
        parsed.lineOf.insert(user, number);
    }
    return true;
}

// A hash checked when the user is unknown, so an unknown user takes as long as a known one.
const QByteArray &dummyHash()
{
    // Built once, on first use, with the same limits setPassword uses. If hashing fails the hash
    // is empty: verify then refuses at once, and check's comparison fails.
    static const QByteArray hash = [] {
        char out[crypto_pwhash_STRBYTES];
        const char sample[] = "no such user";
        if (crypto_pwhash_str(out, sample, sizeof sample - 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE)
            != 0)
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

// Length is counted in UTF-16 units (at most 256), characters by code point. The category list
// refuses controls, format characters (the zero-width ones), surrogates, private use, unassigned
// code points and all separators.
bool UserStore::validUserName(const QString &user)
{
    if (user.isEmpty() || user.size() > 256 || user.startsWith(u'#'))
        return false;
    for (const char32_t c : user.toUcs4()) {
        if (c == U':' || QChar::isSpace(c))
            return false;
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    return true;
}

// Empty means acceptable. The decoded copy is wiped on every return by the scope guard; only
// `password`'s bytes are ever hashed, the text serves just for the checks. Length is counted in
// UTF-16 units against MaxPasswordLength.
QString UserStore::passwordProblem(const QByteArray &password)
{
    if (password.isEmpty())
        return QStringLiteral("The password may not be empty");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(password);
    auto wipe = qScopeGuard([&text] { Secret::wipe(text); });
    if (decoder.hasError())
        return QStringLiteral("The password is not valid UTF-8 text");
    if (text.size() > MaxPasswordLength)
        return QStringLiteral("The password is longer than %1 characters, more than a logon can carry: it was not "
                              "set (nothing is cut off)")
            .arg(MaxPasswordLength);
    for (QChar c : std::as_const(text)) {
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("The password holds control characters, which a logon cannot carry");
    }
    return {};
}

// Accepts only argon2i or argon2id, version 19, one lane, a 22-character salt and a 43-character
// hash in unpadded base64. Latin-1 decoding turns any non-ASCII byte into a character the pattern
// refuses.
bool UserStore::validHash(const QByteArray &hash)
{
    static const QRegularExpression form(QStringLiteral(
        "^\\$argon2(id|i)\\$v=19\\$m=([0-9]{1,9}),t=([0-9]{1,3}),p=1\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(hash));
    if (!match.hasMatch())
        return false;
    // At most 9 digits, so the conversion cannot overflow; the bounds limit what one verification
    // may cost (memory 8 KiB to MaxHashMemoryKiB, 1 to 32 passes).
    const qint64 memory = match.captured(2).toLongLong();
    const int passes = match.captured(3).toInt();
    return memory >= 8 && memory <= MaxHashMemoryKiB && passes >= 1 && passes <= 32;
}

bool UserStore::load(const QString &fileName, QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    QList<QByteArray> lines;
    // Here a missing file is an error, unlike in readLines, where it reads as empty.
    if (!QFile::exists(fileName)) {
        *error = QStringLiteral("The users file \"%1\" does not exist").arg(fileName);
        return false;
    }
    if (!readLines(fileName, lines, error))
        return false;
    Parsed parsed;
    if (!parseLines(fileName, lines, parsed, error))
        return false;
    const QMutexLocker lock(&m_mutex);
    // Swapped in only after the whole file parsed, so a bad file leaves the users already loaded.
    // Failure counts are kept.
    m_hashes = std::move(parsed.hashes);
    qCInfo(lcUsers) << "loaded" << m_hashes.size() << "users from" << fileName;
    return true;
}

bool UserStore::contains(const QString &user) const
{
    const QMutexLocker lock(&m_mutex);
    return m_hashes.contains(user);
}

// Counts no failures and honours no lockout. The password is wiped whatever the outcome; a match
// against the dummy hash never counts because `known` is false.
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
    Secret::wipe(password);
    return known && matches;
}

UserStore::Verdict UserStore::check(const QString &user, QByteArray &password)
{
    QByteArray hash;
    bool known = false;
    {
        const QMutexLocker lock(&m_mutex);
        // value() returns an empty Failures for a name with none and inserts nothing.
        const Failures &failures = m_failures.value(user);
        known = m_hashes.contains(user);
        if (failures.lockedUntil.isValid() && QDateTime::currentDateTimeUtc() < failures.lockedUntil) {
            Secret::wipe(password);
            // A name that is no user may be a password typed into the wrong field: never logged.
            if (known)
                qCWarning(lcUsers) << "logon of locked user" << user << "refused";
            else
                qCWarning(lcUsers) << "logon of a locked unknown user refused";
            return Verdict::Locked;
        }
        hash = m_hashes.value(user, dummyHash());
    }
    // Runs without the mutex, so other logons are not held up behind the hash; the count is
    // updated under the mutex taken again below.
    const bool matches = crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                                  static_cast<unsigned long long>(password.size()))
                         == 0;
    Secret::wipe(password);
    const QMutexLocker lock(&m_mutex);
    // operator[] inserts an entry for any name, unknown ones too, so guessing at a name that is no
    // user is counted and locked like any other.
    Failures &failures = m_failures[user];
    if (known && matches) {
        failures = {};
        m_failures.remove(user);
        return Verdict::Accepted;
    }
    // With m_lockoutFailures 5, the fifth failure locks the name; the first failure after that
    // lock ran out resets the count and makes it 1.
    if (failures.lockedUntil.isValid() && QDateTime::currentDateTimeUtc() >= failures.lockedUntil)
        failures = {}; // a lock that ran out starts the count again
    // Failures one to four return Refused; the fifth sets lockedUntil and returns Locked, and
    // check refuses at once until then.
    if (++failures.count >= m_lockoutFailures) {
        failures.lockedUntil = QDateTime::currentDateTimeUtc().addSecs(m_lockoutSeconds);
        if (known)
            qCWarning(lcUsers) << "user" << user << "locked for" << m_lockoutSeconds << "seconds after"
                               << failures.count << "failed logons";
        else
            qCWarning(lcUsers) << "an unknown user locked for" << m_lockoutSeconds << "seconds after" << failures.count
                               << "failed logons";
        return Verdict::Locked;
    }
    if (known)
        qCInfo(lcUsers) << "failed logon for user" << user;
    else
        qCInfo(lcUsers) << "failed logon for an unknown user";
    // Drops every count, including locks still running.
    if (m_failures.size() > 100000)
        m_failures.clear(); // bounded: guessing many names must not exhaust memory
    return Verdict::Refused;
}

// `password` is wiped on every return by the guard. Name and password are checked before the file
// is read.
bool UserStore::setPassword(const QString &fileName, const QString &user, QByteArray &password, QString *error)
{
    auto wipe = qScopeGuard([&password] { Secret::wipe(password); });
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    if (!validUserName(user)) {
        *error = QStringLiteral("A user name must be 1 to 256 printable characters, without ':', blanks, control or "
                                "zero-width characters, and may not start with '#'");
        return false;
    }
    if (const QString problem = passwordProblem(password); !problem.isEmpty()) {
        *error = problem;
        return false;
    }
    QList<QByteArray> lines;
    if (!readLines(fileName, lines, error))
        return false;
    Parsed parsed;
    if (!parseLines(fileName, lines, parsed, error))
        return false; // left as it is: the error names the line to mend
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.constData(), static_cast<unsigned long long>(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0) {
        *error = QStringLiteral("Not enough memory to hash the password");
        return false;
    }
    // The colon keeps "al" from matching a line for "alice". Duplicates were refused by
    // parseLines, so at most one line is replaced.
    const QByteArray prefix = user.toUtf8() + ':';
    QByteArray out;
    bool replaced = false;
    // Blank lines are dropped and every other line is written back as read, comments included,
    // each ending with '\n'; the matching line loses any leading blanks.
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
    // The file is replaced whole; it keeps its owner and group. A new one belongs to the group of its
    // folder (root:qdxd for /etc/qdxd), so the service can read it. Mode 0640 whatever it had: the
    // group reads, only the owner writes, others nothing.
    const QFileInfo existing(fileName);
    const bool existed = existing.exists();
    const uint owner = existed ? existing.ownerId() : ::getuid();
    const uint group = existed ? existing.groupId() : QFileInfo(existing.absolutePath()).groupId();
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Cannot write the users file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    // Owner read and write only until the chmod below adds read for the group.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(out);
    if (!file.commit()) {
        *error = QStringLiteral("Cannot write the users file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    const QByteArray path = QFile::encodeName(fileName);
    // A failed chown is reported only when running as root; otherwise the file keeps the owner it
    // was written with.
    if (::chown(path.constData(), owner, group) != 0 && ::getuid() == 0)
        qCWarning(lcUsers) << "could not give" << fileName << "its owner and group back";
    // Set after commit, so on failure the new content is already in place and only the mode is
    // reported.
    if (::chmod(path.constData(), 0640) != 0) {
        *error = QStringLiteral("Cannot set the mode of the users file \"%1\" to 0640").arg(fileName);
        return false;
    }
    return true;
}
