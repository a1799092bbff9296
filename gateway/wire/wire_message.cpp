#include "gateway/wire/wire_message.h"

#include <QCborStreamReader>

#include <array>
#include <cstring>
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

// CBOR written straight into the message's bytes, in the shortest form of every head, as
// QCborStreamWriter writes it but without a QIODevice between: every message is encoded once.
class CborOut final
{
public:
    explicit CborOut(QByteArray &out)
        : m_out(out)
    {
    }

    void map(quint64 pairs) { head(MapType, pairs); }
    void key(const char *key)
    {
        const qsizetype length = qsizetype(std::strlen(key));
        head(TextType, quint64(length));
        m_out.append(key, length);
    }
    void number(qint64 value)
    {
        if (value >= 0)
            head(UnsignedType, quint64(value));
        else
            head(NegativeType, quint64(-1 - value));
    }
    void text(const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        head(TextType, quint64(utf8.size()));
        m_out.append(utf8);
    }
    void bytes(const QByteArray &value)
    {
        head(BytesType, quint64(value.size()));
        m_out.append(value);
    }

private:
    enum : quint8 { UnsignedType = 0, NegativeType = 1, BytesType = 2, TextType = 3, MapType = 5 };

    void head(quint8 type, quint64 value)
    {
        const char major = char(type << 5);
        if (value < 24) {
            m_out.append(char(major | char(value)));
            return;
        }
        int size = 8;
        char code = 27;
        if (value <= 0xff) {
            size = 1;
            code = 24;
        } else if (value <= 0xffff) {
            size = 2;
            code = 25;
        } else if (value <= 0xffffffffU) {
            size = 4;
            code = 26;
        }
        m_out.append(char(major | code));
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            m_out.append(char((value >> shift) & 0xff));
    }

    QByteArray &m_out;
};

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

// A text of a known length up to `maxBytes`, read straight into a QString (no round trip through
// UTF-8 bytes: every message has a dozen of them).
bool readText(QCborStreamReader &reader, qsizetype maxBytes, QString &out, Problem &problem)
{
    if (!reader.isLengthKnown()) {
        problem = Problem::Malformed;
        return false;
    }
    if (reader.length() > quint64(maxBytes)) {
        problem = Problem::Oversized;
        return false;
    }
    auto chunk = reader.readString();
    out = std::move(chunk.data);
    while (chunk.status == QCborStreamReader::Ok) {
        chunk = reader.readString();
        out += chunk.data;
    }
    if (chunk.status == QCborStreamReader::Error) {
        problem = Problem::Malformed;
        return false;
    }
    return true;
}

// A field name: a short text, read as its bytes without a QString on the way. A name that is not
// valid UTF-8 is as malformed as any other unreadable text.
bool readKey(QCborStreamReader &reader, QByteArray &key, Problem &problem)
{
    constexpr qsizetype MaxKeyBytes = 8;
    if (!reader.isString() || !reader.isLengthKnown()) {
        problem = Problem::Malformed;
        return false;
    }
    if (reader.length() > quint64(MaxKeyBytes)) {
        problem = Problem::Oversized;
        return false;
    }
    char buffer[MaxKeyBytes];
    qsizetype used = 0;
    for (;;) {
        const QCborStreamReader::StringResult<qsizetype> chunk = reader.readStringChunk(buffer + used, MaxKeyBytes - used);
        if (chunk.status == QCborStreamReader::EndOfString)
            break;
        if (chunk.status != QCborStreamReader::Ok || chunk.data < 0) {
            problem = Problem::Malformed;
            return false;
        }
        used += chunk.data;
    }
    key = QByteArray(buffer, used);
    for (const char c : key) {
        if (uchar(c) >= 0x80) {
            if (QString::fromUtf8(key).toUtf8() != key) {
                problem = Problem::Malformed;
                return false;
            }
            break;
        }
    }
    return true;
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
    qsizetype estimate = 64;
    for (const TextField &field : TextFields)
        estimate += 8 + 3 * (message.*field.member).size();
    for (const BytesField &field : BytesFields)
        estimate += 8 + (message.*field.member).size();
    out.reserve(estimate);
    CborOut writer(out);
    writer.map(pairs);
    writer.key(VersionKey);
    writer.number(Version);
    writer.key("t");
    writer.number(qint64(message.type));
    for (const TextField &field : TextFields) {
        const QString &value = message.*field.member;
        if (value.isEmpty())
            continue;
        writer.key(field.key);
        writer.text(value);
    }
    for (const NumberField &field : NumberFields) {
        if (!field.member)
            continue;
        const qint64 value = message.*field.member;
        if (value == 0)
            continue;
        writer.key(field.key);
        writer.number(value);
    }
    for (const BytesField &field : BytesFields) {
        const QByteArray &value = message.*field.member;
        if (value.isEmpty())
            continue;
        writer.key(field.key);
        writer.bytes(value);
    }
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
    // Every known field has a bit: a name seen twice is refused. An unknown name is refused anyway.
    static_assert(TextFields.size() + BytesFields.size() + NumberFields.size() <= 64);
    quint64 seen = 0;
    for (quint64 pair = 1; pair < pairs; ++pair) {
        if (!readKey(reader, key, problem))
            return failed(problem == Problem::Oversized ? Problem::Malformed : problem,
                          QStringLiteral("field %1 has no valid name").arg(pair));
        // The name as an error shows it; made only for an error.
        const auto shownKey = [&key] { return QString::fromLatin1(key.toPercentEncoding()); };
        int index = 0;
        const auto firstTime = [&] {
            const quint64 bit = quint64(1) << index;
            const bool first = !(seen & bit);
            seen |= bit;
            return first;
        };
        const auto twice = [&key] {
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" appears twice").arg(QString::fromLatin1(key)));
        };
        bool known = false;
        for (const TextField &field : TextFields) {
            if (key != field.key) {
                ++index;
                continue;
            }
            known = true;
            if (!firstTime())
                return twice();
            if (!reader.isString())
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a text").arg(shownKey()));
            if (!readText(reader, field.maxBytes, message.*field.member, problem))
                return failed(problem, problem == Problem::Oversized
                                           ? QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey()).arg(field.maxBytes)
                                           : QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            break;
        }
        for (const BytesField &field : BytesFields) {
            if (known)
                break;
            if (key != field.key) {
                ++index;
                continue;
            }
            known = true;
            if (!firstTime())
                return twice();
            if (!reader.isByteArray())
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a byte string").arg(shownKey()));
            if (!readString(reader, field.maxBytes, message.*field.member, problem))
                return failed(problem, problem == Problem::Oversized
                                           ? QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey()).arg(field.maxBytes)
                                           : QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
        }
        for (const NumberField &field : NumberFields) {
            if (known)
                break;
            if (key != field.key) {
                ++index;
                continue;
            }
            known = true;
            if (!firstTime())
                return twice();
            qint64 value = 0;
            if (!readInteger(reader, value) || value < field.min || value > field.max)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a number from %2 to %3")
                                                      .arg(shownKey())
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
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not known").arg(shownKey()));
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
