/*
 * Tests the Wire message codec: that a filled request encodes and decodes unchanged, and that the
 * decoder refuses bad input with the right problem and a non-empty error. The bad inputs are
 * either edits of a real encoding or maps written pair by pair with handMade, so they can contain
 * things encode never writes. The same seed bytes and mutated buffers also go through the fuzz
 * entry point. That checks that arbitrary input is reported as a problem instead of crashing.
 */
#include "gateway/wire/wire_message.h"

#include <QCborStreamWriter>
#include <QDir>
#include <QFile>
#include <QtTest>

// Entry point in the libFuzzer style. The tests call it directly with raw buffers, so a crash or
// abort inside it fails the whole test run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {
// Builds one request that sets nearly every field, several of them to edge values. It is the base
// for the round trip and for the prefix and mutation runs.
Wire::Message sampleRequest()
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = QStringLiteral("0123456789abcdef0123456789abcdef");
    message.requestId = QStringLiteral("RID00000042");
    message.operation = 3;
    message.kind = 2;
    message.waited = 1;
    message.sessionId = QStringLiteral("00112233445566778899aabbccddeeff");
    message.clientContext = QStringLiteral("Kelvo.123");
    message.ci = QStringLiteral("HOV");
    // Non-ASCII characters check that text survives UTF-8 encoding and decoding without change.
    message.request = QStringLiteral("LIST ÄÖÜ €");
    message.tag = QStringLiteral("KEY1.1");
    message.cacheIndex = -5;
    // -32768 is the lowest signed 16-bit value, so it must be accepted. The row "status out of 16
    // bits" checks the other side with 40000.
    message.status = -32768;
    // The length of 8 keeps the embedded zero byte and the 'x' after it, so the round trip proves
    // that byte strings are not cut at a NUL.
    message.sealedLogon = QByteArray("sealed\0x", 8);
    // 32 bytes is the public key length the decoder accepts. The row "public key of another
    // length" sends 33 bytes and expects Oversized.
    message.publicKey = QByteArray(32, '\x07');
    return message;
}

// A map whose pairs the test writes itself, to build messages the encoder never would.
QByteArray handMade(const std::function<void(QCborStreamWriter &)> &body, qsizetype pairs)
{
    QByteArray out;
    QCborStreamWriter writer(&out);
    // The map is written with a definite length before any pairs. The caller must pass exactly the
    // number of key/value pairs that body appends, for example 61 for one version pair plus 60
    // type pairs.
    writer.startMap(quint64(pairs));
    body(writer);
    writer.endMap();
    return out;
}
} // namespace

