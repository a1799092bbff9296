/*
 * Parses text with {{…}} placeholders into Parts (literal text, a variable, seq, uuid, now, or
 * random A B) and renders them from Values. Parsing reports only the first problem, with its
 * column in the line. Values looks up a variable in the row first, then in the shared variables.
 * It makes uuid, now and each random range once and reuses them, so repeated placeholders render
 * the same text for one Values. render can regex-escape the substituted pieces, leaving literal
 * text as written.
 */
#include "requests/placeholders.h"

#include "gateway/host/request_directives.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

namespace Placeholders {

namespace {
// Only ASCII letters and '_' may start a name; digits, '-' and '.' may only follow, so "row-1.id"
// is a name and "1st" is not.
bool isNameStart(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool isNameChar(QChar c)
{
    return isNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
}

// Fails on anything that is not a whole number, including values outside qint64.
std::optional<qint64> wholeNumber(QStringView text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Appends a literal, merging it with a literal before it.
void appendText(QList<Part> &parts, QStringView text)
{
    // Empty text adds no part, so adjacent placeholders have no empty Text between them.
    if (text.isEmpty())
        return;
    if (!parts.isEmpty() && parts.last().kind == Part::Kind::Text)
        parts.last().text += text;
    else
        parts.append(Part{Part::Kind::Text, text.toString()});
}
} // namespace

bool Template::hasPlaceholders() const
{
    for (const Part &part : parts) {
        if (part.kind != Part::Kind::Text)
            return true;
    }
    return false;
}

// Only user variables are listed, not built-ins. They come in first-seen order without duplicates:
// "{{a}}{{b}}{{a}}" gives [a, b].
QStringList Template::variables() const
{
    QStringList names;
    for (const Part &part : parts) {
        if (part.kind == Part::Kind::Variable && !names.contains(part.text))
            names.append(part.text);
    }
    return names;
}

// Rebuilds the text in a canonical form, because the spaces inside the braces were not kept: "{{ a
// }}" comes back as "{{a}}" and "{{random  1  5}}" as "{{random 1 5}}".
QString Template::source() const
{
    QString text;
    for (const Part &part : parts) {
        switch (part.kind) {
        case Part::Kind::Text:
            text += part.text;
            break;
        case Part::Kind::Variable:
            text += QStringLiteral("{{") + part.text + QStringLiteral("}}");
            break;
        case Part::Kind::Seq:
            text += QStringLiteral("{{seq}}");
            break;
        case Part::Kind::Uuid:
            text += QStringLiteral("{{uuid}}");
            break;
        case Part::Kind::Now:
            text += QStringLiteral("{{now}}");
            break;
        case Part::Kind::Random:
            text += QStringLiteral("{{random %1 %2}}").arg(part.low).arg(part.high);
            break;
        }
    }
    return text;
}

bool isBuiltIn(const QString &name)
{
    return name == QLatin1String("seq") || name == QLatin1String("uuid") || name == QLatin1String("now")
           || name == QLatin1String("random");
}

bool isName(QStringView name)
{
    if (name.isEmpty() || name.size() > 128 || !isNameStart(name.front()))
        return false;
    for (QChar c : name) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

// The column is firstColumn plus the offset of the "{{", so with firstColumn 8 and "{{" at offset
// 3 the problem points at column 11.
std::optional<Template> parse(QStringView text, int firstColumn, Problem &problem)
{
    Template result;
    qsizetype copied = 0;
    qsizetype at = text.indexOf(u"{{");
    while (at >= 0) {
        qsizetype pos = at + 2;
        while (pos < text.size() && text[pos] == u' ')
            ++pos;
        // "{{}}" and "{{ 1}}" stay literal. The search resumes one character later, so in "{{{a}}"
        // the first "{" is text and "{{a}}" is a placeholder.
        if (pos >= text.size() || !isNameStart(text[pos])) {
            // Braces without a name: ordinary text.
            at = text.indexOf(u"{{", at + 1);
            continue;
        }
        const qsizetype close = text.indexOf(u"}}", pos);
        const qsizetype nextOpen = text.indexOf(u"{{", pos);
        const int column = firstColumn + int(at);
        // A "{{" before the closing "}}" makes the first one unclosed, as in "{{a {{b}}". The
        // message quotes at most 40 characters, up to that "{{" or the end of the text.
        if (close < 0 || (nextOpen >= 0 && nextOpen < close)) {
            problem = {column,
                       QStringLiteral("the placeholder \"%1\" is not closed with }}")
                           .arg(text.mid(at, std::min<qsizetype>(40, (nextOpen >= 0 ? nextOpen : text.size()) - at))
                                    .toString()
                                    .trimmed())};
            return std::nullopt;
        }
        // pos is at a name-start character, which cannot begin "}}", so the split yields at least
        // one word and first() is safe.
        const QStringList words = text.mid(pos, close - pos).toString().split(u' ', Qt::SkipEmptyParts);
        const QString &name = words.first();
        Part part;
        part.column = column;
        if (!isName(name)) {
            problem = {
                column,
                QStringLiteral("\"{{%1}}\": a name holds letters, digits, _, - and . only").arg(words.join(u' '))};
            return std::nullopt;
        }
        if (name == QLatin1String("random")) {
            std::optional<qint64> low, high;
            // Exactly two whole numbers are needed, and "{{random 5 5}}" is allowed.
            if (words.size() == 3) {
                low = wholeNumber(words[1]);
                high = wholeNumber(words[2]);
            }
            if (!low || !high || *low > *high) {
                problem = {
                    column,
                    QStringLiteral("\"{{%1}}\": write {{random A B}} with whole numbers A <= B").arg(words.join(u' '))};
                return std::nullopt;
            }
            part.kind = Part::Kind::Random;
            part.low = *low;
            part.high = *high;
        } else if (words.size() > 1) {
            problem = {column, QStringLiteral("\"{{%1}}\": only {{random A B}} takes values").arg(words.join(u' '))};
            return std::nullopt;
        } else if (name == QLatin1String("seq")) {
            part.kind = Part::Kind::Seq;
        } else if (name == QLatin1String("uuid")) {
            part.kind = Part::Kind::Uuid;
        } else if (name == QLatin1String("now")) {
            part.kind = Part::Kind::Now;
        } else {
            // Any other valid name, known or not, becomes a variable. An unknown one renders as an
            // empty string.
            part.kind = Part::Kind::Variable;
            part.text = name;
        }
        // The literal since the last placeholder includes any braces skipped above.
        appendText(result.parts, text.mid(copied, at - copied));
        result.parts.append(part);
        copied = close + 2;
        at = text.indexOf(u"{{", copied);
    }
    appendText(result.parts, text.mid(copied));
    return result;
}

// Returns an empty string when the value is acceptable; otherwise it describes the first bad
// character. A tab is below 0x20, so it gives "the control character U+0009"; NEL, LS and PS count
// as line breaks.
QString forbiddenCharacter(QStringView value)
{
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029 || u == 0x85)
            return QStringLiteral("a line break");
        if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            return QStringLiteral("the control character U+%1")
                .arg(QString::number(int(u), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
    return {};
}

bool holdsDirective(const QString &value)
{
    // Without a '!' the directive parser is skipped. Otherwise the value counts if take() changed
    // the copy or reported an error.
    if (!value.contains(u'!'))
        return false;
    QString rest = value;
    const RequestDirectives found = RequestDirectives::take(rest);
    return rest != value || !found.error.isEmpty();
}

// A row value hides a shared variable of the same name. Either pointer may be null.
std::optional<QString> Values::variable(const QString &name) const
{
    if (row) {
        if (const auto found = row->constFind(name); found != row->cend())
            return *found;
    }
    if (variables) {
        if (const auto found = variables->constFind(name); found != variables->cend())
            return *found;
    }
    return std::nullopt;
}

QString Values::uuid() const
{
    // Cached in the Values object, so every {{uuid}} rendered with it gets the same text; now()
    // works the same way.
    if (m_uuid.isEmpty())
        m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return m_uuid;
}

QString Values::now() const
{
    if (m_now.isEmpty())
        m_now = QDateTime::currentDateTime()
                    .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                    .toString(Qt::ISODateWithMs);
    return m_now;
}

// The cache is per (low, high) pair: two {{random 1 6}} get one number, while {{random 0 6}} draws
// its own.
QString Values::random(qint64 low, qint64 high) const
{
    for (const auto &made : m_random) {
        if (made.first == std::pair(low, high))
            return made.second;
    }
    // bounded() cannot take the whole 64-bit range: draw the offset from low.
    const quint64 span = quint64(high) - quint64(low);
    // Unsigned arithmetic keeps the span from overflowing. For -5..5 the span is 10 and
    // bounded(11) gives an offset of 0..10, so the value is -5..5. For the full qint64 range
    // span+1 would wrap to 0, so generate64() is used instead.
    const quint64 offset =
        span == ~quint64(0) ? QRandomGenerator::global()->generate64() : QRandomGenerator::global()->bounded(span + 1);
    QString value = QString::number(qint64(quint64(low) + offset));
    m_random.append({{low, high}, value});
    return value;
}

QString render(const Template &text, const Values &values, Escape escape)
{
    QString result;
    for (const Part &part : text.parts) {
        QString piece;
        switch (part.kind) {
        case Part::Kind::Text:
            result += part.text;
            continue;
        case Part::Kind::Variable:
            piece = values.variable(part.text).value_or(QString());
            break;
        case Part::Kind::Seq:
            piece = QString::number(values.seq);
            break;
        case Part::Kind::Uuid:
            piece = values.uuid();
            break;
        case Part::Kind::Now:
            piece = values.now();
            break;
        case Part::Kind::Random:
            piece = values.random(part.low, part.high);
            break;
        }
        // With Escape::Regex a value such as "a.b" matches only itself, while the template's own
        // text stays a pattern.
        result += escape == Escape::Regex ? QRegularExpression::escape(piece) : piece;
    }
    return result;
}

} // namespace Placeholders
