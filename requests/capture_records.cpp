/*
 * Reads capture files, one JSON object per line, into Record values: request records with an
 * optional reply, and session start or stop markers. parse first tries Scanner, a fast reader for
 * plain ASCII lines that shares repeated texts with the previous record. It hands any line the
 * scanner gives up on to parseGeneral, which builds a QJsonDocument and words the error. readFile
 * cuts the file into lines in 1 MiB blocks, numbers them for messages, skips blank ones and passes
 * each parse the record read before it. requestLine turns a request record back into the text of a
 * request line by its kindCode.
 */
#include "requests/capture_records.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cstring>

namespace CaptureRecords {

namespace {
QString text(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toString();
}

// A scanner for the lines qdxd writes: plain ASCII JSON, one object. It answers only what it is sure
// of and gives up (nullopt) on anything else - a byte above 127, an escaped surrogate, a number that
// is not a plain integer where one is read, a known field twice, any error - and the general reader
// takes the line over, so a line reads the same either way.
class Scanner final
{
public:
    // `previous`: the record read before, whose texts an equal text shares (a capture repeats most
    // of them from record to record: the memory of one copy, not one a record).
    Scanner(const QByteArray &line, const Record *previous)
        : m_at(line.constData())
        , m_end(line.constData() + line.size())
        , m_previous(previous)
    {
    }

    // The whole line as a version 1 record, or nullopt whenever the general reader could read it
    // differently or refuse it.
    std::optional<Record> record();

private:
    // Bounds skip's recursion; a deeper value gives up and the general reader decides.
    static constexpr int MaxDepth = 64;

