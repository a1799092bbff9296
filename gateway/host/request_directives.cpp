/*
 * Finds directives in a request's text, removes them and returns their parsed values. take() scans
 * from one '!' to the next. At each one, readDirective() says whether a directive starts there and
 * how many characters it covers, and take() copies only the text between covered spans. Any
 * malformed directive records the first error and cancels all the others.
 */
#include "gateway/host/request_directives.h"

#include "gateway/core/gateway_status.h"

namespace {
bool endsToken(QChar c)
{
    // A value ends at whitespace or the next '!', so directives may sit back to back, as in
    // "!delay=5!size=3".
    return c.isSpace() || c == u'!';
}

// A whole number made of an optional '-' and 1..9 digits.
std::optional<qint64> wholeNumber(QStringView text, bool allowNegative)
{
    // The sign is only stripped, never applied: "-7" yields 7 and the caller negates it. Nine
    // digits at most keep the value below one billion.
    if (text.startsWith(u'-') && allowNegative)
        text = text.mid(1);
    else if (text.startsWith(u'-'))
        return std::nullopt;
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    return text.toLongLong();
}

std::optional<qint16> statusNumber(QStringView text)
{
    const bool negative = text.startsWith(u'-');
    const auto value = wholeNumber(text, true);
    if (!value)
        return std::nullopt;
    // For "-32768", wholeNumber gives 32768, negated here to -32768, the lowest value that fits.
    const qint64 signedValue = negative ? -*value : *value;
    if (signedValue < -32768 || signedValue > 32767)
        return std::nullopt;
    return qint16(signedValue);
}

enum class Name { Delay, Status, Size };

struct Valued
{
    QStringView word;
    Name name;
};
constexpr Valued ValuedNames[] = {{u"delay", Name::Delay}, {u"status", Name::Status}, {u"size", Name::Size}};
constexpr QStringView NoReply = u"noreply";

// Reads the directive whose '!' stands at `at`, if one does, into `found`. Returns the characters it
// covers including the '!', or 0 when this '!' starts ordinary text. Looks only at the directive's
// own characters, so a scan over the whole text stays linear.
qsizetype readDirective(QStringView text, qsizetype at, RequestDirectives &found)
{
    const QStringView rest = text.mid(at + 1);
    // Only the first failure is kept; later malformed directives are still consumed.
    auto fail = [&found](QStringView token, const QString &why) {
        if (found.error.isEmpty())
            found.error = GatewayStatus::shown(token) + QStringLiteral(": ") + why;
    };

    // "!noreply" must end the text or meet a blank or '!', so "!noreplyx" falls through and,
    // matching no valued name, stays ordinary text.
    if (rest.startsWith(NoReply, Qt::CaseInsensitive)
        && (rest.size() == NoReply.size() || endsToken(rest.at(NoReply.size())))) {
        found.noReply = true;
        return 1 + NoReply.size();
    }
    for (const Valued &valued : ValuedNames) {
        if (!rest.startsWith(valued.word, Qt::CaseInsensitive))
            continue;
        const QStringView after = rest.mid(valued.word.size());
        if (!after.isEmpty() && after.at(0) != u'=' && !endsToken(after.at(0)))
            return 0; // a longer word such as "!delayed": ordinary text
        qsizetype end = 0;
        while (end < after.size() && !endsToken(after.at(end)))
            ++end;
        const qsizetype length = 1 + valued.word.size() + end;
        const QStringView token = text.mid(at, length);
        // A known name without '=', such as a lone "!size", is still consumed and removed while
        // the error is recorded.
        if (after.isEmpty() || after.at(0) != u'=') {
            fail(token, QStringLiteral("missing '=' and value"));
            return length;
        }
        // The value skips the '=' and stops where the token ends. For "!delay=250 x", after is
        // "=250 x", end is 4 and value is "250"; an empty value fails to parse.
        const QStringView value = after.mid(1, end - 1);
        switch (valued.name) {
        case Name::Delay: {
            const auto ms = wholeNumber(value, false);
            if (ms && *ms <= GatewayStatus::MaxDelayMs)
                found.delayMs = int(*ms);
            else
                fail(token, QStringLiteral("the delay must be a whole number of milliseconds from 0 to %1")
                                .arg(GatewayStatus::MaxDelayMs));
            break;
        }
        case Name::Size: {
            const auto size = wholeNumber(value, false);
            if (size && *size <= GatewayStatus::MaxReplySize)
                found.size = int(*size);
            else
                fail(token, QStringLiteral("the size must be a whole number of characters from 0 to %1")
                                .arg(GatewayStatus::MaxReplySize));
            break;
        }
        case Name::Status: {
            const qsizetype comma = value.indexOf(u',');
            // Without a comma the substatus is 0. With one, both halves must parse, so "5,12,3"
            // fails on "12,3".
            const auto status = statusNumber(comma < 0 ? value : value.left(comma));
            const auto sub = comma < 0 ? std::optional<qint16>(0) : statusNumber(value.mid(comma + 1));
            if (status && sub) {
                found.status = *status;
                found.subStatus = *sub;
            } else {
                fail(token, QStringLiteral("give status and substatus as whole numbers from -32768 to "
                                           "32767, e.g. !status=5,12"));
            }
            break;
        }
        }
        return length;
    }
    return 0;
}
} // namespace

RequestDirectives RequestDirectives::take(QString &request)
{
    RequestDirectives found;
    // With no '!' nothing can be a directive, and the request is returned without copying.
    qsizetype at = request.indexOf(u'!');
    if (at < 0)
        return found;

    // The text is copied once, piece by piece, leaving out each directive: removing them in place
    // would move the rest of the text once per directive.
    const QStringView text(request);
    QString left;
    left.reserve(request.size());
    qsizetype copiedUpTo = 0;
    bool removedAny = false;
    while (at >= 0) {
        const qsizetype length = readDirective(text, at, found);
        if (length > 0) {
            left.append(text.mid(copiedUpTo, at - copiedUpTo));
            copiedUpTo = at + length;
            removedAny = true;
            at = request.indexOf(u'!', copiedUpTo);
        } else {
            // An ordinary '!' is stepped over and stays in the text, since copying resumes only
            // from copiedUpTo.
            at = request.indexOf(u'!', at + 1);
        }
    }
    if (removedAny) {
        left.append(text.mid(copiedUpTo));
        request = std::move(left);
    }

    if (!found.error.isEmpty()) {
        // None takes effect when one is malformed.
        found.delayMs.reset();
        found.noReply = false;
        found.status.reset();
        found.subStatus = 0;
        found.size.reset();
    }
    return found;
}
