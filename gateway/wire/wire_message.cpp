#include "gateway/wire/wire_message.h"

#include <QCborStreamReader>
#include <QCborStreamWriter>

#include <array>
#include <variant>

namespace Wire {
namespace {

// Every field, its key on the wire and its largest size in bytes (texts) or its range (numbers).
struct TextField
{
    const char *key;
    QString Message::*member;
    qsizetype maxBytes;
};
struct NumberField
{
    const char *key;
    qint64 Message::*member;
    qint64 min;
    qint64 max;
};

const std::array<TextField, 19> TextFields{{
    {"c", &Message::client, MaxFieldBytes},
    {"sn", &Message::sessionId, MaxFieldBytes},
    {"id", &Message::requestId, MaxFieldBytes},
    {"cx", &Message::clientContext, MaxFieldBytes},
    {"ci", &Message::ci, MaxFieldBytes},
    {"rq", &Message::request, MaxTextBytes},
    {"tg", &Message::tag, MaxFieldBytes},
    {"tm", &Message::term, MaxFieldBytes},
    {"k", &Message::key, MaxFieldBytes},
    {"vd", &Message::vondrel, MaxFieldBytes},
    {"sv", &Message::server, MaxFieldBytes},
    {"tx", &Message::text, MaxTextBytes},
    {"dt", &Message::detail, MaxFieldBytes},
    {"u", &Message::userId, MaxFieldBytes},
    {"z", &Message::zebId, MaxFieldBytes},
    {"cn", &Message::controlNode, MaxFieldBytes},
    {"rt", &Message::requestTag, MaxFieldBytes},
    {"rr", &Message::recordReplay, MaxFieldBytes},
    {"et", &Message::errorText, MaxErrorTextBytes},
}};

struct BytesField
{
    const char *key;
    QByteArray Message::*member;
    qsizetype maxBytes;
};
const std::array<BytesField, 3> BytesFields{{
    {"sl", &Message::sealedLogon, MaxSealedLogonBytes},
    {"st", &Message::sealedToken, SealedTokenBytes},
    {"pk", &Message::publicKey, PublicKeyBytes},
}};

const std::array<NumberField, 11> NumberFields{{
    {"t", nullptr, 1, 9},
    {"op", &Message::operation, 0, 13},
    {"kd", &Message::kind, 0, 6},
    {"w", &Message::waited, 0, 1},
    {"ix", &Message::cacheIndex, -32768, 32767},
    {"ag", &Message::ageGen, -32768, 32767},
    {"s", &Message::status, -32768, 32767},
    {"ss", &Message::subStatus, -32768, 32767},
    {"is", &Message::inSession, 0, 1},
    {"lr", &Message::lastWasReplay, 0, 1},
    {"dl", &Message::deadlineMs, 0, MaxDeadlineMs},
}};

constexpr const char *VersionKey = "v";

void writeKey(QCborStreamWriter &writer, const char *key)
{
    writer.append(QLatin1StringView(key));
}

// Reads a text or byte string of a known length, refusing one longer than `maxBytes` before reading.
// Strings sent in chunks of unknown total length are refused too: a bounded reader needs the length.
bool readString(QCborStreamReader &reader, qsizetype maxBytes, QByteArray &out, Problem &problem)
{
    if (!reader.isLengthKnown()) {
        problem = Problem::Malformed;
        return false;
    }
    const quint64 length = reader.length();
    if (length > quint64(maxBytes)) {
        problem = Problem::Oversized;
        return false;
    }
    out.clear();
    out.reserve(qsizetype(length));
    const bool text = reader.isString();
    auto chunk = text ? reader.readString() : QCborStreamReader::StringResult<QString>{};
    if (text) {
        QString collected;
        while (chunk.status == QCborStreamReader::Ok) {
            collected += chunk.data;
            chunk = reader.readString();
        }
        if (chunk.status == QCborStreamReader::Error) {
            problem = Problem::Malformed;
            return false;
        }
        out = collected.toUtf8();
        return true;
    }
    auto bytes = reader.readByteArray();
    while (bytes.status == QCborStreamReader::Ok) {
        out += bytes.data;
        bytes = reader.readByteArray();
    }
    if (bytes.status == QCborStreamReader::Error) {
        problem = Problem::Malformed;
        return false;
    }
    return true;
}

bool readKey(QCborStreamReader &reader, QByteArray &key, Problem &problem)
{
    if (!reader.isString()) {
        problem = Problem::Malformed;
        return false;
    }
    return readString(reader, 8, key, problem);
}

bool readInteger(QCborStreamReader &reader, qint64 &value)
{
    if (reader.isUnsignedInteger()) {
        const quint64 number = reader.toUnsignedInteger();
        if (number > quint64(std::numeric_limits<qint64>::max()))
            return false;
        value = qint64(number);
    } else if (reader.isNegativeInteger()) {
        // Qt gives the magnitude: -1 comes as 1, and -2^64 as 0.
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        if (magnitude == 0 || magnitude > quint64(std::numeric_limits<qint64>::max()) + 1)
            return false;
        value = qint64(0 - magnitude);
    } else {
        return false;
    }
    return reader.next();
}

Decoded failed(Problem problem, QString error, int version = 0)
{
    Decoded result;
    result.problem = problem;
    result.error = std::move(error);
    result.version = version;
    return result;
}
} // namespace

QByteArray encode(const Message &message)
{
    // The map's length comes first, so the fields written are counted before.
    quint64 pairs = 2;
    for (const TextField &field : TextFields)
        pairs += !(message.*field.member).isEmpty();
    for (const BytesField &field : BytesFields)
        pairs += !(message.*field.member).isEmpty();
    for (const NumberField &field : NumberFields)
        pairs += field.member && message.*field.member != 0;

    QByteArray out;
    QCborStreamWriter writer(&out);
    writer.startMap(pairs);
    writeKey(writer, VersionKey);
    writer.append(qint64(Version));
    writeKey(writer, "t");
    writer.append(qint64(message.type));
    for (const TextField &field : TextFields) {
        const QString &value = message.*field.member;
        if (value.isEmpty())
            continue;
        writeKey(writer, field.key);
        writer.append(value);
    }
    for (const NumberField &field : NumberFields) {
        if (!field.member)
            continue;
        const qint64 value = message.*field.member;
        if (value == 0)
            continue;
        writeKey(writer, field.key);
        writer.append(value);
    }
    for (const BytesField &field : BytesFields) {
        const QByteArray &value = message.*field.member;
        if (value.isEmpty())
            continue;
        writeKey(writer, field.key);
        writer.appendByteString(value.constData(), value.size());
    }
    writer.endMap();
    return out;
}

Decoded decode(const char *data, qsizetype size)
{
    if (size > MaxMessageBytes)
        return failed(Problem::Oversized, QStringLiteral("the message has %1 bytes, more than the %2 allowed")
                                              .arg(size)
                                              .arg(MaxMessageBytes));
    if (!data || size <= 0)
        return failed(Problem::Malformed, QStringLiteral("the message is empty"));
    QCborStreamReader reader(QByteArray::fromRawData(data, size));
    if (!reader.isMap() || !reader.isLengthKnown())
        return failed(Problem::Malformed, QStringLiteral("the message is not a CBOR map of known length"));
    const quint64 pairs = reader.length();
    if (pairs < 2 || pairs > quint64(MaxPairs))
        return failed(Problem::Malformed, QStringLiteral("the message has %1 fields").arg(pairs));
    if (!reader.enterContainer())
        return failed(Problem::Malformed, QStringLiteral("the message cannot be read"));

    Problem problem = Problem::None;
    QByteArray key;
    // The version comes first, so that a message of another version is refused unread.
    if (!readKey(reader, key, problem) || key != VersionKey)
        return failed(Problem::Malformed, QStringLiteral("the message does not start with its version"));
    qint64 version = 0;
    if (!readInteger(reader, version))
        return failed(Problem::Malformed, QStringLiteral("the version is not a number"));
    if (version != Version)
        return failed(Problem::UnknownVersion,
                      QStringLiteral("version %1 is not understood; this gateway speaks version %2")
                          .arg(version)
                          .arg(Version),
                      int(std::clamp<qint64>(version, -1, std::numeric_limits<int>::max())));

    Message message;
    bool haveType = false;
    QList<QByteArray> seen;
    for (quint64 pair = 1; pair < pairs; ++pair) {
        if (!readKey(reader, key, problem))
            return failed(problem == Problem::Oversized ? Problem::Malformed : problem,
                          QStringLiteral("field %1 has no valid name").arg(pair));
        if (seen.contains(key))
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" appears twice").arg(QString::fromLatin1(key)));
        seen.append(key);
        const QString shownKey = QString::fromLatin1(key.toPercentEncoding());
        bool known = false;
        for (const TextField &field : TextFields) {
            if (key != field.key)
                continue;
            known = true;
            if (!reader.isString())
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a text").arg(shownKey));
            QByteArray bytes;
            if (!readString(reader, field.maxBytes, bytes, problem))
                return failed(problem, problem == Problem::Oversized
                                           ? QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey).arg(field.maxBytes)
                                           : QStringLiteral("field \"%1\" cannot be read").arg(shownKey));
            message.*field.member = QString::fromUtf8(bytes);
            break;
        }
        for (const BytesField &field : BytesFields) {
            if (known || key != field.key)
                continue;
            known = true;
            if (!reader.isByteArray())
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a byte string").arg(shownKey));
            if (!readString(reader, field.maxBytes, message.*field.member, problem))
                return failed(problem, problem == Problem::Oversized
                                           ? QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey).arg(field.maxBytes)
                                           : QStringLiteral("field \"%1\" cannot be read").arg(shownKey));
        }
        for (const NumberField &field : NumberFields) {
            if (known || key != field.key)
                continue;
            known = true;
            qint64 value = 0;
            if (!readInteger(reader, value) || value < field.min || value > field.max)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a number from %2 to %3")
                                                      .arg(shownKey)
                                                      .arg(field.min)
                                                      .arg(field.max));
            if (field.member) {
                message.*field.member = value;
            } else {
                message.type = Type(value);
                haveType = true;
            }
        }
        if (!known)
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not known").arg(shownKey));
    }
    if (!haveType)
        return failed(Problem::Malformed, QStringLiteral("the message has no type"));
    if (!reader.leaveContainer() || reader.lastError() != QCborError::NoError)
        return failed(Problem::Malformed, QStringLiteral("the message ends badly"));
    if (reader.currentOffset() != size)
        return failed(Problem::Malformed, QStringLiteral("the message has bytes after its end"));
    Decoded result;
    result.version = Version;
    result.message = std::move(message);
    return result;
}

} // namespace Wire
