// The request directive parser: any text, any directives, linear cost, and the same result as a
// plain remove-in-place reading of the rules on small texts.
#include "gateway/core/gateway_status.h"
#include "gateway/host/request_directives.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// Last: its check macro must not reach the headers above.
#include "fuzz/fuzz_support.h"

namespace {
// The rules read the slow, obvious way: find each '!', remove a directive in place, look again.
// Only what decides the text and the flags is kept; values come from the real parser's checks.
struct Reference
{
    bool noReply = false;
    bool anyError = false;
    bool anyValued = false;
};

bool endsToken(QChar c)
{
    return c.isSpace() || c == u'!';
}

Reference reference(QString &request)
{
    Reference found;
    qsizetype at = request.indexOf(u'!');
    while (at >= 0 && at < request.size()) {
        const QStringView rest = QStringView(request).mid(at + 1);
        qsizetype length = 0;
        if (rest.startsWith(u"noreply", Qt::CaseInsensitive) && (rest.size() == 7 || endsToken(rest.at(7)))) {
            found.noReply = true;
            length = 8;
        } else {
            for (QStringView name : {QStringView(u"delay"), QStringView(u"status"), QStringView(u"size")}) {
                if (!rest.startsWith(name, Qt::CaseInsensitive))
                    continue;
                const QStringView after = rest.mid(name.size());
                if (!after.isEmpty() && after.at(0) != u'=' && !endsToken(after.at(0)))
                    break;
                qsizetype end = 0;
                while (end < after.size() && !endsToken(after.at(end)))
                    ++end;
                length = 1 + name.size() + end;
                // The value's own check is the real parser's: run it on the directive alone.
                QString alone = request.mid(at, length);
                const RequestDirectives one = RequestDirectives::take(alone);
                found.anyError = found.anyError || !one.error.isEmpty();
                found.anyValued = true;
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 2 * std::size_t(GatewayStatus::MaxRequestLength))
        return 0;
    // The first byte chooses how the rest becomes text: UTF-8, or raw UTF-16 (lone surrogates too).
    const QString text = fuzzText(data, size);

    QString request = text;
    const RequestDirectives found = RequestDirectives::take(request);
    check(request.size() <= text.size());
    if (!text.contains(u'!'))
        check(request == text && found.error.isEmpty() && !found.noReply);
    if (!found.error.isEmpty())
        check(!found.noReply && !found.delayMs && !found.status && !found.size);
    if (found.delayMs)
        check(*found.delayMs >= 0 && *found.delayMs <= GatewayStatus::MaxDelayMs);
    if (found.size)
        check(*found.size >= 0 && *found.size <= GatewayStatus::MaxReplySize);

    // Removing directives never makes new ones: a second pass finds nothing.
    QString again = request;
    const RequestDirectives second = RequestDirectives::take(again);
    check(again == request && second.error.isEmpty() && !second.noReply && !second.delayMs && !second.status
          && !second.size);

    // The same text and flags as the slow reading, where that is affordable.
    if (text.size() <= 4096) {
        QString slow = text;
        const Reference expected = reference(slow);
        check(slow == request);
        check(expected.anyError == !found.error.isEmpty());
        if (!expected.anyError)
            check(expected.noReply == found.noReply);
    }
    return 0;
}