    void space()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }
    // Skips whitespace, then consumes c only if it comes next; on false only the whitespace has
    // been passed.
    bool take(char c)
    {
        space();
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }
    bool peek(char c)
    {
        space();
        return m_at != m_end && *m_at == c;
    }
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // A string; into `out` unless it is null, as `same` when it is equal to it.
    bool string(QString *out, const QString *same = nullptr)
    {
        if (!take('"'))
            return false;
        // First a run without escapes: if the closing quote ends it, the text is taken from the
        // line in one piece.
        const char *run = m_at;
        while (m_at != m_end && *m_at != '"' && *m_at != '\\') {
            const auto c = static_cast<unsigned char>(*m_at);
            // Raw control bytes are not JSON, and bytes above 127 are UTF-8 that a Latin-1 read
            // would get wrong; both give up.
            if (c < 0x20 || c >= 0x80)
                return false;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        if (*m_at == '"') {
            if (out) {
                // Plain ASCII, so reading the bytes as Latin-1 gives the same characters as UTF-8.
                // A text equal to the previous record's is assigned from that QString, sharing its
                // data.
                const QLatin1StringView text(run, m_at - run);
                *out = same && *same == text ? *same : QString(text);
            }
            ++m_at;
            return true;
        }
        // An escape follows: the run so far starts the text, then plain runs and escapes alternate
        // until the closing quote.
        QString text;
        if (out)
            text = QString::fromLatin1(run, m_at - run);
        while (m_at != m_end && *m_at != '"') {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c < 0x20 || c >= 0x80)
                return false;
            if (c != '\\') {
                const char *plain = m_at;
                while (m_at != m_end && *m_at != '"' && *m_at != '\\' && static_cast<unsigned char>(*m_at) >= 0x20
                       && static_cast<unsigned char>(*m_at) < 0x80)
                    ++m_at;
                if (out)
                    text += QLatin1StringView(plain, m_at - plain);
                continue;
            }
            if (++m_at == m_end)
                return false;
            char16_t decoded = 0;
            switch (*m_at) {
            case '"':
            case '\\':
            case '/':
                decoded = char16_t(*m_at);
                break;
            case 'b':
                decoded = u'\b';
                break;
            case 'f':
                decoded = u'\f';
                break;
            case 'n':
                decoded = u'\n';
                break;
            case 'r':
                decoded = u'\r';
                break;
            case 't':
                decoded = u'\t';
                break;
            case 'u': {
                // m_at is on the u, so five bytes must remain, for it and four hex digits; m_at +=
                // 4 leaves it on the last digit for the ++m_at below.
                if (m_end - m_at < 5)
                    return false;
                int value = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit = hexValue(m_at[i]);
                    if (digit < 0)
                        return false;
                    value = value * 16 + digit;
                }
                if (value >= 0xd800 && value <= 0xdfff)
                    return false; // a surrogate: the general reader knows its pairing rules
                decoded = char16_t(value);
                m_at += 4;
                break;
            }
            default:
                return false;
            }
            if (out)
                text += QChar(decoded);
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        ++m_at;
        if (out)
            *out = same && *same == text ? *same : std::move(text);
        return true;
    }
    // A plain integer of at most 15 digits (exact in a double, as the general reader holds numbers).
    bool integer(qint64 *out)
    {
        space();
        const char *start = m_at;
        const bool negative = m_at != m_end && *m_at == '-';
        if (negative)
            ++m_at;
        const char *digits = m_at;
        qint64 value = 0;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            value = value * 10 + (*m_at++ - '0');
        const qsizetype count = m_at - digits;
        // Leading zeros such as 01, more than 15 digits, a fraction and an exponent give up.
        // Fifteen nines stay below 2^53, so the value needs no overflow check.
        if (count == 0 || count > 15 || (count > 1 && *digits == '0'))
            return false;
        if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E'))
            return false;
        if (negative && value == 0)
            return false; // -0 is a double
        *out = negative ? -value : value;
        return m_at > start;
    }
    bool boolean(bool *out)
    {
        space();
        if (m_end - m_at >= 4 && std::memcmp(m_at, "true", 4) == 0) {
            m_at += 4;
            *out = true;
            return true;
        }
        if (m_end - m_at >= 5 && std::memcmp(m_at, "false", 5) == 0) {
            m_at += 5;
            *out = false;
            return true;
        }
        return false;
    }
    // Checks JSON number grammar without reading a value, for members being skipped: -12.5e3
    // passes, while 01, 1. and 1e do not.
    bool number()
    {
        space();
        if (m_at != m_end && *m_at == '-')
            ++m_at;
        const auto digits = [this] {
            const char *start = m_at;
            while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
                ++m_at;
            return m_at - start;
        };
        const char *first = m_at;
        const qsizetype whole = digits();
        if (whole == 0 || (whole > 1 && *first == '0'))
            return false;
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (digits() == 0)
                return false;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (digits() == 0)
                return false;
        }
        return true;
    }
    bool word(const char *literal)
    {
        space();
        const size_t size = std::strlen(literal);
        if (size_t(m_end - m_at) < size || std::memcmp(m_at, literal, size) != 0)
            return false;
        m_at += size;
        return true;
    }
    // Any value, checked and passed over.
    bool skip(int depth)
    {
        if (depth > MaxDepth)
            return false;
        space();
        if (m_at == m_end)
            return false;
        // Unknown members are checked in full, so a line that is not valid JSON anywhere gives up
        // and gets the general reader's error.
        switch (*m_at) {
        case '"':
            return string(nullptr);
        case '{':
            ++m_at;
            if (take('}'))
                return true;
            do {
                if (!string(nullptr) || !take(':') || !skip(depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        case '[':
            ++m_at;
            if (take(']'))
                return true;
            do {
                if (!skip(depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    // The key of a member: plain ASCII without escapes, or nothing.
    bool key(QByteArrayView *out)
    {
        if (!take('"'))
            return false;
        const char *start = m_at;
        while (m_at != m_end && *m_at != '"') {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        *out = QByteArrayView(start, m_at - start);
        ++m_at;
        // The colon is consumed with the key, so a member callback starts at its value.
        return take(':');
    }
    // The members of an object, each handed to `member` (which reads its value and answers whether
    // it could).
    template<typename Member>
    bool members(Member member)
    {
        // An empty object passes; a trailing comma gives up, since a key must follow every comma.
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        do {
            QByteArrayView name;
            if (!key(&name) || !member(name))
                return false;
        } while (take(','));
        return take('}');
    }

    // The same field of the record read before, if any.
    const QString *previous(QString Record::*field) const { return m_previous ? &(m_previous->*field) : nullptr; }

    const char *m_at;
    const char *m_end;
    // Null for the first record of a file; texts are shared only with this record.
    const Record *m_previous;
};

std::optional<Record> Scanner::record()
{
    Record record;
    qint64 version = 0;
    QString type, session;
    bool hasRequest = false, hasKindCode = false, hasReply = false;
    qint64 status = 0, subStatus = 0;
    QString replyText, replyVondrel, replyServer;
    // A known field twice is given up on (which one counts is the general reader's rule).
    quint64 seen = 0;
    // Each known field has its own bit: the top-level texts 0 to 8, the other top-level fields 10
    // to 21 and the reply fields 40 to 44. Seeing one a second time gives up the line.
    const auto once = [&seen](int field) {
        const quint64 bit = quint64(1) << field;
        const bool first = (seen & bit) == 0;
        seen |= bit;
        return first;
    };
    // Reply values are held in locals and copied into the record only when the whole reply object
    // was read. The reply text is compared with the previous record's Record::text, where a
    // reply's text is kept.
    const auto replyMember = [&](QByteArrayView name) {
        if (name == "status")
            return once(40) && integer(&status);
        if (name == "subStatus")
            return once(41) && integer(&subStatus);
        if (name == "text")
            return once(42) && string(&replyText, previous(&Record::text));
        if (name == "vondrel")
            return once(43) && string(&replyVondrel, previous(&Record::replyVondrel));
        if (name == "server")
            return once(44) && string(&replyServer, previous(&Record::replyServer));
        return skip(1);
    };
    // The plain top-level texts; each index in this table is also the field's bit in once.
    static constexpr struct
    {
        const char *name;
        QString Record::*field;
    } texts[] = {{"sent", &Record::sent},     {"kind", &Record::kind}, {"class", &Record::serverClass},
                 {"ci", &Record::ci},         {"key", &Record::key},   {"vondrel", &Record::vondrel},
                 {"server", &Record::server}, {"tag", &Record::tag},   {"term", &Record::term}};
    const bool read = members([&](QByteArrayView name) {
        for (int i = 0; i < int(std::size(texts)); ++i) {
            if (name == texts[i].name)
                return once(i) && string(&(record.*texts[i].field), previous(texts[i].field));
        }
        if (name == "v")
            return once(10) && integer(&version);
        if (name == "type")
            return once(11) && string(&type);
        if (name == "session")
            return once(12) && string(&session);
        // hasRequest and hasKindCode mark presence, since a request record needs both and a
        // missing member never reaches this code.
        if (name == "request")
            return once(13) && (hasRequest = string(&record.request, previous(&Record::request)));
        if (name == "kindCode")
            return once(14) && (hasKindCode = integer(&record.kindCode));
        if (name == "seq")
            return once(15) && integer(&record.seq);
        if (name == "part")
            return once(16) && integer(&record.part);
        if (name == "sentMs")
            return once(17) && integer(&record.sentMs);
        if (name == "deadlineMs")
            return once(18) && integer(&record.deadlineMs);
        if (name == "inSession")
            return once(19) && boolean(&record.inSession);
        if (name == "waited")
            return once(20) && boolean(&record.waited);
        // A reply that is not an object, such as null, makes members fail. The line then goes to
        // the general reader, which reads it as no reply.
        if (name == "reply")
            return once(21) && (hasReply = members(replyMember));
        return skip(1);
    });
    // Anything but whitespace after the closing brace gives up. So does a version other than 1,
    // and a missing v, which leaves version 0.
    space();
    // Only a record the general reader takes: its refusals and their words are its own.
    if (!read || m_at != m_end || version != 1)
        return std::nullopt;
    if (type == u"session") {
        if (session != u"start" && session != u"stop")
            return std::nullopt;
        // A fresh record keeps only the five fields the general reader sets for a marker, dropping
        // any texts the line also carried.
        Record marker;
        marker.sent = record.sent;
        marker.part = record.part;
        marker.seq = record.seq;
        marker.sentMs = record.sentMs;
        marker.inSession = record.inSession;
        marker.session = true;
        marker.sessionStart = session == u"start";
        return marker;
    }
    // The general reader's rules: type request, request and kindCode both present, and kindCode
    // from 0 to 6.
    if (type != u"request" || !hasRequest || !hasKindCode || record.kindCode < 0 || record.kindCode > 6)
        return std::nullopt;
    record.replied = hasReply;
    if (hasReply) {
        record.status = status;
        record.subStatus = subStatus;
        record.text = std::move(replyText);
        record.replyVondrel = std::move(replyVondrel);
        record.replyServer = std::move(replyServer);
    }
    return record;
}
} // namespace

// Lines longer than MaxLineBytes skip the scanner, so the general reader refuses them with its own
// message. A scanner refusal is not an error: the general reader reads the line again and either
// returns the same record or says what is wrong.
std::optional<Record> parse(const QByteArray &line, QString *error, const Record *previous)
{
    if (line.size() <= MaxLineBytes) {
        if (std::optional<Record> record = Scanner(line, previous).record())
            return record;
    }
    return parseGeneral(line, error);
}

std::optional<Record> parseGeneral(const QByteArray &line, QString *error)
{
    if (line.size() > MaxLineBytes) {
        *error = QStringLiteral("a line longer than %1 bytes").arg(MaxLineBytes);
        return std::nullopt;
    }
    QJsonParseError problem;
    const QJsonDocument document = QJsonDocument::fromJson(line, &problem);
    if (problem.error != QJsonParseError::NoError || !document.isObject()) {
        *error = problem.error != QJsonParseError::NoError
                     ? QStringLiteral("not JSON (%1 at byte %2)").arg(problem.errorString()).arg(problem.offset)
                     : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    Record record;
    const QJsonObject json = document.object();
    // A missing or non-numeric v reads as 0 and is refused like any other version.
    if (json.value(QLatin1String("v")).toInt() != 1) {
        *error =
            QStringLiteral("a record of version %1, not 1").arg(json.value(QLatin1String("v")).toVariant().toString());
        return std::nullopt;
    }
    const QString type = text(json, "type");
    record.sent = text(json, "sent");
    const QJsonValue part = json.value(QLatin1String("part"));
    // A part that is missing or not a number reads as -1.
    record.part = part.isDouble() ? part.toInteger(-1) : -1;
    record.seq = json.value(QLatin1String("seq")).toInteger();
    record.sentMs = json.value(QLatin1String("sentMs")).toInteger();
    record.inSession = json.value(QLatin1String("inSession")).toBool();
    if (type == u"session") {
        const QString what = text(json, "session");
        if (what != u"start" && what != u"stop") {
            *error = QStringLiteral("a session marker must say \"start\" or \"stop\"");
            return std::nullopt;
        }
        record.session = true;
        record.sessionStart = what == u"start";
        return record;
    }
    if (type != u"request") {
        *error = QStringLiteral("a record of type \"%1\" (request or session)").arg(type.left(40));
        return std::nullopt;
    }
    if (!json.value(QLatin1String("request")).isString() || !json.value(QLatin1String("kindCode")).isDouble()) {
        *error = QStringLiteral("a request record needs \"request\" and \"kindCode\"");
        return std::nullopt;
    }
    record.kindCode = json.value(QLatin1String("kindCode")).toInteger();
    if (record.kindCode < 0 || record.kindCode > 6) {
        *error = QStringLiteral("kindCode %1 is none of 0 to 6").arg(record.kindCode);
        return std::nullopt;
    }
    record.kind = text(json, "kind");
    record.serverClass = text(json, "class");
    // waited is true unless the line says otherwise.
    record.waited = json.value(QLatin1String("waited")).toBool(true);
    record.deadlineMs = json.value(QLatin1String("deadlineMs")).toInteger();
    record.request = text(json, "request");
    record.ci = text(json, "ci");
    record.key = text(json, "key");
    record.vondrel = text(json, "vondrel");
    record.server = text(json, "server");
    record.tag = text(json, "tag");
    record.term = text(json, "term");
    const QJsonValue reply = json.value(QLatin1String("reply"));
    // Only an object counts as a reply; with a null or missing reply the reply fields stay unset.
    record.replied = reply.isObject();
    if (record.replied) {
        const QJsonObject answer = reply.toObject();
        record.status = answer.value(QLatin1String("status")).toInteger();
        record.subStatus = answer.value(QLatin1String("subStatus")).toInteger();
        record.text = text(answer, "text");
        record.replyVondrel = text(answer, "vondrel");
        record.replyServer = text(answer, "server");
    }
    return record;
}

std::optional<QList<Record>> readFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QList<Record> records;
    // Counts every line, blank ones too, so messages give the line's number in the file, from 1.
    qint64 number = 0;
    // Read in blocks and cut into lines here: a line is at most MaxLineBytes, and reading each one
    // with room for that much would map and unmap 16 MiB a record.
    constexpr qint64 BlockBytes = 1024 * 1024;
    QByteArray block;
    QByteArray partial; // the start of a line whose end is in a later block
    const auto take = [&](QByteArrayView piece) -> bool {
        ++number;
        // Checked before joining, so an over-long line is refused without being built.
        if (piece.size() + partial.size() > MaxLineBytes) {
            *error = QStringLiteral("%1:%2: a line longer than %3 bytes").arg(path).arg(number).arg(MaxLineBytes);
            return false;
        }
        // A line within the block is read where it lies, without a copy.
        QByteArray joined;
        if (!partial.isEmpty()) {
            joined = partial + piece.toByteArray();
            piece = joined;
            partial.clear();
        }
        // Trimming drops the \r of CRLF line ends and the whitespace around the JSON; a line left
        // empty is skipped but was still counted.
        piece = piece.trimmed();
        // fromRawData gives parse a view into block or joined without a copy. The view is valid
        // only until this call returns, so whatever a Record keeps must be copied out of it.
        const QByteArray line = QByteArray::fromRawData(piece.data(), piece.size());
        if (line.isEmpty())
            return true;
        // Checked before parsing, so the file fails at the first nonblank line beyond MaxRecords.
        if (records.size() >= MaxRecords) {
            *error = QStringLiteral("%1: more than %2 records").arg(path).arg(MaxRecords);
            return false;
        }
        QString problem;
        // The last record is passed so equal texts can share its data; the reference holds through
        // the call because the append comes after it.
        std::optional<Record> record = parse(line, &problem, records.isEmpty() ? nullptr : &records.constLast());
        if (!record) {
            *error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(problem);
            return false;
        }
        records.append(std::move(*record));
        return true;
    };
    for (;;) {
        block.resize(BlockBytes);
        const qint64 got = file.read(block.data(), BlockBytes);
        if (got < 0) {
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        if (got == 0)
            break;
        QByteArrayView rest(block.constData(), got);
        // Each complete line in the block is taken; what follows the last newline is kept in
        // partial for the next block.
        for (qsizetype end = rest.indexOf('\n'); end >= 0; end = rest.indexOf('\n')) {
            if (!take(rest.first(end)))
                return std::nullopt;
            rest = rest.sliced(end + 1);
        }
        // The unfinished tail alone may already be too long. take is not called for it, so number
        // is raised here for the message to name its line.
        if (partial.size() + rest.size() > MaxLineBytes) {
            ++number;
            *error = QStringLiteral("%1:%2: a line longer than %3 bytes").arg(path).arg(number).arg(MaxLineBytes);
            return std::nullopt;
        }
        partial += rest;
    }
    // The last line, without a line break after it.
    if (!partial.isEmpty() && !take({}))
        return std::nullopt;
    return records;
}

// Session markers give an empty text. kindCode 2 and 3 put the ci field between their type words
// and the request, as "ZEB SHARE " + ci + " " + request; 6, and any value outside 0 to 5, gives
// SRV.
QString requestLine(const Record &record)
{
    if (record.session)
        return {};
    // The generic ZEB and the QDX operations carry their type word in the request already.
    switch (record.kindCode) {
    case 0:
        return QStringLiteral("QDX ") + record.request;
    case 1:
        return QStringLiteral("ZEB ") + record.request;
    case 2:
        return QStringLiteral("ZEB PRIVATE ") + record.ci + u' ' + record.request;
    case 3:
        return QStringLiteral("ZEB SHARE ") + record.ci + u' ' + record.request;
    case 4:
        return QStringLiteral("ZEB STATUS ") + record.request;
    case 5:
        return QStringLiteral("ZEB LISTDEV ") + record.request;
    default:
        return QStringLiteral("SRV ") + record.request;
    }
}

} // namespace CaptureRecords
