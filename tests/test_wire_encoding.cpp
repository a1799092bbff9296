// The wire message encoder writes CBOR by hand: its bytes must be exactly what Qt's CBOR writer
// makes of the same message (shortest heads, UTF-8 texts), and the reader must take them back.
#include "gateway/wire/wire_message.h"

#include <QCborStreamWriter>
#include <QTest>

#include <limits>

Q_DECLARE_METATYPE(Wire::Message)

namespace {
// The message as QCborStreamWriter writes it, field for field in the encoder's order.
QByteArray byQt(const Wire::Message &m)
{
    QList<std::pair<const char *, QString>> texts{
        {"c", m.client},        {"sn", m.sessionId},    {"id", m.requestId},     {"cx", m.clientContext},
        {"ci", m.ci},           {"rq", m.request},      {"tg", m.tag},           {"tm", m.term},
        {"k", m.key},           {"vd", m.vondrel},      {"sv", m.server},        {"tx", m.text},
        {"dt", m.detail},       {"u", m.userId},        {"z", m.zebId},          {"cn", m.controlNode},
        {"rt", m.requestTag},   {"rr", m.recordReplay}, {"et", m.errorText}};
    QList<std::pair<const char *, qint64>> numbers{
        {"op", m.operation}, {"kd", m.kind},      {"w", m.waited},     {"ix", m.cacheIndex},
        {"ag", m.ageGen},    {"s", m.status},     {"ss", m.subStatus}, {"is", m.inSession},
        {"lr", m.lastWasReplay}, {"dl", m.deadlineMs}};
    QList<std::pair<const char *, QByteArray>> bytes{
        {"sl", m.sealedLogon}, {"st", m.sealedToken}, {"pk", m.publicKey}};
    quint64 pairs = 2;
    for (const auto &[key, value] : texts)
        pairs += !value.isEmpty();
    for (const auto &[key, value] : numbers)
        pairs += value != 0;
    for (const auto &[key, value] : bytes)
        pairs += !value.isEmpty();
    QByteArray out;
    QCborStreamWriter writer(&out);
    writer.startMap(pairs);
    writer.append(QLatin1StringView("v"));
    writer.append(qint64(Wire::Version));
    writer.append(QLatin1StringView("t"));
    writer.append(qint64(m.type));
    for (const auto &[key, value] : texts) {
        if (!value.isEmpty()) {
            writer.append(QLatin1StringView(key));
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
        wide.request = QStringLiteral("Grüße, 東京, \U0001F600 and a tab\t");
        wide.clientContext = QString(23, u'x');  // the longest one-byte length
        wide.tag = QString(24, u'y');            // the shortest with a length byte
        wide.term = QString(256, u'z');          // two length bytes
        wide.text = QString(70000, u'w');        // four length bytes
        QTest::newRow("texts of every length form") << wide;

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
        large.status = 255;
        large.subStatus = 256;
        large.cacheIndex = -32768;
        large.ageGen = 32767;
        large.deadlineMs = Wire::MaxDeadlineMs;
        QTest::newRow("numbers of two and more bytes") << large;

        Wire::Message keys;
        keys.type = Wire::Type::PublicKey;
        keys.publicKey = QByteArray(Wire::PublicKeyBytes, '\xab');
        keys.sealedLogon = QByteArray(300, '\0');
        QTest::newRow("byte strings") << keys;
    }

    void sameBytesAsQt()
    {
        QFETCH(Wire::Message, message);
        const QByteArray encoded = Wire::encode(message);
        QCOMPARE(encoded.toHex(), byQt(message).toHex());
        const Wire::Decoded decoded = Wire::decode(encoded);
        QVERIFY2(decoded.message, qPrintable(decoded.error));
        QCOMPARE(Wire::encode(*decoded.message), encoded);
    }

    // The reader's checks hold for the names it now reads as bytes.
    void namesAreChecked_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // {"v": 2, "t": 1, <name>: 0}
        QTest::newRow("name twice") << QByteArray::fromHex("a4617602617401626f700062" "6f7000") << "appears twice";
        QTest::newRow("name not UTF-8") << QByteArray::fromHex("a3617602617401" "62ff7000") << "has no valid name";
        QTest::newRow("name too long") << QByteArray::fromHex("a3617602617401" "69616161616161616161" "00")
                                       << "has no valid name";
        QTest::newRow("unknown name") << QByteArray::fromHex("a3617602617401" "627a7a" "00") << "is not known";
    }

    void namesAreChecked()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const Wire::Decoded decoded = Wire::decode(bytes);
        QVERIFY(!decoded.message);
        QVERIFY2(decoded.error.contains(error), qPrintable(decoded.error));
    }
};

QTEST_GUILESS_MAIN(TestWireEncoding)
#include "test_wire_encoding.moc"
