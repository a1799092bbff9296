// The embedded gateway's widget-free argument parsing: time-outs, QDX names and their routes, server
// lists. And the core's one way to wipe a secret, which every layer above uses.
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/core/secret_wipe.h"

#include <QTest>

#include <algorithm>

// Registers the route kind enum with Qt's meta-type system, so that QTest::addColumn<Kind> and
// QFETCH can carry it in data rows.
Q_DECLARE_METATYPE(GatewayArgs::Route::Kind)

class TestGatewayParsingArgs final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void timeout_data();
    void timeout();
    void badTimeout_data();
    void badTimeout();
    void route_data();
    void route();
    void serverLists_data();
    void serverLists();
    void secretWipe_data();
    void secretWipe();
    void secretWipeOfSharedCopy();
    void secretWipeOfRawBuffer();
};

// Each given value maps to the seconds expected. An empty variant, empty or blank text, and zero
// in either form all fall back to 60. Text is trimmed at its ends, and leading zeros are read as
// decimal, so "007" gives 7. A whole double such as 5.0 counts as an integer. 32767 is the largest
// value kept as given.
void TestGatewayParsingArgs::timeout_data()
{
    QTest::addColumn<QVariant>("given");
    QTest::addColumn<int>("seconds");
    QTest::newRow("empty variant") << QVariant() << 60;
    QTest::newRow("empty text") << QVariant(QString()) << 60;
    QTest::newRow("blank text") << QVariant(QStringLiteral("  ")) << 60;
    QTest::newRow("zero number") << QVariant(0) << 60;
    QTest::newRow("zero text") << QVariant(QStringLiteral("0")) << 60;
    QTest::newRow("text") << QVariant(QStringLiteral("19")) << 19;
    QTest::newRow("text with blanks") << QVariant(QStringLiteral(" 3 ")) << 3;
    QTest::newRow("leading zeros") << QVariant(QStringLiteral("007")) << 7;
    QTest::newRow("16-bit number") << QVariant::fromValue(qint16(1)) << 1;
    QTest::newRow("largest") << QVariant(QStringLiteral("32767")) << 32767;
    QTest::newRow("whole double") << QVariant(5.0) << 5;
}

// A row passes only if timeoutSeconds returns the expected number without raising GatewayError.
void TestGatewayParsingArgs::timeout()
{
    QFETCH(QVariant, given);
    QFETCH(int, seconds);
    QCOMPARE(GatewayArgs::timeoutSeconds(given), seconds);
}

// Every value here must be refused, not clamped or defaulted. That covers values just outside 0 to
// 32767 (-1 and 32768), a number too large for any integer type, fractions in text or as a double,
// an explicit plus sign, an inner blank, a trailing NUL, a digit outside ASCII, and a bool.
void TestGatewayParsingArgs::badTimeout_data()
{
    QTest::addColumn<QVariant>("given");
    QTest::newRow("letters") << QVariant(QStringLiteral("abc"));
    QTest::newRow("negative text") << QVariant(QStringLiteral("-1"));
    QTest::newRow("negative number") << QVariant(-1);
    QTest::newRow("too large text") << QVariant(QStringLiteral("99999"));
    QTest::newRow("too large number") << QVariant(32768);
    QTest::newRow("huge text") << QVariant(QStringLiteral("99999999999999999999"));
    QTest::newRow("fraction text") << QVariant(QStringLiteral("1.5"));
    QTest::newRow("fraction number") << QVariant(1.5);
    QTest::newRow("sign") << QVariant(QStringLiteral("+5"));
    QTest::newRow("inner blank") << QVariant(QStringLiteral("1 0"));
    QTest::newRow("NUL") << QVariant(QStringLiteral("1") + QChar(0));
    QTest::newRow("non-ASCII digits") << QVariant(QStringLiteral("\u0663"));
    QTest::newRow("truth value") << QVariant(true);
}

// If timeoutSeconds returns at all, QFAIL ends the row. The catch checks the error number and that
// the message names the range "0 to 32767", so rewording that description breaks this test.
void TestGatewayParsingArgs::badTimeout()
{
    QFETCH(QVariant, given);
    try {
        GatewayArgs::timeoutSeconds(given);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidTimeout);
        QVERIFY2(error.description().contains(QStringLiteral("0 to 32767")), qPrintable(error.description()));
    }
}

