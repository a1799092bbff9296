/*
 * Parses and checks reply expectations, lines such as expect status 0 or expect text contains "X".
 * parse reads a line with the Reader cursor into an Expectation, turning quoted values and
 * patterns into placeholder templates, and refuses bad input with a 1-based column. List::check
 * later fills those templates from a pass's values, compares them with a Reply and gathers one
 * Failure for each unmet expectation. Both replyOf overloads build that Reply, one from a waited
 * client call and one from a received reply. shortened, quotedShown, gotText and firstDifference
 * shape what a failure shows.
 */
#include "requests/expectations.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/reply_receiver.h"
#include "gateway/core/gateway_error.h"
#include "requests/request_send.h"

namespace Expect {

namespace {
// Every field a reply block can show besides the two statuses.
const QStringList &knownFields()
{
    // parse matches these names case-insensitively but stores the spelling from this list, so
    // check compares them exactly against reply.fieldNames.
    static const QStringList fields{QStringLiteral("CI"),     QStringLiteral("AgeGen"), QStringLiteral("CacheIndex"),
                                    QStringLiteral("Tag"),    QStringLiteral("Term"),   QStringLiteral("Vondrel"),
                                    QStringLiteral("Server"), QStringLiteral("Key")};
    return fields;
}

// One hour in nanoseconds (3.6e12), the upper bound for expect within.
constexpr qint64 MaxWithinNs = qint64(3600) * 1'000'000'000;

// Reads an expectation line left to right; positions are 0-based, columns 1-based.
class Reader
{
public:
    // Keeps a reference to the line, so the string must outlive the Reader; parse's own argument
    // does.
    explicit Reader(const QString &line)
        : m_line(line)
    {
    }

    void skipBlanks()
    {
        while (m_pos < m_line.size() && (m_line[m_pos] == u' ' || m_line[m_pos] == u'\t'))
            ++m_pos;
    }
    bool atEnd()
    {
        // Skipping blanks here means trailing blanks after an expectation are accepted.
        skipBlanks();
        return m_pos >= m_line.size();
    }
    int column() const { return int(m_pos) + 1; }
    qsizetype pos() const { return m_pos; }
    QChar peek() const { return m_pos < m_line.size() ? m_line[m_pos] : QChar(); }
    void advance(qsizetype count = 1) { m_pos += count; }
    QStringView rest() const { return QStringView(m_line).mid(m_pos); }

    // The next run of characters up to a blank (or `stop`).
    QString word(QChar stop = QChar())
    {
        // A non-null stop ends the word early, as for NAME=VALUE written without blanks; the stop
        // character itself is left for the caller.
        skipBlanks();
        const qsizetype start = m_pos;
        while (m_pos < m_line.size() && m_line[m_pos] != u' ' && m_line[m_pos] != u'\t'
               && (stop.isNull() || m_line[m_pos] != stop))
            ++m_pos;
        return m_line.mid(start, m_pos - start);
    }

