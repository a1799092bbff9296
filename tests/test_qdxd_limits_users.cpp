// qdxd's users file: one rule for user names, bad files named by their line, what passwd refuses,
// the file's mode, and user names a logon gave that are not logged.
#include "qdxd/user_store.h"
#include "tests/support/test_files.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <sys/stat.h>

namespace {
// Returns a libsodium password-hash string for the password "x", computed once by the static
// lambda and reused; it is empty if hashing fails. Rows build users files with it, and a check
// with "x" would match it.
QByteArray validHash()
{
    static const QByteArray hash = [] {
        char out[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(out, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return QByteArray();
        return QByteArray(out);
    }();
    return hash;
}
} // namespace

class TestQdxdLimitsUsers final : public QObject
{
    Q_OBJECT

private:
    // Holds every users file the tests write; names carry the data tag so each row gets its own
    // files.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // libsodium must be initialised before validHash or any UserStore hashing runs; a negative
    // result means it could not be.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // Rows cover letters of several scripts, punctuation, 256 against 257 characters, the colon
    // that splits name from hash, and characters of categories Zs, Zl, Cf and Cc. '#' is refused
    // only as the first character, where it would turn the line into a comment.
    void userNamesFollowOneRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("alice") << true;
        QTest::newRow("letters of other scripts") << QStringLiteral("J\u00f6rg-\u0416\u4e2d") << true;
        QTest::newRow("punctuation") << QStringLiteral("a.b_c-d@e") << true;
        QTest::newRow("comment mark first") << QStringLiteral("#root") << false;
        QTest::newRow("comment mark later") << QStringLiteral("ro#ot") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << QStringLiteral("a b") << false;
        QTest::newRow("no-break space (Zs)") << QStringLiteral("a\u00a0b") << false;
        QTest::newRow("zero-width space (Cf)") << QStringLiteral("ad\u200bmin") << false;
        QTest::newRow("zero-width joiner (Cf)") << QStringLiteral("ad\u200dmin") << false;
        QTest::newRow("byte order mark (Cf)") << QStringLiteral("\ufeffbob") << false;
        QTest::newRow("right-to-left override (Cf)") << QStringLiteral("bob\u202e") << false;
        QTest::newRow("bell (Cc)") << QStringLiteral("bob\u0007") << false;
        QTest::newRow("line separator (Zl)") << QStringLiteral("bob\u2028") << false;
        QTest::newRow("colon") << QStringLiteral("a:b") << false;
        QTest::newRow("256 characters") << QString(256, u'x') << true;
        QTest::newRow("257 characters") << QString(257, u'x') << false;
    }
    void userNamesFollowOneRule()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        // The same rule is checked three ways: directly, through setPassword, and by loading a
        // file written by hand.
        QCOMPARE(UserStore::validUserName(name), valid);
        // Written by qdxd passwd only when valid ...
        const QString written = m_dir.filePath(QStringLiteral("users-name-w-%1").arg(QTest::currentDataTag()));
        QByteArray password("pw");
        QString error;
        // setPassword succeeds exactly when the name is valid, and any refusal must say "user
        // name" in its error.
        QCOMPARE(UserStore::setPassword(written, name, password, &error), valid);
        if (!valid)
            QVERIFY2(error.contains(u"user name"), qPrintable(error));
        // ... and read back by the same rule when written by hand.
        const QString byHand = m_dir.filePath(QStringLiteral("users-name-r-%1").arg(QTest::currentDataTag()));
        QVERIFY(TestFiles::write(byHand,
                                 "# users\nfirst:" + validHash() + '\n' + name.toUtf8() + ':' + validHash() + '\n'));
        UserStore users(5, 60);
        const bool loaded = users.load(byHand, &error);
        if (name.startsWith(u'#')) {
            QVERIFY(loaded); // read as a comment, which is why passwd must refuse it
            QByteArray attempt("x");
            QCOMPARE(users.check(name, attempt), UserStore::Verdict::Refused);
        } else {
            QCOMPARE(loaded, valid);
            if (!valid)
                QVERIFY2(error.contains(u"Line 3 of"), qPrintable(error));
        }
    }

