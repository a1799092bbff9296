/*
 * Checks the QDXCL routine's result codes for its server, user and password arguments, and that
 * the built library exports the routine under its plain name. codes_data builds a table of
 * argument triples, each with the code it should give, and codes() passes every row through
 * argument() so that a null QByteArray arrives as a null pointer. Rows with several bad arguments
 * pin down the order of the checks: an empty server, then the server name's form, then the user,
 * then the password. The host-name rows expect labels of at most 63 characters made of ASCII
 * letters, digits and inner hyphens, and a total of at most 253 characters plus one optional final
 * dot.
 */
#include "qdxcl/qdxcl.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QSet>
#include <QTest>

class TestQdxcl final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codes_data();
    void codes();
    void codesAreDistinct();
    void routineFoundByName();
};

namespace {
// A null QByteArray stands for a null pointer.
const char *argument(const QByteArray &text)
{
    // QByteArray() is null while QByteArray("") is empty but not null, so the "null" rows pass
    // nullptr and the "empty" rows pass a pointer to an empty string.
    return text.isNull() ? nullptr : text.constData();
}

// Gives count labels of length characters each, the letter cycling a, b, c… with the label's
// index, joined by dots; labels(4, 62) is 4 × 62 + 3 = 251 characters.
QByteArray labels(int count, int length)
{
    QByteArrayList parts;
    for (int i = 0; i < count; ++i)
        parts.append(QByteArray(length, char('a' + i % 26)));
    return parts.join('.');
}
} // namespace

void TestQdxcl::codes_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("expected");

    const QByteArray user("alice");
    const QByteArray password("s3cret");

    QTest::newRow("well formed") << QByteArray("gateway.example.com") << user << password << int(QDXCL_OK);
    QTest::newRow("single label") << QByteArray("localhost") << user << password << int(QDXCL_OK);
    QTest::newRow("labels may start with a digit") << QByteArray("10.0.0.1") << user << password << int(QDXCL_OK);
    QTest::newRow("inner hyphens, mixed case") << QByteArray("My-Host-2.Example") << user << password << int(QDXCL_OK);
    QTest::newRow("one final dot") << QByteArray("host.example.") << user << password << int(QDXCL_OK);
    // 63 characters is the longest label accepted; the 64-character row below is refused.
    QTest::newRow("63-character label") << QByteArray(63, 'h') << user << password << int(QDXCL_OK);
    // 4 labels of 62 plus 3 dots: 251 characters.
    QTest::newRow("251 characters") << labels(4, 62) << user << password << int(QDXCL_OK);
    // 251 + ".a" gives 253, the longest name accepted. A final dot on top is still accepted,
    // whereas ".ab" also makes 254 characters but is refused.
    QTest::newRow("253 characters") << labels(4, 62) + ".a" << user << password << int(QDXCL_OK);
    QTest::newRow("253 characters and a final dot") << labels(4, 62) + ".a." << user << password << int(QDXCL_OK);
    QTest::newRow("one-character password and user")
        << QByteArray("h") << QByteArray("u") << QByteArray("p") << int(QDXCL_OK);

    QTest::newRow("null server") << QByteArray() << user << password << int(QDXCL_NO_SERVER);
    QTest::newRow("empty server") << QByteArray("") << user << password << int(QDXCL_NO_SERVER);
    // All three arguments are empty, yet NO_SERVER is the code, so the server is checked before
    // the user and the password.
    QTest::newRow("empty server comes first")
        << QByteArray("") << QByteArray("") << QByteArray("") << int(QDXCL_NO_SERVER);

    QTest::newRow("64-character label") << QByteArray(64, 'h') << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("254 characters") << labels(4, 62) + ".ab" << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("very long") << QByteArray(100000, 'a') << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("leading hyphen") << QByteArray("-host.example") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("trailing hyphen in a label")
        << QByteArray("host-.example") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("empty label") << QByteArray("host..example") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("leading dot") << QByteArray(".host") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("two final dots") << QByteArray("host..") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("dot only") << QByteArray(".") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("blank") << QByteArray("my host") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("underscore") << QByteArray("my_host") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("port") << QByteArray("host:8080") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("URL") << QByteArray("https://host") << user << password << int(QDXCL_BAD_SERVER_NAME);
    // The two bytes after "h" are outside ASCII, and any such byte is refused.
    QTest::newRow("non-ASCII") << QByteArray("h\xc3\xb4st") << user << password << int(QDXCL_BAD_SERVER_NAME);
    QTest::newRow("bad server before empty user")
        << QByteArray("bad_host") << QByteArray("") << QByteArray("") << int(QDXCL_BAD_SERVER_NAME);

    QTest::newRow("null user") << QByteArray("host") << QByteArray() << password << int(QDXCL_NO_USER);
    QTest::newRow("empty user") << QByteArray("host") << QByteArray("") << password << int(QDXCL_NO_USER);
    // With both empty, NO_USER wins, so the user is checked before the password.
    QTest::newRow("empty user before empty password")
        << QByteArray("host") << QByteArray("") << QByteArray("") << int(QDXCL_NO_USER);

    QTest::newRow("null password") << QByteArray("host") << user << QByteArray() << int(QDXCL_NO_PASSWORD);
    QTest::newRow("empty password") << QByteArray("host") << user << QByteArray("") << int(QDXCL_NO_PASSWORD);
}

void TestQdxcl::codes()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(int, expected);
    // QDXCL's result is converted to int to compare it with the expected enum value stored in the
    // row.
    QCOMPARE(int(QDXCL(argument(server), argument(user), argument(password))), expected);
}

void TestQdxcl::codesAreDistinct()
{
    // A set keeps one copy of each value, so a size of 4 shows the four failure codes are pairwise
    // different, and OK is none of them.
    const QSet<int> failures{QDXCL_NO_SERVER, QDXCL_BAD_SERVER_NAME, QDXCL_NO_USER, QDXCL_NO_PASSWORD};
    QCOMPARE(failures.size(), 4);
    QVERIFY(!failures.contains(QDXCL_OK));
}

void TestQdxcl::routineFoundByName()
{
    // Programs load the library by its base name and look the routine up by name, so it must be
    // exported under that plain C name.
    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/QDXCL"));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using Routine = int16_t (*)(const char *, const char *, const char *);
    const auto routine = reinterpret_cast<Routine>(library.resolve("QDXCL"));
    QVERIFY(routine);
    QCOMPARE(int(routine("host.example", "alice", "pw")), int(QDXCL_OK));
    // Through the loaded routine, an empty password still gives NO_PASSWORD, as in a direct call.
    QCOMPARE(int(routine("host.example", "alice", "")), int(QDXCL_NO_PASSWORD));
}

QTEST_GUILESS_MAIN(TestQdxcl)
#include "test_qdxcl.moc"
