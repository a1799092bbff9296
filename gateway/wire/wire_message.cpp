#include "gateway/wire/wire_message.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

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

constexpr std::array<TextField, 19> TextFields{{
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
constexpr std::array<BytesField, 3> BytesFields{{
    {"sl", &Message::sealedLogon, MaxSealedLogonBytes},
    {"st", &Message::sealedToken, SealedTokenBytes},
    {"pk", &Message::publicKey, PublicKeyBytes},
}};

constexpr std::array<NumberField, 11> NumberFields{{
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

// CBOR's major types, the top three bits of every head.
enum : quint8 { UnsignedType = 0, NegativeType = 1, BytesType = 2, TextType = 3, MapType = 5, SimpleType = 7 };

// CBOR written straight into the message's bytes, in the shortest form of every head, as
// QCborStreamWriter writes it but without a QIODevice between: every message is encoded once.
// How many bytes at the start are ASCII, eight at a time.
inline qsizetype asciiPrefix(const uchar *p, qsizetype size)
{
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, p + i, sizeof word);
        if (word & 0x8080808080808080ULL)
            break;
    }
    while (i < size && p[i] < 0x80)
        ++i;
    return i;
}

// How many UTF-16 units at the start are ASCII, four at a time.
inline qsizetype asciiPrefix(const char16_t *p, qsizetype size)
{
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4) {
        quint64 units;
        std::memcpy(&units, p + i, sizeof units);
        if (units & 0xff80ff80ff80ff80ULL)
            break;
    }
    while (i < size && p[i] < 0x80)
        ++i;
    return i;
}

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
    // The text's UTF-8 written straight into the message, the same bytes as QString::toUtf8() makes
    // (an unpaired surrogate becomes '?'), without a QByteArray per text: its length is counted first,
    // for the head.
    void text(const QString &value)
    {
        const char16_t *const from = reinterpret_cast<const char16_t *>(value.constData());
        const qsizetype size = value.size();
        const qsizetype ascii = asciiPrefix(from, size);
        qsizetype length = ascii;
        for (qsizetype i = ascii; i < size; ++i) {
            const char16_t unit = from[i];
            if (unit < 0x80)
                length += 1;
            else if (unit < 0x800)
                length += 2;
            else if (!QChar::isSurrogate(unit))
                length += 3;
            else if (!pairedAt(from, size, i))
                length += 1;
            else {
                length += 4;
                ++i;
            }
        }
        head(TextType, quint64(length));
        const qsizetype at = m_out.size();
        m_out.resize(at + length);
        uchar *to = reinterpret_cast<uchar *>(m_out.data()) + at;
        for (qsizetype i = 0; i < ascii; ++i)
            to[i] = uchar(from[i]);
        to += ascii;
        for (qsizetype i = ascii; i < size; ++i) {
            const char16_t unit = from[i];
            if (unit < 0x80) {
                *to++ = uchar(unit);
            } else if (unit < 0x800) {
                *to++ = uchar(0xc0 | unit >> 6);
                *to++ = uchar(0x80 | (unit & 0x3f));
            } else if (!QChar::isSurrogate(unit)) {
                *to++ = uchar(0xe0 | unit >> 12);
                *to++ = uchar(0x80 | (unit >> 6 & 0x3f));
                *to++ = uchar(0x80 | (unit & 0x3f));
            } else if (pairedAt(from, size, i)) {
                const char32_t codePoint = QChar::surrogateToUcs4(unit, from[++i]);
                *to++ = uchar(0xf0 | codePoint >> 18);
                *to++ = uchar(0x80 | (codePoint >> 12 & 0x3f));
                *to++ = uchar(0x80 | (codePoint >> 6 & 0x3f));
                *to++ = uchar(0x80 | (codePoint & 0x3f));
            } else {
                *to++ = '?';
            }
        }
    }
    void bytes(const QByteArray &value)
    {
        head(BytesType, quint64(value.size()));
        m_out.append(value);
    }

private:
    // A high surrogate at `i` with its low one after it.
    static bool pairedAt(const char16_t *text, qsizetype size, qsizetype i)
    {
        return QChar::isHighSurrogate(text[i]) && i + 1 < size && QChar::isLowSurrogate(text[i + 1]);
    }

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

// The field a name stands for, as its bit in the set of names seen: the texts, then the byte strings,
// then the numbers, in the order of the tables above; -1 for a name that is no field. Every name is
// one or two bytes, so a switch finds it without comparing strings.
constexpr quint32 nameCode(char first)
{
    return quint32(1) << 16 | quint32(uchar(first)) << 8;
}
constexpr quint32 nameCode(char first, char second)
{
    return quint32(2) << 16 | quint32(uchar(first)) << 8 | uchar(second);
}
constexpr int fieldIndex(const char *name, qsizetype size)
{
    if (size < 1 || size > 2)
        return -1;
    switch (size == 1 ? nameCode(name[0]) : nameCode(name[0], name[1])) {
    case nameCode('c'):
        return 0;
    case nameCode('s', 'n'):
        return 1;
    case nameCode('i', 'd'):
        return 2;
    case nameCode('c', 'x'):
        return 3;
    case nameCode('c', 'i'):
        return 4;
    case nameCode('r', 'q'):
        return 5;
    case nameCode('t', 'g'):
        return 6;
    case nameCode('t', 'm'):
        return 7;
    case nameCode('k'):
        return 8;
    case nameCode('v', 'd'):
        return 9;
    case nameCode('s', 'v'):
        return 10;
    case nameCode('t', 'x'):
        return 11;
    case nameCode('d', 't'):
        return 12;
    case nameCode('u'):
        return 13;
    case nameCode('z'):
        return 14;
    case nameCode('c', 'n'):
        return 15;
    case nameCode('r', 't'):
        return 16;
    case nameCode('r', 'r'):
        return 17;
    case nameCode('e', 't'):
        return 18;
    case nameCode('s', 'l'):
        return 19;
    case nameCode('s', 't'):
        return 20;
    case nameCode('p', 'k'):
        return 21;
    case nameCode('t'):
        return 22;
    case nameCode('o', 'p'):
        return 23;
    case nameCode('k', 'd'):
        return 24;
    case nameCode('w'):
        return 25;
    case nameCode('i', 'x'):
        return 26;
    case nameCode('a', 'g'):
        return 27;
    case nameCode('s'):
        return 28;
    case nameCode('s', 's'):
        return 29;
    case nameCode('i', 's'):
        return 30;
    case nameCode('l', 'r'):
        return 31;
    case nameCode('d', 'l'):
        return 32;
    }
    return -1;
}

constexpr qsizetype nameSize(const char *name)
{
    qsizetype size = 0;
    while (name[size])
        ++size;
    return size;
}

// The switch and the tables name the same fields in the same order.
constexpr bool namesMatchTables()
{
    int index = 0;
    for (const TextField &field : TextFields)
        if (fieldIndex(field.key, nameSize(field.key)) != index++)
            return false;
    for (const BytesField &field : BytesFields)
        if (fieldIndex(field.key, nameSize(field.key)) != index++)
            return false;
    for (const NumberField &field : NumberFields)
        if (fieldIndex(field.key, nameSize(field.key)) != index++)
            return false;
    return fieldIndex(VersionKey, 1) < 0;
}
static_assert(namesMatchTables());
static_assert(TextFields.size() + BytesFields.size() + NumberFields.size() <= 64);

// One CBOR head: the major type and its argument (a number, a string's length or a map's pairs).
struct Head
{
    quint64 value = 0;
    quint8 major = 0;
    bool indefinite = false; // a string or container of unknown length
    bool bad = false;        // no readable head: cut short, a reserved additional value, a stray break
    bool isBreak = false;    // the bad head is the break byte
};

// Reads the head at `p` and moves past it; a bad head leaves `p` where it was.
inline Head readHead(const uchar *&p, const uchar *end)
{
    Head head;
    if (p == end) {
        head.bad = true;
        return head;
    }
    const uchar initial = *p;
    head.major = initial >> 5;
    const uchar info = initial & 0x1f;
    if (info < 24) {
        head.value = info;
        ++p;
        return head;
    }
    if (info > 27) {
        // 28 to 30 are reserved; 31 opens a string or container of unknown length and is a break or
        // meaningless after any other type.
        if (info == 31 && head.major >= BytesType && head.major <= MapType) {
            head.indefinite = true;
            ++p;
        } else {
            head.bad = true;
            head.isBreak = initial == 0xff;
        }
        return head;
    }
    const qsizetype extra = qsizetype(1) << (info - 24);
    if (end - p - 1 < extra) {
        head.bad = true;
        return head;
    }
    switch (info) {
    case 24:
        head.value = p[1];
        break;
    case 25:
        head.value = qFromBigEndian<quint16>(p + 1);
        break;
    case 26:
        head.value = qFromBigEndian<quint32>(p + 1);
        break;
    default:
        head.value = qFromBigEndian<quint64>(p + 1);
        break;
    }
    // A simple value below 32 has only its one-byte form.
    if (head.major == SimpleType && info == 24 && head.value < 32) {
        head.bad = true;
        return head;
    }
    p += 1 + extra;
    return head;
}

// An integer of either sign that fits a qint64.
inline bool readInteger(const Head &head, qint64 &value)
{
    if (head.bad || head.value > quint64(std::numeric_limits<qint64>::max()))
        return false;
    if (head.major == UnsignedType)
        value = qint64(head.value);
    else if (head.major == NegativeType)
        value = -1 - qint64(head.value);
    else
        return false;
    return true;
}

// The length of the UTF-8 sequence at `p` (whose first byte is 0x80 or more) and the code point it
// encodes, or 0 when it is none: overlong forms, surrogates, code points past U+10FFFF, stray
// continuation bytes and cut sequences are refused.
inline qsizetype utf8Sequence(const uchar *p, qsizetype left, char32_t &codePoint)
{
    const uchar first = p[0];
    if (first < 0xc2)
        return 0;
    if (first < 0xe0) {
        if (left < 2 || (p[1] & 0xc0) != 0x80)
            return 0;
        codePoint = char32_t(first & 0x1f) << 6 | (p[1] & 0x3f);
        return 2;
    }
    if (first < 0xf0) {
        const uchar low = first == 0xe0 ? 0xa0 : 0x80;  // shorter forms are overlong
        const uchar high = first == 0xed ? 0x9f : 0xbf; // 0xed 0xa0 and above are surrogates
        if (left < 3 || p[1] < low || p[1] > high || (p[2] & 0xc0) != 0x80)
            return 0;
        codePoint = char32_t(first & 0x0f) << 12 | char32_t(p[1] & 0x3f) << 6 | (p[2] & 0x3f);
        return 3;
    }
    if (first < 0xf5) {
        const uchar low = first == 0xf0 ? 0x90 : 0x80;  // shorter forms are overlong
        const uchar high = first == 0xf4 ? 0x8f : 0xbf; // beyond U+10FFFF
        if (left < 4 || p[1] < low || p[1] > high || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80)
            return 0;
        codePoint =
            char32_t(first & 0x07) << 18 | char32_t(p[1] & 0x3f) << 12 | char32_t(p[2] & 0x3f) << 6 | (p[3] & 0x3f);
        return 4;
    }
    return 0;
}

inline bool startsWithByteOrderMark(const uchar *p, qsizetype size)
{
    return size >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf;
}

// A text made straight from its UTF-8 bytes into UTF-16, refused unless it is valid UTF-8. A byte order
// mark at its start is no part of the text and is dropped.
bool textFromUtf8(const uchar *p, qsizetype size, QString &out)
{
    const qsizetype ascii = asciiPrefix(p, size);
    if (ascii == size) {
        out = QString::fromLatin1(reinterpret_cast<const char *>(p), size);
        return true;
    }
    qsizetype i = ascii == 0 && startsWithByteOrderMark(p, size) ? 3 : 0;
    // Never more UTF-16 units than UTF-8 bytes.
    QString text(size - i, Qt::Uninitialized);
    char16_t *const begin = reinterpret_cast<char16_t *>(text.data());
    char16_t *to = begin;
    for (; i < ascii; ++i)
        *to++ = p[i];
    while (i < size) {
        if (p[i] < 0x80) {
            *to++ = p[i++];
            continue;
        }
        char32_t codePoint = 0;
        const qsizetype length = utf8Sequence(p + i, size - i, codePoint);
        if (!length)
            return false;
        if (QChar::requiresSurrogates(codePoint)) {
            *to++ = QChar::highSurrogate(codePoint);
            *to++ = QChar::lowSurrogate(codePoint);
        } else {
            *to++ = char16_t(codePoint);
        }
        i += length;
    }
    text.truncate(to - begin);
    out = std::move(text);
    return true;
}

// A field name is a text of at most 8 bytes, present in full. One that is not ASCII must be valid UTF-8
// and must not start with a byte order mark (it would not read back as the same name).
constexpr qsizetype MaxNameBytes = 8;
inline bool readName(const uchar *&p, const uchar *end, const Head &head, const char *&name, qsizetype &size)
{
    if (head.bad || head.major != TextType || head.indefinite || head.value > quint64(MaxNameBytes)
        || head.value > quint64(end - p))
        return false;
    size = qsizetype(head.value);
    if (asciiPrefix(p, size) != size) {
        if (startsWithByteOrderMark(p, size))
            return false;
        for (qsizetype i = 0; i < size;) {
            char32_t codePoint = 0;
            const qsizetype length = p[i] < 0x80 ? 1 : utf8Sequence(p + i, size - i, codePoint);
            if (!length)
                return false;
            i += length;
        }
    }
    name = reinterpret_cast<const char *>(p);
    p += size;
    return true;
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
        return failed(
            Problem::Oversized,
            QStringLiteral("the message has %1 bytes, more than the %2 allowed").arg(size).arg(MaxMessageBytes));
    if (!data || size <= 0)
        return failed(Problem::Malformed, QStringLiteral("the message is empty"));
    const uchar *p = reinterpret_cast<const uchar *>(data);
    const uchar *const end = p + size;
    const Head map = readHead(p, end);
    if (map.bad || map.major != MapType || map.indefinite)
        return failed(Problem::Malformed, QStringLiteral("the message is not a CBOR map of known length"));
    const quint64 pairs = map.value;
    if (pairs < 2 || pairs > quint64(MaxPairs))
        return failed(Problem::Malformed, QStringLiteral("the message has %1 fields").arg(pairs));
    // Each head is read as soon as the item before it is complete, so a broken head is noticed there
    // and refused in the words of the field whose reading found it.
    Head head = readHead(p, end);
    if (head.bad)
        return failed(Problem::Malformed, QStringLiteral("the message cannot be read"));

    // The version comes first, so that a message of another version is refused unread.
    const char *name = nullptr;
    qsizetype nameLength = 0;
    if (!readName(p, end, head, name, nameLength) || nameLength != 1 || *name != *VersionKey)
        return failed(Problem::Malformed, QStringLiteral("the message does not start with its version"));
    head = readHead(p, end);
    qint64 version = 0;
    if (!readInteger(head, version) || (head = readHead(p, end)).bad)
        return failed(Problem::Malformed, QStringLiteral("the version is not a number"));
    if (version != Version)
        return failed(
            Problem::UnknownVersion,
            QStringLiteral("version %1 is not understood; this gateway speaks version %2").arg(version).arg(Version),
            int(std::clamp<qint64>(version, -1, std::numeric_limits<int>::max())));

    Message message;
    bool haveType = false;
    // A text field whose value is a lone break as the last pair leaves the field empty and the map
    // broken: refused at the end, after the check for the type.
    bool brokenEnd = false;
    // After a text or byte string, a broken head where the next name belongs is refused as that name;
    // a break there after a text no longer than a name reads as an empty, unknown name. These words
    // are the ones peers and logs have always had for such bytes.
    bool afterText = false;
    quint64 afterTextBytes = 0;
    // Every known field has a bit: a name seen twice is refused. An unknown name is refused anyway.
    quint64 seen = 0;
    for (quint64 pair = 1; pair < pairs; ++pair) {
        const bool last = pair + 1 == pairs;
        if (head.bad && afterText && head.isBreak && afterTextBytes <= quint64(MaxNameBytes))
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not known").arg(QString()));
        if (!readName(p, end, head, name, nameLength))
            return failed(Problem::Malformed, QStringLiteral("field %1 has no valid name").arg(pair));
        head = readHead(p, end);
        // The name as an error shows it; made only for an error.
        const auto shownKey = [&] {
            return QString::fromLatin1(QByteArray::fromRawData(name, nameLength).toPercentEncoding());
        };
        const int index = fieldIndex(name, nameLength);
        if (index < 0)
            return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not known").arg(shownKey()));
        const quint64 bit = quint64(1) << index;
        if (seen & bit)
            return failed(Problem::Malformed,
                          QStringLiteral("field \"%1\" appears twice").arg(QLatin1StringView(name, nameLength)));
        seen |= bit;
        afterText = false;

        if (index < qsizetype(TextFields.size())) {
            const TextField &field = TextFields[index];
            // A break as a text: before another pair it reads as an empty, unknown name.
            if (head.bad && head.isBreak) {
                if (!last)
                    return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not known").arg(QString()));
                brokenEnd = true;
                continue;
            }
            if (head.bad)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            if (head.major != TextType)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a text").arg(shownKey()));
            if (head.indefinite)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            if (head.value > quint64(field.maxBytes))
                return failed(
                    Problem::Oversized,
                    QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey()).arg(field.maxBytes));
            const qsizetype length = qsizetype(head.value);
            if (length > end - p || !textFromUtf8(p, length, message.*field.member))
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            p += length;
            afterText = true;
            afterTextBytes = head.value;
        } else if (index < qsizetype(TextFields.size() + BytesFields.size())) {
            const BytesField &field = BytesFields[index - TextFields.size()];
            if (head.bad || head.major != BytesType)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" is not a byte string").arg(shownKey()));
            if (head.indefinite)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            if (head.value > quint64(field.maxBytes))
                return failed(
                    Problem::Oversized,
                    QStringLiteral("field \"%1\" is longer than %2 bytes").arg(shownKey()).arg(field.maxBytes));
            const qsizetype length = qsizetype(head.value);
            if (length > end - p)
                return failed(Problem::Malformed, QStringLiteral("field \"%1\" cannot be read").arg(shownKey()));
            message.*field.member = QByteArray(reinterpret_cast<const char *>(p), length);
            p += length;
        } else {
            const NumberField &field = NumberFields[index - TextFields.size() - BytesFields.size()];
            qint64 value = 0;
            if (!readInteger(head, value) || (!last && (head = readHead(p, end)).bad) || value < field.min
                || value > field.max)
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
            continue;
        }
        if (!last)
            head = readHead(p, end);
    }
    if (!haveType)
        return failed(Problem::Malformed, QStringLiteral("the message has no type"));
    if (brokenEnd)
        return failed(Problem::Malformed, QStringLiteral("the message ends badly"));
    if (p != end)
        return failed(Problem::Malformed, QStringLiteral("the message has bytes after its end"));
    Decoded result;
    result.version = Version;
    result.message = std::move(message);
    return result;
}

} // namespace Wire
