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

    // Adds or changes a user in a users file (made with mode 0600). The password is wiped.
    static bool setPassword(const QString &fileName, const QString &user, QByteArray &password, QString *error);
    static bool validUserName(const QString &user);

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
