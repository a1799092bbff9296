// The wire message encoder writes CBOR by hand: its bytes must be exactly what Qt's CBOR writer
// makes of the same message (shortest heads, UTF-8 texts), and the reader must take them back.
#include "gateway/wire/wire_message.h"

#include <QCborStreamWriter>
#include <QTest>

#include <limits>

// Both types must be known to Qt's metatype system so that addColumn and QFETCH can carry them
// through the data-driven rows.
Q_DECLARE_METATYPE(Wire::Message)
Q_DECLARE_METATYPE(Wire::Problem)

namespace {
// The message as QCborStreamWriter writes it, field for field in the encoder's order.
QByteArray byQt(const Wire::Message &m)
{
    // The order inside each list, and texts before numbers before byte strings, must match the
    // encoder's own order, because the test compares the two outputs byte for byte and a CBOR
    // map's bytes depend on the order of its pairs.
    QList<std::pair<const char *, QString>> texts{
        {"c", m.client},      {"sn", m.sessionId},    {"id", m.requestId}, {"cx", m.clientContext},
        {"ci", m.ci},         {"rq", m.request},      {"tg", m.tag},       {"tm", m.term},
        {"k", m.key},         {"vd", m.vondrel},      {"sv", m.server},    {"tx", m.text},
        {"dt", m.detail},     {"u", m.userId},        {"z", m.zebId},      {"cn", m.controlNode},
        {"rt", m.requestTag}, {"rr", m.recordReplay}, {"et", m.errorText}};
    QList<std::pair<const char *, qint64>> numbers{
        {"op", m.operation}, {"kd", m.kind},      {"w", m.waited},     {"ix", m.cacheIndex},    {"ag", m.ageGen},
        {"s", m.status},     {"ss", m.subStatus}, {"is", m.inSession}, {"lr", m.lastWasReplay}, {"dl", m.deadlineMs}};
    QList<std::pair<const char *, QByteArray>> bytes{{"sl", m.sealedLogon}, {"st", m.sealedToken}, {"pk", m.publicKey}};
    // The version and type pairs are always written. Every other field counts only when it is
    // non-empty or nonzero, so a message whose other fields are all empty or zero makes a map of
    // two pairs.
    quint64 pairs = 2;
    for (const auto &[key, value] : texts)
        pairs += !value.isEmpty();
    for (const auto &[key, value] : numbers)
        pairs += value != 0;
    for (const auto &[key, value] : bytes)
        pairs += !value.isEmpty();
    QByteArray out;
    QCborStreamWriter writer(&out);
    // A definite-length map needs its pair count in the head before any pair, which is why the
    // fields are counted in a first pass over the same lists.
    writer.startMap(pairs);
    writer.append(QLatin1StringView("v"));
    // Numbers go in as qint64, and QCborStreamWriter picks the shortest head for each value, which
    // is the form the hand-written encoder has to match.
    writer.append(qint64(Wire::Version));
    writer.append(QLatin1StringView("t"));
    writer.append(qint64(m.type));
    for (const auto &[key, value] : texts) {
        if (!value.isEmpty()) {
            writer.append(QLatin1StringView(key));
            // The QString is written as a CBOR text string in UTF-8. Whatever Qt makes of unpaired
            // surrogates here is the reference the encoder is held to.
            writer.append(value);
        }
    }
    for (const auto &[key, value] : numbers) {
        if (value != 0) {
            writer.append(QLatin1StringView(key));
            writer.append(value);
        }
    }
    for (const auto &[key, value] : bytes) {
        if (!value.isEmpty()) {
            writer.append(QLatin1StringView(key));
            // Keys and sealed data go out as byte strings, not texts, so no UTF-8 conversion
            // touches them.
            writer.appendByteString(value.constData(), value.size());
        }
    }
    writer.endMap();
    return out;
}
} // namespace

