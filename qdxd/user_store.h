#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>

// The users a gateway accepts: a file of "user:hash" lines, the hashes made by libsodium's
// crypto_pwhash_str. Passwords are checked and wiped; they are never logged or kept. Repeated
// failures for one user lock it for a while, even for the right password.
class UserStore final
{
public:
    enum class Verdict { Accepted, Refused, Locked };

    UserStore(int lockoutFailures, int lockoutSeconds);

    // Reads the file; false with `error` set when it cannot be read or holds a bad line.
    bool load(const QString &fileName, QString *error);

    // Checks the password and wipes it.
    Verdict check(const QString &user, QByteArray &password);
    // Whether the password is the user's, with no count of failures (the service counts them in its
    // store); an unknown user takes as long as a known one. The password is wiped.
    bool verify(const QString &user, QByteArray &password) const;
    bool contains(const QString &user) const;

    // Adds or changes a user in a users file, written with mode 0640 whatever it had, keeping its owner
    // and group. The password is wiped. A file that does not load (a bad line, a duplicate) is left as
    // it is and the error names the line.
    static bool setPassword(const QString &fileName, const QString &user, QByteArray &password, QString *error);

    // The one rule for user names, in the file and when written: 1..256 characters, printable, no
    // ':', no blanks or other separators, no control, format (zero-width, direction) or unassigned
    // characters, not starting with '#' (a comment).
    static bool validUserName(const QString &user);
    // A password qdxd passwd takes: valid UTF-8, 1..MaxPasswordLength characters, no control
    // characters (the client refuses to send those). Returns the reason when it is not.
    static QString passwordProblem(const QByteArray &password);
    static constexpr qsizetype MaxPasswordLength = 256;
    // A hash as crypto_pwhash_str writes it (argon2id or argon2i, 16-byte salt, 32-byte hash) with a
    // memory cost of at most MaxHashMemoryKiB, so a hand-edited line cannot make a check take gigabytes.
    static bool validHash(const QByteArray &hash);
    static constexpr qint64 MaxHashMemoryKiB = 256 * 1024;

private:
    struct Failures
    {
        int count = 0;
        QDateTime lockedUntil;
    };

    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_hashes;
    QHash<QString, Failures> m_failures;
    const int m_lockoutFailures;
    const int m_lockoutSeconds;
};