// Rows pair a name with the kind of route expected and, for embedded routes, the key. An empty
// name routes to the embedded gateway with an empty key. A plain name is lowercased into the key,
// non-ASCII letters included ("Grüße" to "grüße"). A number becomes its decimal text. host:port is
// Network. A blank anywhere, a NUL, a port that is not a number or is above 65535 (70000), an
// empty host, a second colon, or 256 characters makes it Invalid.
void TestGatewayParsingArgs::route_data()
{
    using Kind = GatewayArgs::Route::Kind;
    QTest::addColumn<QVariant>("name");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("key");
    QTest::newRow("empty variant") << QVariant() << Kind::Embedded << QString();
    QTest::newRow("empty text") << QVariant(QString()) << Kind::Embedded << QString();
    QTest::newRow("plain name, any case")
        << QVariant(QStringLiteral("Prod1")) << Kind::Embedded << QStringLiteral("prod1");
    QTest::newRow("number") << QVariant(5) << Kind::Embedded << QStringLiteral("5");
    QTest::newRow("non-ASCII name") << QVariant(QStringLiteral("Grüße")) << Kind::Embedded << QStringLiteral("grüße");
    QTest::newRow("host:port") << QVariant(QStringLiteral("gw.example:7001")) << Kind::Network << QString();
    QTest::newRow("blank inside") << QVariant(QStringLiteral("my gateway")) << Kind::Invalid << QString();
    QTest::newRow("blank only") << QVariant(QStringLiteral(" ")) << Kind::Invalid << QString();
    QTest::newRow("trailing blank") << QVariant(QStringLiteral("gw ")) << Kind::Invalid << QString();
    QTest::newRow("NUL") << QVariant(QStringLiteral("gw") + QChar(0)) << Kind::Invalid << QString();
    QTest::newRow("port not a number") << QVariant(QStringLiteral("gw:http")) << Kind::Invalid << QString();
    QTest::newRow("port out of range") << QVariant(QStringLiteral("gw:70000")) << Kind::Invalid << QString();
    QTest::newRow("no host") << QVariant(QStringLiteral(":7001")) << Kind::Invalid << QString();
    QTest::newRow("two colons") << QVariant(QStringLiteral("a:1:2")) << Kind::Invalid << QString();
    QTest::newRow("too long") << QVariant(QString(256, u'g')) << Kind::Invalid << QString();
}

// The key column is compared only for Embedded rows. For Network and Invalid rows it is left
// unchecked.
void TestGatewayParsingArgs::route()
{
    using Kind = GatewayArgs::Route::Kind;
    QFETCH(QVariant, name);
    QFETCH(Kind, kind);
    QFETCH(QString, key);
    const GatewayArgs::Route route = GatewayArgs::route(name);
    QCOMPARE(route.kind, kind);
    if (kind == Kind::Embedded)
        QCOMPARE(route.key, key);
}