class TestWireEncoding final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameBytesAsQt_data()
    {
        QTest::addColumn<Wire::Message>("message");
        Wire::Message request;
        request.type = Wire::Type::Request;
        request.client = QStringLiteral("0123456789abcdef0123456789abcdef");
        request.requestId = QStringLiteral("NET00000001");
        request.operation = 3;
        request.kind = 2;
        request.waited = 1;
        request.request = QStringLiteral("INFO *");
        request.deadlineMs = 60000;
        QTest::newRow("request") << request;

        Wire::Message wide = request;
        // Characters of two, three and four UTF-8 bytes make the byte length differ from the
        // QString length, so the head must count encoded bytes. The smiley is a surrogate pair
        // inside the QString.
        wide.request = QStringLiteral("Grüße, 東京, \U0001F600 and a tab\t");
        wide.clientContext = QString(23, u'x'); // the longest one-byte length
        wide.tag = QString(24, u'y');           // the shortest with a length byte
        wide.term = QString(256, u'z');         // two length bytes
        // 70000 passes 65535, the most that two length bytes hold.
        wide.text = QString(70000, u'w');       // four length bytes
        QTest::newRow("texts of every length form") << wide;

        Wire::Message surrogates = request;
        // Unpaired surrogates: alone, at the end, before a letter, a low one before its high one.
        for (const char16_t unit : {u'a', char16_t(0xd800), u'b', char16_t(0xdc00), u'c', char16_t(0xdbff),
                                    char16_t(0xdc00), char16_t(0xd800), char16_t(0xdbff), char16_t(0xdfff)})
            surrogates.request += QChar(unit);
        surrogates.text = QString(QChar(0xd83d));
        QTest::newRow("unpaired surrogates") << surrogates;

        // A reply with no texts at all, so only numeric pairs follow the version and type.
        Wire::Message small;
        small.type = Wire::Type::Reply;
        small.status = 23;      // one byte
        small.subStatus = 24;   // a length byte follows
        small.cacheIndex = -24; // encoded as 23
        small.ageGen = -25;     // encoded as 24
        small.operation = 13;
        small.kind = 6;
        small.inSession = 1;
        QTest::newRow("numbers about the one-byte boundary") << small;

        Wire::Message large;
        large.type = Wire::Type::Reply;
        // 255 is the largest value with a one-byte argument and 256 the smallest that needs two;
        // -32768 goes out as 32767, also in two bytes.
        large.status = 255;
        large.subStatus = 256;
        large.cacheIndex = -32768;
        large.ageGen = 32767;
        large.deadlineMs = Wire::MaxDeadlineMs;
        QTest::newRow("numbers of two and more bytes") << large;

        Wire::Message keys;
        keys.type = Wire::Type::PublicKey;
        // The 300-byte string is longer than 255, so its length needs two bytes after the head.
        keys.publicKey = QByteArray(Wire::PublicKeyBytes, '\xab');
        keys.sealedLogon = QByteArray(300, '\0');
        QTest::newRow("byte strings") << keys;
    }

    void sameBytesAsQt()
    {
        QFETCH(Wire::Message, message);
        const QByteArray encoded = Wire::encode(message);
        // Hex on both sides makes a mismatch print readable bytes.
        QCOMPARE(encoded.toHex(), byQt(message).toHex());
        // Decoding and then encoding again must give the same bytes, so every field the encoder
        // writes is also read back; bytes are compared here, not messages.
        const Wire::Decoded decoded = Wire::decode(encoded);
        QVERIFY2(decoded.message, qPrintable(decoded.error));
        QCOMPARE(Wire::encode(*decoded.message), encoded);
    }

    // The reader's checks hold for the names it now reads as bytes.
    void namesAreChecked_data()
    {
        // Each row pairs input the reader must refuse with a fragment of its error text.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // {"v": 2, "t": 1, <name>: 0}
        QTest::newRow("name twice") << QByteArray::fromHex("a4617602617401626f700062"
                                                           "6f7000")
                                    << "appears twice";
        QTest::newRow("name not UTF-8") << QByteArray::fromHex("a3617602617401"
                                                               "62ff7000")
                                        << "has no valid name";
        // Names of more than 8 bytes are refused outright; the 8- and 9-byte rows of
        // refusedAtTheEdges show where the line falls.
        QTest::newRow("name too long") << QByteArray::fromHex("a3617602617401"
                                                              "69616161616161616161"
                                                              "00")
                                       << "has no valid name";
        QTest::newRow("unknown name") << QByteArray::fromHex("a3617602617401"
                                                             "627a7a"
                                                             "00")
                                      << "is not known";
    }

    void namesAreChecked()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const Wire::Decoded decoded = Wire::decode(bytes);
        QVERIFY(!decoded.message);
        // The check uses contains rather than equality, since these rows fix only the kind of
        // complaint; refusedAtTheEdges checks whole texts.
        QVERIFY2(decoded.error.contains(error), qPrintable(decoded.error));
    }

    // Texts as the reader takes them from their UTF-8: strict UTF-8 only, an initial byte order mark
    // dropped. {"v": 2, "t": 1, "id": <text>}; a null expectation is a refusal.
    void textsAsRead_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("text");
        // A null QString marks a refusal. The empty u""_qs of the lone byte order mark row is not
        // null, so that row stays an accepted empty text.
        const QString refused;
        QTest::newRow("ASCII past eight bytes, then not") << QByteArray("abcdefghij\xc3\xa4") << u"abcdefghijä"_qs;
        QTest::newRow("four bytes: a surrogate pair") << QByteArray("\xf0\x9f\x98\x80") << u"\U0001F600"_qs;
        QTest::newRow("noncharacter U+FFFE") << QByteArray("\xef\xbf\xbe") << QString(QChar(0xfffe));
        QTest::newRow("last code point U+10FFFF") << QByteArray("\xf4\x8f\xbf\xbf") << u"\U0010FFFF"_qs;
        QTest::newRow("last before the surrogates U+D7FF") << QByteArray("\xed\x9f\xbf") << QString(QChar(0xd7ff));
        QTest::newRow("byte order mark first") << QByteArray("\xef\xbb\xbf"
                                                             "a")
                                               << u"a"_qs;
        QTest::newRow("byte order mark alone") << QByteArray("\xef\xbb\xbf") << u""_qs;
        QTest::newRow("byte order mark later") << QByteArray("a\xef\xbb\xbf") << u"a\uFEFF"_qs;
        QTest::newRow("overlong two bytes") << QByteArray("\xc0\xaf") << refused;
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << refused;
        QTest::newRow("overlong four bytes") << QByteArray("\xf0\x80\x80\xaf") << refused;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << refused;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << refused;
        QTest::newRow("sequence cut at the end") << QByteArray("abc\xe2\x82") << refused;
        QTest::newRow("stray continuation byte") << QByteArray("abcdefgh\x80") << refused;
        QTest::newRow("byte never in UTF-8") << QByteArray("\xff") << refused;
    }

    void textsAsRead()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, text);
        // The fixed prefix is the three-pair map up to the name "id", as the comment above the
        // data gives it; the text head and the bytes follow.
        QByteArray bytes = QByteArray::fromHex("a36176026174016269"
                                               "64");
        // 0x60 with the length in the low five bits is a CBOR text head that holds lengths up to
        // 23 only. The longest row here, "abcdefghij" plus a two-byte letter, is 12 bytes and
        // gives 0x6c.
        bytes += char(0x60 | utf8.size());
        bytes += utf8;
        const Wire::Decoded decoded = Wire::decode(bytes);
        // Every refused text must give the same problem and the same message, whatever the fault
        // in its bytes.
        if (text.isNull()) {
            QVERIFY(!decoded.message);
            QCOMPARE(decoded.problem, Wire::Problem::Malformed);
            QCOMPARE(decoded.error, u"field \"id\" cannot be read"_qs);
        } else {
            QVERIFY2(decoded.message, qPrintable(decoded.error));
            QCOMPARE(decoded.message->requestId, text);
        }
    }

    // Heads, lengths, names and numbers at their edges: the problem and the whole error text.
    void refusedAtTheEdges_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Wire::Problem>("problem");
        QTest::addColumn<QString>("error");
        // The version the reader reports with its refusal is 0 in every row but the -2^63 one,
        // where it is -1.
        QTest::addColumn<int>("version");
        const auto malformed = Wire::Problem::Malformed;
        // {"v": 2, "t": 1, ...}
        const QByteArray start = QByteArray::fromHex("617602617401");
        QTest::newRow("8-byte length beyond the bytes left")
            << QByteArray::fromHex("a3") + start + QByteArray::fromHex("6269647b0000000000000010616263") << malformed
            << u"field \"id\" cannot be read"_qs << 0;
        // The all-ones length also runs past the bytes left, yet it is reported as Oversized
        // rather than Malformed, so the limit is checked first.
        QTest::newRow("8-byte length beyond any limit")
            << QByteArray::fromHex("a3") + start + QByteArray::fromHex("6272717bffffffffffffffff")
            << Wire::Problem::Oversized << u"field \"rq\" is longer than 13631488 bytes"_qs << 0;
        QTest::newRow("head cut inside its length")
            << QByteArray::fromHex("a3") + start + QByteArray::fromHex("6269647b0000") << malformed
            << u"field \"id\" cannot be read"_qs << 0;
        // 4294967296 is 2^32, one past what 32 bits hold, and the error quotes the count as it was
        // read.
        QTest::newRow("pair count in 8 bytes") << QByteArray::fromHex("bb0000000100000000") + start << malformed
                                               << u"the message has 4294967296 fields"_qs << 0;
        QTest::newRow("reserved additional information")
            << QByteArray::fromHex("a3") + start + QByteArray::fromHex("626f701c") << malformed
            << u"field \"op\" is not a number from 0 to 13"_qs << 0;
        QTest::newRow("simple value below 32 in two bytes")
            << QByteArray::fromHex("a3") + start + QByteArray::fromHex("626f70f810") << malformed
            << u"field \"op\" is not a number from 0 to 13"_qs << 0;
        // A name of 8 bytes is read and then not found. One of 9 is refused unread, and the error
        // gives the field's index instead, counting v as 0 and t as 1.
        QTest::newRow("name of 8 bytes") << QByteArray::fromHex("a3") + start
                                                + QByteArray::fromHex("686162636465666768"
                                                                      "00")
                                         << malformed << u"field \"abcdefgh\" is not known"_qs << 0;
        QTest::newRow("name of 9 bytes") << QByteArray::fromHex("a3") + start
                                                + QByteArray::fromHex("69616263646566676869"
                                                                      "00")
                                         << malformed << u"field 2 has no valid name"_qs << 0;
        // A name outside ASCII is quoted in the error with its bytes percent-encoded, here c3 a4
        // as %C3%A4.
        QTest::newRow("name in UTF-8") << QByteArray::fromHex("a3") + start
                                              + QByteArray::fromHex("62c3a4"
                                                                    "00")
                                       << malformed << u"field \"%C3%A4\" is not known"_qs << 0;
        // A byte order mark in front of a name is not dropped as it is in texts; the name counts
        // as invalid rather than unknown.
        QTest::newRow("name after a byte order mark") << QByteArray::fromHex("a3") + start
                                                             + QByteArray::fromHex("64efbbbf63"
                                                                                   "6161")
                                                      << malformed << u"field 2 has no valid name"_qs << 0;
        // -2^63 is the smallest value a qint64 holds, so it still reads as a version and is
        // refused as UnknownVersion. One below it, -2^64 and 2^63 fall outside qint64 and read as
        // no number at all.
        QTest::newRow("version -2^63")
            << QByteArray::fromHex("a261763b7fffffffffffffff617401") << Wire::Problem::UnknownVersion
            << u"version -9223372036854775808 is not understood; this gateway speaks version 2"_qs << -1;
        QTest::newRow("version below -2^63") << QByteArray::fromHex("a261763b8000000000000000617401") << malformed
                                             << u"the version is not a number"_qs << 0;
        QTest::newRow("version -2^64") << QByteArray::fromHex("a261763bffffffffffffffff617401") << malformed
                                       << u"the version is not a number"_qs << 0;
        QTest::newRow("version 2^63") << QByteArray::fromHex("a261761b8000000000000000617401") << malformed
                                      << u"the version is not a number"_qs << 0;
        QTest::newRow("version before a broken head") << QByteArray::fromHex("a2617602"
                                                                             "1c")
                                                      << malformed << u"the version is not a number"_qs << 0;
        QTest::newRow("break as the last text") << QByteArray::fromHex("a3") + start + QByteArray::fromHex("626964ff")
                                                << malformed << u"the message ends badly"_qs << 0;
        // A break where a name belongs, after a text of up to 8 bytes, reads as an empty name.
        QTest::newRow("break as a name after a short text")
            << QByteArray::fromHex("a4") + start + QByteArray::fromHex("6269646161ff") << malformed
            << u"field \"\" is not known"_qs << 0;
        // After a text of more than 8 bytes the break is not taken as an empty name, and the error
        // names the field by its index, 3.
        QTest::newRow("break as a name after a longer text")
            << QByteArray::fromHex("a4") + start + QByteArray::fromHex("62696469616161616161616161ff") << malformed
            << u"field 3 has no valid name"_qs << 0;
    }

    void refusedAtTheEdges()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Wire::Problem, problem);
        QFETCH(QString, error);
        QFETCH(int, version);
        const Wire::Decoded decoded = Wire::decode(bytes);
        QVERIFY(!decoded.message);
        QCOMPARE(decoded.problem, problem);
        QCOMPARE(decoded.error, error);
        QCOMPARE(decoded.version, version);
    }
};

// These tests need a QCoreApplication for Qt's types but open no windows.
QTEST_GUILESS_MAIN(TestWireEncoding)
#include "test_wire_encoding.moc"
