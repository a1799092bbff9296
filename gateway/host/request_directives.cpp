#include "request_directives.h"

#include "gateway_status.h"

namespace {
bool endsToken(QChar c)
{
    return c.isSpace() || c == u'!';
}

// A whole number made of an optional '-' and 1..9 digits.
std::optional<qint64> wholeNumber(QStringView text, bool allowNegative)
{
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
    const qint64 signedValue = negative ? -*value : *value;
    if (signedValue < -32768 || signedValue > 32767)
        return std::nullopt;
    return qint16(signedValue);
}
} // namespace

RequestDirectives RequestDirectives::take(QString &request)
{
    RequestDirectives found;
    qsizetype at = request.indexOf(u'!');
    if (at < 0)
        return found;

    auto fail = [&found](QStringView token, const QString &why) {
        if (found.error.isEmpty())
            found.error = GatewayStatus::shown(token) + QStringLiteral(": ") + why;
    };

    while (at >= 0 && at < request.size()) {
        const QStringView rest = QStringView(request).mid(at + 1);
        qsizetype length = 0; // of the directive including '!', 0 when this '!' starts none
        if (rest.startsWith(u"noreply", Qt::CaseInsensitive)
            && (rest.size() == 7 || endsToken(rest.at(7)))) {
            found.noReply = true;
            length = 8;
        } else {
            static const QString names[] = {QStringLiteral("delay"), QStringLiteral("status"),
                                            QStringLiteral("size")};
            for (const QString &name : names) {
                if (!rest.startsWith(name, Qt::CaseInsensitive))
                    continue;
                const QStringView after = rest.mid(name.size());
                if (!after.isEmpty() && after.at(0) != u'=' && !endsToken(after.at(0)))
                    break; // a longer word such as "!delayed": ordinary text
                qsizetype end = 0;
                while (end < after.size() && !endsToken(after.at(end)))
                    ++end;
                length = 1 + name.size() + end;
                const QStringView token = QStringView(request).mid(at, length);
                if (after.isEmpty() || after.at(0) != u'=') {
                    fail(token, QStringLiteral("missing '=' and value"));
                    break;
                }
                const QStringView value = after.mid(1, end - 1);
                if (name == u"delay") {
                    const auto ms = wholeNumber(value, false);
                    if (ms && *ms <= GatewayStatus::MaxDelayMs)
                        found.delayMs = int(*ms);
                    else
                        fail(token, QStringLiteral("the delay must be a whole number of milliseconds from 0 to %1")
                                        .arg(GatewayStatus::MaxDelayMs));
                } else if (name == u"size") {
                    const auto size = wholeNumber(value, false);
                    if (size && *size <= GatewayStatus::MaxReplySize)
                        found.size = int(*size);
                    else
                        fail(token, QStringLiteral("the size must be a whole number of characters from 0 to %1")
                                        .arg(GatewayStatus::MaxReplySize));
                } else {
                    const qsizetype comma = value.indexOf(u',');
                    const auto status = statusNumber(comma < 0 ? value : value.left(comma));
                    const auto sub = comma < 0 ? std::optional<qint16>(0) : statusNumber(value.mid(comma + 1));
                    if (status && sub) {
                        found.status = *status;
                        found.subStatus = *sub;
                    } else {
                        fail(token, QStringLiteral("give status and substatus as whole numbers from -32768 to "
                                                   "32767, e.g. !status=5,12"));
                    }
                }
                break;
            }
        }
        if (length > 0) {
            request.remove(at, length);
            at = request.indexOf(u'!', at);
        } else {
            at = request.indexOf(u'!', at + 1);
        }
    }
    return found;
}