// Network names with one server or a cluster's list: what a valid list gives, and why a faulty one
// is refused (the reason reaches ErrorText).
void TestGatewayParsingArgs::serverLists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("servers"); // serverUrl() when valid
    QTest::addColumn<QString>("problem"); // the reason when not
    QTest::newRow("one server") << "nats://127.0.0.1:4222/QDX"
                                << "nats://127.0.0.1:4222"
                                << "";
    // The scheme is written once, before the first server, and serverUrl() repeats it in front of
    // each server. Host names come back lowercased, so "H3:3" becomes "h3:3".
    QTest::newRow("three servers") << "nats://h1:1,h2:2,H3:3/QDX"
                                   << "nats://h1:1,nats://h2:2,nats://h3:3"
                                   << "";
    QTest::newRow("three on one host") << "nats://127.0.0.1:1,127.0.0.1:2,127.0.0.1:3/QDX"
                                       << "nats://127.0.0.1:1,nats://127.0.0.1:2,nats://127.0.0.1:3"
                                       << "";
    QTest::newRow("scheme repeated") << "tls://a:1,tls://b:2/QDX"
                                     << "tls://a:1,tls://b:2"
                                     << "";
    // A scheme repeated on a later server is accepted when it matches the first one regardless of
    // case, and it is written out lowercased.
    QTest::newRow("scheme repeated in other case") << "nats://a:1,NATS://b:2/QDX"
                                                   << "nats://a:1,nats://b:2"
                                                   << "";
    QTest::newRow("IPv6 in a list") << "nats://[::1]:1,a:2/QDX"
                                    << "nats://[::1]:1,nats://a:2"
                                    << "";
    QTest::newRow("sixteen servers")
        << "nats://a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9,a:10,a:11,a:12,a:13,a:14,a:15,a:16/QDX"
        << "nats://a:1,nats://a:2,nats://a:3,nats://a:4,nats://a:5,nats://a:6,nats://a:7,nats://a:8,nats://a:9,"
           "nats://a:10,nats://a:11,nats://a:12,nats://a:13,nats://a:14,nats://a:15,nats://a:16"
        << "";
    // Entries are counted from 1, and empty ones count too: "a:1,,b:2" has three entries, and the
    // second is the empty one.
    QTest::newRow("empty entry") << "nats://a:1,,b:2/QDX"
                                 << ""
                                 << "server 2 of 3 is empty";
    QTest::newRow("trailing comma") << "nats://a:1,/QDX"
                                    << ""
                                    << "server 2 of 2 is empty";
    QTest::newRow("leading comma") << "nats://,a:1/QDX"
                                   << ""
                                   << "server 1 of 2 is empty";
    // 65536 is the first port past 65535. The message quotes the entry as written.
    QTest::newRow("bad port") << "nats://a:1,b:65536/QDX"
                              << ""
                              << "server 2 of 2 \"b:65536\" has a port that is not";
    QTest::newRow("port not a number") << "nats://a:x/QDX"
                                       << ""
                                       << "server 1 of 1 \"a:x\" has a port";
    QTest::newRow("no port") << "nats://a:1,b/QDX"
                             << ""
                             << "server 2 of 2 \"b\" has no port";
    QTest::newRow("bad host") << "nats://a:1,b$:2/QDX"
                              << ""
                              << "is not a host name or address";
    QTest::newRow("mixed schemes") << "nats://a:1,tls://b:2/QDX"
                                   << ""
                                   << "mixes nats:// and tls://";
    QTest::newRow("other scheme") << "nats://a:1,http://b:2/QDX"
                                  << ""
                                  << "has a scheme other than nats://";
    // Duplicates are found regardless of case: "A:1" repeats "a:1", and the later entry is the one
    // named.
    QTest::newRow("twice") << "nats://a:1,b:2,A:1/QDX"
                           << ""
                           << "server 3 of 3 \"A:1\" is listed twice";
    // Sixteen servers pass (see "sixteen servers" above), so seventeen is the first count refused.
    QTest::newRow("too many")
        << "nats://a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9,a:10,a:11,a:12,a:13,a:14,a:15,a:16,a:17/QDX"
        << ""
        << "names 17 servers; at most 16";
    QTest::newRow("blank in the list") << "nats://a:1, b:2/QDX"
                                       << ""
                                       << "blanks";
    // The text after the server list's slash is the gateway name, and it is what the key is made
    // from. An empty server list, a missing or empty name, and a dot in the name ("Q.X") are each
    // refused.
    QTest::newRow("no servers") << "nats:///QDX"
                                << ""
                                << "names no server";
    QTest::newRow("no gateway") << "nats://a:1,b:2"
                                << ""
                                << "names no gateway";
    QTest::newRow("empty gateway") << "nats://a:1,b:2/"
                                   << ""
                                   << "names no gateway";
    QTest::newRow("bad gateway") << "nats://a:1,b:2/Q.X"
                                 << ""
                                 << "gateway name may hold only";
}