    // A double-quoted text with \" \\ \n \t; the reader stands on the opening quote.
    std::optional<QString> quoted(Problem &problem)
    {
        // The opening quote's column is kept for the unclosed-text message, while an unknown
        // escape is reported at its backslash. Example: "a\"b" yields a"b.
        const int openColumn = column();
        advance();
        QString text;
        while (m_pos < m_line.size()) {
            const QChar c = m_line[m_pos];
            if (c == u'"') {
                advance();
                return text;
            }
            if (c == u'\\') {
                // A backslash as the line's last character gets a null next, which falls to
                // default and names an empty escape.
                const QChar next = m_pos + 1 < m_line.size() ? m_line[m_pos + 1] : QChar();
                switch (next.unicode()) {
                case u'"':
                case u'\\':
                    text += next;
                    break;
                case u'n':
                    text += u'\n';
                    break;
                case u't':
                    text += u'\t';
                    break;
                default:
                    problem = {column(),
                               QStringLiteral("unknown escape \\%1 in the quoted text (use \\\", \\\\, \\n or \\t)")
                                   .arg(next.isNull() ? QString() : QString(next))};
                    return std::nullopt;
                }
                // Steps over both the backslash and the escaped character.
                advance(2);
                continue;
            }
            text += c;
            advance();
        }
        problem = {openColumn, QStringLiteral("the quoted text is not closed with \"")};
        return std::nullopt;
    }

private:
    const QString &m_line;
    qsizetype m_pos = 0;
};

// toInt accepts a leading '+', so that is refused separately, and the range check keeps the value
// within qint16: "-1" gives -1, while "+5" and "40000" give nothing.
std::optional<qint16> statusNumber(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < -32768 || value > 32767 || text.startsWith(u'+'))
        return std::nullopt;
    return qint16(value);
}

// The number is the leading run of digits and dots, and the unit is everything after it, which
// must be exactly ms, s or m. "1.5s" gives 1.5 × 1e9 = 1500000000 ns and "200ms" gives 200000000
// ns. "0s", a value above one hour and a text without digits are refused.
std::optional<qint64> withinNs(const QString &text)
{
    qsizetype unitAt = 0;
    while (unitAt < text.size() && (text[unitAt].isDigit() || text[unitAt] == u'.'))
        ++unitAt;
    const QString unit = text.mid(unitAt);
    bool ok = false;
    const double number = text.left(unitAt).toDouble(&ok);
    if (!ok || unitAt == 0)
        return std::nullopt;
    double factor = 0;
    if (unit == QLatin1String("ms"))
        factor = 1e6;
    else if (unit == QLatin1String("s"))
        factor = 1e9;
    else if (unit == QLatin1String("m"))
        factor = 60e9;
    else
        return std::nullopt;
    const double ns = number * factor;
    if (!(ns > 0) || ns > double(MaxWithinNs))
        return std::nullopt;
    // Any fraction of a nanosecond is dropped.
    return qint64(ns);
}

QString durationText(qint64 ns)
{
    // Whole seconds print as seconds, otherwise as milliseconds, with three decimals unless whole:
    // 2000000000 gives "2 s", 200000000 gives "200 ms" and 1500000 gives "1.500 ms".
    if (ns % 1'000'000'000 == 0)
        return QString::number(ns / 1'000'000'000) + QStringLiteral(" s");
    return QString::number(double(ns) / 1e6, 'f', ns % 1'000'000 == 0 ? 0 : 3) + QStringLiteral(" ms");
}

QString quotedShown(QStringView text)
{
    return QLatin1Char('"') + shortened(text) + QLatin1Char('"');
}

std::optional<Placeholders::Template> placeholdersIn(const QString &text, int column, Problem &problem)
{
    Placeholders::Problem found;
    auto parsed = Placeholders::parse(text, column, found);
    if (!parsed)
        problem = {found.column, found.message};
    return parsed;
}

// What came, for a text that did not meet a contains or matches: its first line and its size.
QString gotText(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("an empty text");
    // A one-line text is shown whole, up to ShownLength; otherwise only its first line with the
    // count, so "OK" followed by two more lines shows "OK" (first of 3 lines).
    const QStringList lines = text.split(u'\n');
    if (lines.size() == 1)
        return quotedShown(text);
    return QStringLiteral("%1 (first of %2 lines)").arg(quotedShown(lines.first())).arg(lines.size());
}

// The first line where two texts differ, both sides shown.
Failure firstDifference(const QString &expectation, const QString &expected, const QString &got)
{
    const QStringList want = expected.split(u'\n');
    const QStringList have = got.split(u'\n');
    if (want.size() == 1 && have.size() == 1)
        return {expectation, quotedShown(expected), quotedShown(got)};
    for (qsizetype i = 0; i < std::max(want.size(), have.size()); ++i) {
        if (i < want.size() && i < have.size() && want[i] == have[i])
            continue;
        const QString line = QStringLiteral("line %1: ").arg(i + 1);
        return {expectation, line + (i < want.size() ? quotedShown(want[i]) : QStringLiteral("no more lines")),
                line + (i < have.size() ? quotedShown(have[i]) : QStringLiteral("no more lines"))};
    }
    return {expectation, quotedShown(expected), quotedShown(got)};
}
} // namespace

namespace {
// A template's text; one without placeholders is its literal as it is, without a copy.
QString textOf(const Placeholders::Template &text, const Placeholders::Values &values)
{
    // A single literal part is returned directly; an empty template, as from an empty quoted text,
    // gives an empty string; anything else is rendered with the pass's values.
    if (text.parts.size() == 1 && text.parts.first().kind == Placeholders::Part::Kind::Text)
        return text.parts.first().text;
    if (text.parts.isEmpty())
        return QString();
    return Placeholders::render(text, values);
}
} // namespace

QString shortened(QStringView text)
{
    // Control characters become \n, \r, \t or \xNN so a failure stays on one line; once the shown
    // text passes ShownLength it is cut to ShownLength - 1 characters plus an ellipsis.
    QString shown;
    for (QChar c : text) {
        if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (c == u'\r')
            shown += QStringLiteral("\\r");
        else if (c == u'\t')
            shown += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            shown += c;
        if (shown.size() > ShownLength)
            return shown.left(ShownLength - 1) + QChar(0x2026);
    }
    return shown;
}

std::optional<Expectation> parse(const QString &line, Problem &problem)
{
    // Each branch below leaves the Reader just past what it read, and the check at the end refuses
    // anything left on the line. On a refusal, `problem` holds a column and a message.
    Reader in(line);
    Expectation e;
    // source is what a failure quotes as the expectation.
    e.source = line.trimmed();
    // Blanks are skipped first, so the column names the first word rather than the line's start.
    const int expectColumn = (in.skipBlanks(), in.column());
    if (in.word().compare(QLatin1String("expect"), Qt::CaseInsensitive) != 0) {
        problem = {expectColumn, QStringLiteral("an expectation starts with \"expect\"")};
        return std::nullopt;
    }
    in.skipBlanks();
    const int whatColumn = in.column();
    const QString what = in.word().toLower();
    if (what.isEmpty()) {
        problem = {whatColumn, QStringLiteral("expect what? one of status, substatus, text, field, within")};
        return std::nullopt;
    }

    if (what == QLatin1String("status") || what == QLatin1String("substatus")) {
        in.skipBlanks();
        const int column = in.column();
        const QString value = in.word();
        // STATUS/SUBSTATUS splits at the first slash: "-1/5" gives status -1 and substatus 5, and
        // "-1/" is refused because an empty text is no number.
        const qsizetype slash = value.indexOf(u'/');
        std::optional<qint16> first = statusNumber(slash < 0 ? value : value.left(slash));
        std::optional<qint16> second;
        if (slash >= 0)
            second = statusNumber(value.mid(slash + 1));
        if (what == QLatin1String("status")) {
            if (!first || (slash >= 0 && !second)) {
                problem = {column, QStringLiteral("expect status wants a whole number from -32768 to 32767, or "
                                                  "STATUS/SUBSTATUS, not \"%1\"")
                                       .arg(value)};
                return std::nullopt;
            }
            e.kind = Expectation::Kind::Status;
            e.status = *first;
            // Without a slash subStatus stays empty, and check then ignores the reply's substatus.
            e.subStatus = second;
        } else {
            if (!first || slash >= 0) {
                problem = {column,
                           QStringLiteral("expect substatus wants a whole number from -32768 to 32767, not \"%1\"")
                               .arg(value)};
                return std::nullopt;
            }
            e.kind = Expectation::Kind::SubStatus;
            e.subStatus = *first;
        }
    } else if (what == QLatin1String("text")) {
        in.skipBlanks();
        const int opColumn = in.column();
        const QString op = in.word().toLower();
        if (op == QLatin1String("contains") || op == QLatin1String("equals")) {
            e.kind = op == QLatin1String("contains") ? Expectation::Kind::TextContains : Expectation::Kind::TextEquals;
            in.skipBlanks();
            if (in.peek() != u'"') {
                problem = {in.column(),
                           QStringLiteral("expect text %1 wants a quoted text, as in \"PAYDAY=\"").arg(op)};
                return std::nullopt;
            }
            // One past the opening quote, where the text's first character stands.
            const int textColumn = in.column() + 1;
            const std::optional<QString> text = in.quoted(problem);
            if (!text)
                return std::nullopt;
            // contains with an empty text would hold for every reply, so it is refused; equals
            // with an empty text demands an empty reply text.
            if (e.kind == Expectation::Kind::TextContains && text->isEmpty()) {
                problem = {textColumn - 1, QStringLiteral("expect text contains wants a text that is not empty")};
                return std::nullopt;
            }
            // Columns inside a text with escapes are approximate; a placeholder's own is exact without.
            auto value = placeholdersIn(*text, textColumn, problem);
            if (!value)
                return std::nullopt;
            e.value = std::move(*value);
        } else if (op == QLatin1String("matches")) {
            e.kind = Expectation::Kind::TextMatches;
            in.skipBlanks();
            if (in.peek() != u'/') {
                problem = {in.column(), QStringLiteral("expect text matches wants /REGULAR EXPRESSION/ with optional "
                                                       "flags i, m, s, x")};
                return std::nullopt;
            }
            const int openColumn = in.column();
            // rest starts just after the opening slash.
            const QStringView rest = in.rest().mid(1);
            // The pattern runs to the last '/' of the line; what follows it are flags.
            const qsizetype close = rest.lastIndexOf(u'/');
            if (close < 0) {
                problem = {openColumn, QStringLiteral("the regular expression is not closed with /")};
                return std::nullopt;
            }
            const QString pattern = rest.left(close).toString();
            // close + 2 steps over the opening slash, the pattern and the closing slash, leaving
            // the reader on the flags: /a\/b/i gives the pattern a\/b and the flags i.
            in.advance(close + 2);
            const int flagsColumn = in.column();
            const QString flags = in.word();
            e.flags = flags;
            for (qsizetype i = 0; i < flags.size(); ++i) {
                switch (flags[i].unicode()) {
                case u'i':
                    e.options |= QRegularExpression::CaseInsensitiveOption;
                    break;
                case u'm':
                    e.options |= QRegularExpression::MultilineOption;
                    break;
                case u's':
                    e.options |= QRegularExpression::DotMatchesEverythingOption;
                    break;
                case u'x':
                    e.options |= QRegularExpression::ExtendedPatternSyntaxOption;
                    break;
                default:
                    problem = {flagsColumn + int(i), QStringLiteral("unknown flag \"%1\" after the regular expression "
                                                                    "(use i, m, s or x)")
                                                         .arg(flags[i])};
                    return std::nullopt;
                }
            }
            // Flags are checked first, so a bad flag is reported even when the pattern is empty.
            if (pattern.isEmpty()) {
                problem = {openColumn, QStringLiteral("the regular expression is empty")};
                return std::nullopt;
            }
            auto value = placeholdersIn(pattern, openColumn + 1, problem);
            if (!value)
                return std::nullopt;
            e.value = std::move(*value);
            // A pattern with placeholders is checked with each standing for a plain word; the value
            // itself is matched as literal text.
            const Placeholders::Values none;
            Placeholders::Template sample = e.value;
            for (Placeholders::Part &part : sample.parts) {
                if (part.kind != Placeholders::Part::Kind::Text)
                    part = Placeholders::Part{Placeholders::Part::Kind::Text, QStringLiteral("x")};
            }
            // Rendered with no values, since every placeholder part has become text; only the
            // pattern's syntax is tested here.
            const QRegularExpression regex(Placeholders::render(sample, none), e.options);
            if (!regex.isValid()) {
                // The offset is exact up to the first placeholder; past it, the pattern's start is named.
                const int offset = std::max(0, int(regex.patternErrorOffset()));
                // exact is the number of pattern characters before the first placeholder, or the
                // whole pattern plus one when there is none. An error offset below it is added to
                // the pattern's first column; any other offset falls back to that column.
                const qsizetype exact = e.value.hasPlaceholders() && !e.value.parts.isEmpty()
                                                && e.value.parts.first().kind == Placeholders::Part::Kind::Text
                                            ? e.value.parts.first().text.size()
                                            : (e.value.hasPlaceholders() ? 0 : pattern.size() + 1);
                problem = {openColumn + 1 + (offset < exact ? offset : 0),
                           QStringLiteral("bad regular expression: %1").arg(regex.errorString())};
                return std::nullopt;
            }
            // A fixed pattern is compiled and optimized once here; a pattern with placeholders is
            // rebuilt in check from each pass's values.
            if (!e.value.hasPlaceholders()) {
                e.regex = regex;
                e.regex.optimize();
            }
        } else {
            problem = {opColumn,
                       op.isEmpty()
                           ? QStringLiteral("expect text wants contains, equals or matches")
                           : QStringLiteral("expect text wants contains, equals or matches, not \"%1\"").arg(op)};
            return std::nullopt;
        }
    } else if (what == QLatin1String("field")) {
        e.kind = Expectation::Kind::Field;
        in.skipBlanks();
        const int nameColumn = in.column();
        // The name stops at a blank or '=', so Server=PAYROLL and Server = PAYROLL both read the
        // name Server.
        const QString name = in.word(u'=');
        if (name.isEmpty()) {
            problem = {nameColumn,
                       QStringLiteral("expect field wants NAME = VALUE, as in: expect field Server = PAYROLL")};
            return std::nullopt;
        }
        for (const QString &known : knownFields()) {
            if (known.compare(name, Qt::CaseInsensitive) == 0)
                e.field = known;
        }
        if (e.field.isEmpty()) {
            problem = {nameColumn, QStringLiteral("unknown reply field \"%1\" (fields: %2)")
                                       .arg(name, knownFields().join(QStringLiteral(", ")))};
            return std::nullopt;
        }
        in.skipBlanks();
        if (in.peek() != u'=') {
            problem = {in.column(),
                       QStringLiteral("expect field wants NAME = VALUE, as in: expect field Server = PAYROLL")};
            return std::nullopt;
        }
        in.advance();
        in.skipBlanks();
        const int valueColumn = in.column();
        QString value;
        if (in.peek() == u'"') {
            const std::optional<QString> text = in.quoted(problem);
            if (!text)
                return std::nullopt;
            value = *text;
        } else {
            // Unquoted, the value is the rest of the line trimmed, inner blanks kept, and the
            // reader moves to the end so nothing is left over.
            value = in.rest().toString().trimmed();
            in.advance(in.rest().size());
        }
        auto parsed = placeholdersIn(value, valueColumn, problem);
        if (!parsed)
            return std::nullopt;
        e.value = std::move(*parsed);
    } else if (what == QLatin1String("within")) {
        e.kind = Expectation::Kind::Within;
        in.skipBlanks();
        const int column = in.column();
        const QString value = in.word();
        const std::optional<qint64> ns = withinNs(value);
        if (!ns) {
            problem = {
                column,
                QStringLiteral("expect within wants a time above 0 and up to 1 h such as 200ms, 2s or 1.5s, not \"%1\"")
                    .arg(value)};
            return std::nullopt;
        }
        e.withinNs = *ns;
    } else {
        problem = {
            whatColumn,
            QStringLiteral("unknown expectation \"%1\" (expected status, substatus, text, field or within)").arg(what)};
        return std::nullopt;
    }

    // atEnd skips blanks, so only non-blank leftovers are refused, and they are shown shortened.
    if (!in.atEnd()) {
        problem = {in.column(),
                   QStringLiteral("unexpected \"%1\" after the expectation").arg(shortened(in.rest().trimmed()))};
        return std::nullopt;
    }
    return e;
}

QString Result::text() const
{
    // Either a count of met expectations, in the singular for one, or one line for each failure,
    // with the met ones left unnamed.
    if (failures.isEmpty())
        return checked == 1 ? QStringLiteral("1 expectation met") : QStringLiteral("%1 expectations met").arg(checked);
    QStringList lines;
    for (const Failure &failure : failures)
        lines.append(QStringLiteral("%1: expected %2, got %3").arg(failure.expectation, failure.expected, failure.got));
    return lines.join(u'\n');
}

bool List::judgesStatus() const
{
    // Only a status expectation counts; a list with substatus alone gives false.
    for (const Expectation &e : m_items) {
        if (e.kind == Expectation::Kind::Status)
            return true;
    }
    return false;
}

QStringList List::variables() const
{
    // Placeholder names from all expectations, each once, in the order first seen.
    QStringList names;
    for (const Expectation &e : m_items) {
        for (const QString &name : e.value.variables()) {
            if (!names.contains(name))
                names.append(name);
        }
    }
    return names;
}

Result List::check(const Reply &given, const Placeholders::Values &values) const
{
    const Reply &reply = given;
    // The console's replies break lines with CR LF; read as LF, "^…$" with m and multi-line texts match
    // line by line whatever the gateway used. Made once, and only when a text is looked at.
    std::optional<Reply> normalized;
    auto withLf = [&]() -> const Reply & {
        // A reply without CR is used as given; otherwise one converted copy is made on first use
        // and shared by the later text checks.
        if (!given.text.contains(u'\r'))
            return given;
        if (!normalized) {
            normalized = given;
            normalized->text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        }
        return *normalized;
    };
    Result result;
    // Every expectation is checked rather than stopping at the first failure, so checked is the
    // list's size and failures keep the list's order.
    for (const Expectation &e : m_items) {
        ++result.checked;
        switch (e.kind) {
        case Expectation::Kind::Status: {
            // Without an expected substatus only the status is compared.
            const bool met = reply.status == e.status && (!e.subStatus || reply.subStatus == *e.subStatus);
            if (!met) {
                const QString want = e.subStatus ? QStringLiteral("status %1/%2").arg(e.status).arg(*e.subStatus)
                                                 : QStringLiteral("status %1").arg(e.status);
                QString got = QStringLiteral("status %1/%2").arg(reply.status).arg(reply.subStatus);
                // For a non-zero status the first line of the text, which replyOf fills with the
                // error text, is added to what was got.
                if (reply.status != 0 && !reply.text.isEmpty())
                    got += QLatin1Char(' ') + quotedShown(reply.text.section(u'\n', 0, 0));
                result.failures.append({e.source, want, got});
            }
            break;
        }
        case Expectation::Kind::SubStatus:
            // parse sets subStatus for every expectation of this kind.
            if (reply.subStatus != *e.subStatus)
                result.failures.append({e.source, QStringLiteral("substatus %1").arg(*e.subStatus),
                                        QStringLiteral("substatus %1").arg(reply.subStatus)});
            break;
        case Expectation::Kind::TextContains: {
            // The text checks shadow reply with the LF form; the status, field and within checks
            // read the reply as given.
            const Reply &reply = withLf();
            const QString wanted = textOf(e.value, values);
            if (!reply.text.contains(wanted))
                result.failures.append(
                    {e.source, QStringLiteral("a text containing ") + quotedShown(wanted), gotText(reply.text)});
            break;
        }
        case Expectation::Kind::TextEquals: {
            const Reply &reply = withLf();
            const QString wanted = textOf(e.value, values);
            if (reply.text != wanted)
                result.failures.append(firstDifference(e.source, wanted, reply.text));
            break;
        }
        case Expectation::Kind::TextMatches: {
            const Reply &reply = withLf();
            QRegularExpression regex = e.regex;
            // A pattern with placeholders is rebuilt with its values escaped for regular
            // expressions, so a value a.b matches only the literal a.b; a rebuilt pattern that
            // does not compile is reported as a failure of this reply.
            if (e.value.hasPlaceholders())
                regex =
                    QRegularExpression(Placeholders::render(e.value, values, Placeholders::Escape::Regex), e.options);
            if (!regex.isValid()) {
                result.failures.append({e.source, QStringLiteral("a valid regular expression"),
                                        QStringLiteral("\"%1\" after its placeholders were filled: %2")
                                            .arg(shortened(regex.pattern()), regex.errorString())});
            } else if (!regex.match(reply.text).hasMatch()) {
                result.failures.append(
                    {e.source, QStringLiteral("a text matching /%1/%2").arg(shortened(regex.pattern()), e.flags),
                     gotText(reply.text)});
            }
            break;
        }
        case Expectation::Kind::Field: {
            const QString wanted = textOf(e.value, values);
            // Looked up by the canonical name; the value is read at the same index, and value(at)
            // gives an empty string when fieldValues is shorter.
            const qsizetype at = reply.fieldNames.indexOf(e.field);
            if (at < 0) {
                result.failures.append({e.source, QStringLiteral("%1 = %2").arg(e.field, quotedShown(wanted)),
                                        QStringLiteral("a reply without the field %1").arg(e.field)});
            } else if (reply.fieldValues.value(at) != wanted) {
                result.failures.append(
                    {e.source, QStringLiteral("%1 = %2").arg(e.field, quotedShown(wanted)),
                     QStringLiteral("%1 = %2").arg(e.field, quotedShown(reply.fieldValues.value(at)))});
            }
            break;
        }
        case Expectation::Kind::Within:
            // A reply taking exactly the limit still meets it; the got side shows milliseconds
            // with three decimals.
            if (reply.elapsedNs > e.withinNs)
                result.failures.append(
                    {e.source, QStringLiteral("a reply within ") + durationText(e.withinNs),
                     QStringLiteral("a reply after %1 ms").arg(double(reply.elapsedNs) / 1e6, 0, 'f', 3)});
            break;
        }
    }
    return result;
}

Reply replyOf(GatewayClient &client, const RequestSend::Call &call, qint64 elapsedNs)
{
    // Field names come from the waited variant of the call and values from waitedValues, so a
    // field expectation pairs them by index; for status 0 the text is the call's request field.
    Reply reply;
    reply.status = call.replyStatus;
    reply.subStatus = call.replySubStatus;
    reply.fieldNames = RequestSend::waitedVariant(call).fieldNames;
    reply.fieldValues = RequestSend::waitedValues(call);
    reply.elapsedNs = elapsedNs;
    if (call.replyStatus == 0) {
        reply.text = call.request;
    } else {
        // The error block's text; one the library cannot give stays empty.
        caughtError([&]() {
            qint16 sub = call.replySubStatus;
            reply.text = client.ErrorText(call.replyStatus, sub);
        });
    }
    return reply;
}

Reply replyOf(const ReceivedReply &received, qint64 elapsedNs)
{
    // The received reply carries its own text and values; only the field names come from the
    // variant of its method.
    Reply reply;
    reply.status = received.status;
    reply.subStatus = received.subStatus;
    reply.fieldNames = RequestSend::replyVariant(received.method).fieldNames;
    reply.fieldValues = received.values;
    reply.text = received.text;
    reply.elapsedNs = elapsedNs;
    return reply;
}

} // namespace Expect