// The slots run as Qt Test cases. refusesBadMessages runs once for each row added by
// refusesBadMessages_data.
class TestNatsWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        const Wire::Message sent = sampleRequest();
        // Only the decoded version and the fields compared below are checked against the values
        // that were sent.
        const Wire::Decoded decoded = Wire::decode(Wire::encode(sent));
        QVERIFY2(decoded.message, qPrintable(decoded.error));
        const Wire::Message &got = *decoded.message;
        QCOMPARE(got.type, sent.type);
        QCOMPARE(got.client, sent.client);
        QCOMPARE(got.requestId, sent.requestId);
        QCOMPARE(got.operation, sent.operation);
        QCOMPARE(got.kind, sent.kind);
        QCOMPARE(got.waited, sent.waited);
        QCOMPARE(got.sessionId, sent.sessionId);
        QCOMPARE(got.request, sent.request);
        QCOMPARE(got.cacheIndex, sent.cacheIndex);
        QCOMPARE(got.status, sent.status);
        QCOMPARE(got.sealedLogon, sent.sealedLogon);
        QCOMPARE(got.publicKey, sent.publicKey);
        QCOMPARE(decoded.version, Wire::Version);
    }

    void refusesBadMessages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The expected problem is stored as an int, and refusesBadMessages casts the decoded
        // problem to int before comparing.
        QTest::addColumn<int>("problem");
        const int malformed = int(Wire::Problem::Malformed);
        const int oversized = int(Wire::Problem::Oversized);
        const int unknownVersion = int(Wire::Problem::UnknownVersion);
        const QByteArray good = Wire::encode(sampleRequest());

        QTest::newRow("empty") << QByteArray() << malformed;
        QTest::newRow("not cbor") << QByteArray("hello, gateway") << malformed;
        // Cutting the encoding at half its size leaves an unfinished map, which must be reported
        // as Malformed, not Oversized.
        QTest::newRow("truncated") << good.left(good.size() / 2) << malformed;
        // A single extra zero byte after a complete map is enough to refuse the input, so decoding
        // must end exactly at the end of the buffer.
        QTest::newRow("trailing bytes") << good + QByteArray(1, '\0') << malformed;
        QTest::newRow("array") << QByteArray::fromHex("820102") << malformed;
        QTest::newRow("indefinite map") << QByteArray::fromHex("bf617601617401ff") << malformed;
        // The type pair is well formed, yet the result is UnknownVersion, so the version is judged
        // before the other fields.
        QTest::newRow("version 1 (password in clear)") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(1);
                w.append(QLatin1StringView("t"));
                w.append(1);
            },
            2) << unknownVersion;
        // The same two pairs in the opposite order give Malformed, so "v" must be the first key.
        QTest::newRow("version not first") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("t"));
                w.append(1);
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
            },
            2) << malformed;
        QTest::newRow("no type") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("id"));
                w.append(QLatin1StringView("RID1"));
            },
            2) << malformed;
        // 99 is outside the range of type numbers the decoder accepts.
        QTest::newRow("type out of range") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(99);
            },
            2) << malformed;
        // 40000 is above the signed 16-bit maximum of 32767. It counts as Malformed, not
        // Oversized.
        QTest::newRow("status out of 16 bits") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(2);
                w.append(QLatin1StringView("s"));
                w.append(40000);
            },
            3) << malformed;
        QTest::newRow("text where a number belongs") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(QLatin1StringView("1"));
            },
            2) << malformed;
        // Unknown keys are refused rather than skipped.
        QTest::newRow("unknown field") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(1);
                w.append(QLatin1StringView("zz"));
                w.append(1);
            },
            3) << malformed;
        // A repeated key is refused even though each of its values would be valid on its own.
        QTest::newRow("field twice") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(1);
                w.append(QLatin1StringView("id"));
                w.append(QLatin1StringView("a"));
                w.append(QLatin1StringView("id"));
                w.append(QLatin1StringView("b"));
            },
            4) << malformed;
        QTest::newRow("nested map") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(1);
                w.append(QLatin1StringView("rq"));
                w.startMap(0);
                w.endMap();
            },
            3) << malformed;
        // One version pair plus sixty repeated "t" pairs makes 61 pairs in the map header.
        QTest::newRow("too many pairs") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                for (int i = 0; i < 60; ++i) {
                    w.append(QLatin1StringView("t"));
                    w.append(1);
                }
            },
            61) << malformed;
        // A text header that claims more than the field may hold is refused before anything is read.
        // {"v": 2, "t": 1, "id": <text of 2 GiB, none of it present>}
        const QByteArray claimsHuge = QByteArray::fromHex("a3617602617401626964"
                                                          "7a7fffffff");
        QTest::newRow("field length beyond its limit") << claimsHuge << oversized;
        // The value goes under "id". Every character is ASCII 'x', so MaxFieldBytes + 1 characters
        // encode to exactly one byte over the limit.
        QTest::newRow("request text beyond its limit") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(1);
                w.append(QLatin1StringView("id"));
                w.append(QString(int(Wire::MaxFieldBytes) + 1, u'x'));
            },
            3) << oversized;
        QTest::newRow("public key of another length") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(9);
                w.append(QLatin1StringView("pk"));
                w.append(QByteArray(33, '\x01'));
            },
            3) << oversized;
        // "sl" must be a byte string. A text string under that key is Malformed.
        QTest::newRow("sealed logon as text") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(4);
                w.append(QLatin1StringView("sl"));
                w.append(QLatin1StringView("plain password"));
            },
            3) << malformed;
        // Under the current version "pw" is not a known key, even when its value is a byte string.
        QTest::newRow("plain password field of version 1") << handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(Wire::Version);
                w.append(QLatin1StringView("t"));
                w.append(4);
                w.append(QLatin1StringView("pw"));
                w.appendByteString("secret", 6);
            },
            3) << malformed;
        // The buffer is one byte longer than MaxMessageBytes. It is refused as Oversized whatever
        // its bytes contain.
        QTest::newRow("message beyond its limit") << QByteArray(Wire::MaxMessageBytes + 1, '\xa2') << oversized;
    }

    void refusesBadMessages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, problem);
        // Every row must fail in the same three ways: no message, the expected problem, and a
        // non-empty error text.
        const Wire::Decoded decoded = Wire::decode(bytes);
        QVERIFY(!decoded.message);
        QCOMPARE(int(decoded.problem), problem);
        QVERIFY(!decoded.error.isEmpty());
    }

    void unknownVersionIsNamed()
    {
        // After the version comes a key and a value (an empty array) that no accepted message has.
        // The result is still UnknownVersion, so nothing after an unknown version is checked.
        const QByteArray bytes = handMade(
            [](QCborStreamWriter &w) {
                w.append(QLatin1StringView("v"));
                w.append(7);
                w.append(QLatin1StringView("whatever"));
                w.startArray();
                w.endArray();
            },
            2);
        const Wire::Decoded decoded = Wire::decode(bytes);
        QCOMPARE(decoded.problem, Wire::Problem::UnknownVersion);
        // The decoder fills in the version it read even when it refuses the message, and the error
        // text names it.
        QCOMPARE(decoded.version, 7);
        QVERIFY2(decoded.error.contains(u"version 7"), qPrintable(decoded.error));
    }

    void largestReplyFits()
    {
        Wire::Message reply;
        reply.type = Wire::Type::Reply;
        // 4 * 1024 * 1024 ASCII characters give 4,194,304 bytes of text. Together with the other
        // fields, the encoding must still fit in MaxMessageBytes and decode again.
        reply.text = QString(4 * 1024 * 1024, u'x');
        const QByteArray bytes = Wire::encode(reply);
        QVERIFY(bytes.size() <= Wire::MaxMessageBytes);
        const Wire::Decoded decoded = Wire::decode(bytes);
        QVERIFY2(decoded.message, qPrintable(decoded.error));
        QCOMPARE(decoded.message->text.size(), reply.text.size());
    }

    // The fuzz target's seeds: the well-formed ones decode, the others are refused with a reason.
    void corpusSeeds()
    {
        const QDir corpus(QStringLiteral(WIRE_CORPUS));
        const QStringList files = corpus.entryList(QDir::Files);
        // At least five files must exist, so an empty or wrong corpus directory fails the test
        // instead of passing with nothing checked.
        QVERIFY(files.size() >= 5);
        const QStringList good{QStringLiteral("request"),         QStringLiteral("reply"),
                               QStringLiteral("start_session"),   QStringLiteral("cancel"),
                               QStringLiteral("session_record"),  QStringLiteral("status_query"),
                               QStringLiteral("public_key"),      QStringLiteral("request_deadline"),
                               QStringLiteral("reply_error_text")};
        for (const QString &name : files) {
            QFile file(corpus.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            const Wire::Decoded decoded = Wire::decode(bytes);
            // A file name listed in good must decode, and every other file must be refused. The
            // message shows the file name and the decoder's error.
            QVERIFY2(bool(decoded.message) == good.contains(name), qPrintable(name + u' ' + decoded.error));
            // After its own check, each seed also goes through the fuzz entry point.
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        }
    }

    // The fuzz entry point survives every prefix and a few mutations of a valid message.
    void fuzzEntryPoint()
    {
        const QByteArray good = Wire::encode(sampleRequest());
        // Every length from 0 up to the full size is tried, including the empty buffer and the
        // complete message.
        for (qsizetype length = 0; length <= good.size(); ++length)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(good.constData()), size_t(length));
        QByteArray mutated = good;
        for (qsizetype i = 0; i < mutated.size(); ++i) {
            // XOR with 0x5a changes one byte at a time. The next line puts the byte back, so each
            // call differs from the valid encoding in exactly one position.
            mutated[i] = char(mutated[i] ^ 0x5a);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(mutated.constData()), size_t(mutated.size()));
            mutated[i] = good[i];
        }
        // The untouched encoding must still decode after all the fuzz calls.
        QVERIFY(Wire::decode(good).message);
    }
};

// Runs the tests under QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestNatsWire)
#include "test_nats_wire.moc"