// A valid row must give a Nats route, the normalised server URL and the key "qdx", which is "/QDX"
// lowercased.
void TestGatewayParsingArgs::serverLists()
{
    QFETCH(QString, name);
    QFETCH(QString, servers);
    QFETCH(QString, problem);
    const GatewayArgs::Route route = GatewayArgs::route(name);
    if (problem.isEmpty()) {
        QCOMPARE(route.kind, GatewayArgs::Route::Nats);
        QCOMPARE(route.serverUrl(), servers);
        QCOMPARE(route.key, QStringLiteral("qdx"));
        // The host shared by all servers, or none: the password rule looks at it.
        const bool oneHost = std::all_of(route.servers.cbegin(), route.servers.cend(), [&](const auto &server) {
            return server.host == route.servers.constFirst().host;
        });
        QCOMPARE(route.host, oneHost ? route.servers.constFirst().host : QString());
        return;
    }
    // An invalid row must hold the expected reason as a substring of problem. That reason must
    // then appear, after " is not valid: ", in the status text that GatewayStatus builds from
    // refusalDetail().
    QCOMPARE(route.kind, GatewayArgs::Route::Invalid);
    QVERIFY2(route.problem.contains(problem), qPrintable(route.problem));
    const QString text =
        GatewayStatus::errorText(GatewayStatus::SendFailed, GatewayStatus::InvalidName, route.refusalDetail());
    QVERIFY2(text.contains(QStringLiteral(" is not valid: ") + route.problem), qPrintable(text));
}

void TestGatewayParsingArgs::secretWipe_data()
{
    // The sizes run from empty through a single byte and a password-length buffer to 64 KiB.
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("one") << qsizetype(1);
    QTest::newRow("a password") << qsizetype(17);
    QTest::newRow("64 KiB") << qsizetype(64 * 1024);
}

// Every byte or character is zero afterwards and the size stays; empty ones stay empty.
void TestGatewayParsingArgs::secretWipe()
{
    QFETCH(qsizetype, size);
    QByteArray bytes(size, 's');
    Secret::wipe(bytes);
    QCOMPARE(bytes.size(), size);
    QCOMPARE(bytes.count('\0'), size);

    // The same check is made on a QString, where each character is compared as a whole QChar
    // against u'\0'.
    QString text(size, u'\u00e9');
    Secret::wipe(text);
    QCOMPARE(text.size(), size);
    QCOMPARE(text.count(QChar(u'\0')), size);

    // Null containers must stay null: wipe must not allocate for them or turn them into empty
    // ones.
    QByteArray null;
    Secret::wipe(null);
    QVERIFY(null.isNull());
    QString nullText;
    Secret::wipe(nullText);
    QVERIFY(nullText.isNull());
}

// A copy sharing its data wipes only its own bytes: the other copy is its holder's to wipe.
void TestGatewayParsingArgs::secretWipeOfSharedCopy()
{
    // After the copy, kept and bytes share one buffer. The test expects the wipe to zero only
    // bytes, and to keep its length: bytes must equal kept.size() zeros.
    const QByteArray kept = QByteArrayLiteral("kept by the other holder");
    QByteArray bytes = kept;
    Secret::wipe(bytes);
    QCOMPARE(bytes, QByteArray(kept.size(), '\0'));
    QCOMPARE(kept, QByteArrayLiteral("kept by the other holder"));

    // The same holds for QString: after the wipe, text is keptText.size() NULs, and keptText is
    // unchanged.
    const QString keptText = QStringLiteral("the text box's own text");
    QString text = keptText;
    Secret::wipe(text);
    QCOMPARE(text, QString(keptText.size(), QChar(u'\0')));
    QCOMPARE(keptText, QStringLiteral("the text box's own text"));
}

// Exactly the bytes given, of a buffer on the stack; nothing for a null or empty one.
void TestGatewayParsingArgs::secretWipeOfRawBuffer()
{
    // The 32 bytes are filled with 'p' so that any byte wiped past the given length would show up.
    char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), 'p');
    // With a length of 20, indices 0 to 19 must become NUL and 20 to 31 must stay 'p'.
    Secret::wipe(buffer, 20);
    QVERIFY(std::all_of(buffer, buffer + 20, [](char c) { return c == '\0'; }));
    QVERIFY(std::all_of(buffer + 20, std::end(buffer), [](char c) { return c == 'p'; }));
    // A zero length touches nothing, even at a valid address.
    Secret::wipe(buffer + 20, 0);
    QCOMPARE(buffer[20], 'p');
    Secret::wipe(nullptr, 0);
    // A null pointer must be a no-op even with a non-zero length. The row passes as long as
    // nothing crashes.
    Secret::wipe(nullptr, 8);
}

// Builds a main that runs every private slot under a QCoreApplication, with no widgets.
QTEST_GUILESS_MAIN(TestGatewayParsingArgs)
#include "test_gateway_parsing_args.moc"