    void badUsersFilesNameTheLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("says");
        const QByteArray hash = validHash();
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF"
                                                       "alice:"
                                                       + hash + '\n')
                                         << "Line 1 of";
        QTest::newRow("duplicate") << QByteArray("alice:" + hash + "\n#c\nbob:" + hash + "\nalice:" + hash + '\n')
                                   << "Line 4 of";
        QTest::newRow("truncated hash") << QByteArray("alice:" + hash + "\nbob:" + hash.left(hash.size() - 5) + '\n')
                                        << "Line 2 of";
        QTest::newRow("plain text") << QByteArray("alice:secret\n") << "Line 1 of";
        // Raises the memory figure in the encoded hash from m=65536 to m=4194304, so verifying
        // that line would need far more memory; load must refuse it.
        QTest::newRow("gigabytes of memory")
            << QByteArray("alice:" + QByteArray(hash).replace("m=65536", "m=4194304") + '\n') << "Line 1 of";
        QTest::newRow("no colon") << QByteArray("\n\nalice\n") << "Line 3 of";
        QTest::newRow("not UTF-8") << QByteArray("al\xffice:" + hash + '\n') << "Line 1 of";
    }
    void badUsersFilesNameTheLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, says);
        const QString fileName = m_dir.filePath(QStringLiteral("users-bad-%1").arg(QTest::currentDataTag()));
        QVERIFY(TestFiles::write(fileName, content));
        UserStore users(5, 60);
        QString error;
        // The file must fail to load, and then setPassword must fail with the same line named and
        // leave the file's bytes exactly as they were.
        QVERIFY(!users.load(fileName, &error));
        QVERIFY2(error.contains(says), qPrintable(error));
        // qdxd passwd leaves such a file alone and names the line too.
        QByteArray password("pw");
        QVERIFY(!UserStore::setPassword(fileName, QStringLiteral("carol"), password, &error));
        QVERIFY2(error.contains(says), qPrintable(error));
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }

    // Fault: passwords were cut at 1 023 bytes without a word.
    void passwdRefusesWhatALogonCannotCarry_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("says"); // empty: taken
        // The limit counts characters, not bytes: 256 'é' are 512 UTF-8 bytes and are still taken,
        // while 257 ASCII characters are refused.
        QTest::newRow("256 characters") << QByteArray(256, 'p') << QString();
        QTest::newRow("256 two-byte characters") << QString(256, QChar(0xe9)).toUtf8() << QString();
        QTest::newRow("257 characters") << QByteArray(257, 'p') << "longer than 256 characters";
        QTest::newRow("1500 characters") << QByteArray(1500, 'p') << "longer than 256 characters";
        QTest::newRow("control character") << QByteArray("pass\x01word") << "control characters";
        QTest::newRow("empty") << QByteArray() << "may not be empty";
    }
    void passwdRefusesWhatALogonCannotCarry()
    {
        QFETCH(QByteArray, password);
        QFETCH(QString, says);
        const QString fileName = m_dir.filePath(QStringLiteral("users-pw-%1").arg(QTest::currentDataTag()));
        QProcess process;
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/qdxd"),
                      {QStringLiteral("passwd"), fileName, QStringLiteral("dora")});
        QVERIFY(process.waitForStarted(5000));
        process.write(password + '\n');
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAllStandardError());
        if (says.isEmpty()) {
            QCOMPARE(process.exitCode(), 0);
            UserStore users(5, 60);
            QString error;
            QVERIFY2(users.load(fileName, &error), qPrintable(error));
            QByteArray attempt = password;
            QCOMPARE(users.check(QStringLiteral("dora"), attempt), UserStore::Verdict::Accepted);
        } else {
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(output.contains(says), qPrintable(output));
            QVERIFY(!QFile::exists(fileName)); // nothing written, nothing cut
        }
    }

    // The file starts at 0666 and later at 0600, so setPassword is seen to set 0640 itself, both
    // from a looser and from a stricter mode. Masking with 07777 drops the file-type bits from
    // st_mode.
    void usersFileIsWritten0640()
    {
        const QString fileName = m_dir.filePath(QStringLiteral("users-mode"));
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(fileName).constData(), 0666), 0);
        QByteArray password("pw");
        QString error;
        QVERIFY2(UserStore::setPassword(fileName, QStringLiteral("eve"), password, &error), qPrintable(error));
        // Zero-initialised so no field holds garbage if stat fails.
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(fileName).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
        QCOMPARE(::chmod(QFile::encodeName(fileName).constData(), 0600), 0);
        password = "pw2";
        QVERIFY(UserStore::setPassword(fileName, QStringLiteral("eve"), password, &error));
        QCOMPARE(::stat(QFile::encodeName(fileName).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
    }

    // Fault: a failed logon logged the typed user name even when there was no such user.
    void unknownUserNamesAreNotLogged()
    {
        const QString fileName = m_dir.filePath(QStringLiteral("users-log"));
        QByteArray password("pw-frank");
        QString error;
        QVERIFY(UserStore::setPassword(fileName, QStringLiteral("frank"), password, &error));
        UserStore users(2, 60);
        QVERIFY(users.load(fileName, &error));
        // Static because qInstallMessageHandler takes a plain function pointer, so the lambda
        // cannot capture a local. It is cleared so messages from earlier runs do not count.
        static QStringList logged;
        logged.clear();
        // Every message in the loop is collected here, and the previous handler is restored once
        // the loop ends.
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { logged.append(text); });
        // An unknown user name that must appear in no logged message; only the words "unknown
        // user" may. A wrong password for the known user "frank" must still log frank's name.
        const QString typed = QStringLiteral("Tr0ub4dor&3");
        for (int i = 0; i < 3; ++i) {
            // check takes the attempt by non-const reference, so it is set again before each call.
            QByteArray attempt("x");
            users.check(typed, attempt);
            attempt = "x";
            users.check(QStringLiteral("frank"), attempt);
        }
        qInstallMessageHandler(previous);
        const QString all = logged.join(u'\n');
        QVERIFY2(all.contains(u"unknown user"), qPrintable(all));
        QVERIFY2(!all.contains(typed), qPrintable(all));
        QVERIFY2(all.contains(u"frank"), qPrintable(all)); // known users are still named
    }
};

QTEST_MAIN(TestQdxdLimitsUsers)
#include "test_qdxd_limits_users.moc"
