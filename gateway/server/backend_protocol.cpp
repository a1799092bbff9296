/*
 * Validates and builds the NATS subjects and headers the gateway exchanges with backends, and
 * decodes a backend's reply. tokenProblem and subjectProblem check subjects token by token.
 * replyPrefix and replySubjectAllowed bound where answers may go. readReply rejects an oversized
 * or non-UTF-8 reply, takes a NATS service error before Qdx-Status, parses the status pair, checks
 * the names it returns, and recasts status 7.
 */
#include "gateway/server/backend_protocol.h"

#include "gateway/core/gateway_status.h"

#include <QList>
#include <QStringDecoder>

#include <algorithm>

namespace Backend {
namespace {
constexpr qsizetype MaxHeaderBytes = 4096;

bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control; // C0, DEL and C1
}

std::optional<QString> strictUtf8(const char *data, qsizetype size)
{
    // A stateless decoder with no carried-over state, so any invalid or truncated sequence sets
    // the error and the whole text is rejected.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(data, size));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
} // namespace

QString tokenProblem(QStringView text, const QString &what)
{
    if (text.isEmpty())
        return what + QStringLiteral(" (empty)");
    const auto bad = [](QChar c) {
        return c == u'.' || c == u'*' || c == u'>' || c.isSpace() || isControl(c) || c.isNull();
    };
    // "a.b", "a*", "x y" and a token longer than the limit all fail. The answer quotes the text
    // through shown.
    if (text.size() > GatewayStatus::MaxSubjectTokenLength || std::any_of(text.begin(), text.end(), bad))
        return what + QStringLiteral(" \"") + GatewayStatus::shown(text) + u'"';
    return {};
}

QString subjectProblem(QStringView subject)
{
    if (subject.isEmpty())
        return QStringLiteral("The route's subject (empty)");
    // The whole-subject cap is four maximum-length tokens, and it is checked before any splitting.
    if (subject.size() > 4 * GatewayStatus::MaxSubjectTokenLength)
        return QStringLiteral("The route's subject \"%1\"").arg(GatewayStatus::shown(subject));
    // Splitting yields an empty token for "a..b", ".a" or "a.", and tokenProblem rejects it. The
    // empty `what` matters only because the answer's emptiness is tested.
    for (const QStringView token : subject.split(u'.')) {
        if (!tokenProblem(token, QString()).isEmpty())
            return QStringLiteral("The route's subject \"%1\"").arg(GatewayStatus::shown(subject));
    }
    return {};
}

bool headerValueOk(QStringView value)
{
    // The cheap character count is checked first. The UTF-8 count then catches non-ASCII text:
    // 2000 'é' make 4000 bytes and pass, while 2100 make 4200 and fail.
    if (value.size() > MaxHeaderBytes || value.toUtf8().size() > MaxHeaderBytes)
        return false;
    for (const QChar c : value) {
        if (isControl(c) || c.isNull())
            return false;
    }
    return true;
}

std::optional<QString> replyPrefix(const QString &text)
{
    QString prefix = text.trimmed();
    // One trailing dot is dropped so "_INBOX" and "_INBOX." both give "_INBOX.". "_INBOX.." keeps
    // a trailing dot, splits into an empty token and is refused.
    if (prefix.endsWith(u'.'))
        prefix.chop(1);
    if (prefix.isEmpty() || prefix.startsWith(u'$') || prefix.size() > 200)
        return std::nullopt;
    for (const QStringView token : QStringView(prefix).split(u'.')) {
        if (token.isEmpty() || token == u"*" || token == u">")
            return std::nullopt;
        for (const QChar c : token) {
            // Prefixes are held to printable ASCII, 33 to 126.
            if (c.unicode() <= 32 || c.unicode() >= 127 || c == u'*' || c == u'>')
                return std::nullopt;
        }
    }
    return prefix + u'.';
}

bool replySubjectAllowed(QByteArrayView subject, const QByteArrayList &prefixes)
{
    if (subject.isEmpty() || subject.size() > MaxReplySubjectBytes)
        return false;
    qsizetype tokenStart = 0;
    // Running i up to size closes the last token the same way a dot closes the others.
    for (qsizetype i = 0; i <= subject.size(); ++i) {
        if (i == subject.size() || subject[i] == '.') {
            const QByteArrayView token = subject.sliced(tokenStart, i - tokenStart);
            if (token.isEmpty() || token == "*" || token == ">")
                return false;
            tokenStart = i + 1;
        } else if (uchar(subject[i]) <= 32 || uchar(subject[i]) == 127) {
            return false;
        }
    }
    // The subject must be strictly longer than the prefix: "_INBOX." alone is refused, while
    // "_INBOX.abc" passes. Empty prefixes never match.
    return std::any_of(prefixes.cbegin(), prefixes.cend(), [subject](const QByteArray &prefix) {
        return !prefix.isEmpty() && subject.size() > prefix.size() && subject.startsWith(prefix);
    });
}

bool headerValueBlank(QStringView value)
{
    return value.trimmed().isEmpty();
}

QByteArray classSubject(const QString &gatewayKey, const QString &serverClass)
{
    // Gateway "GW1" and class "Orders" give "qdx.gw1.srv.orders".
    return "qdx." + gatewayKey.toLower().toUtf8() + ".srv." + serverClass.toLower().toUtf8();
}

QByteArray cancelSubject(const QByteArray &subject)
{
    return subject + ".cancel";
}

std::optional<QString> header(natsMsg *message, const char *name)
{
    const char *value = nullptr;
    if (natsMsgHeader_Get(message, name, &value) != NATS_OK || !value)
        return std::nullopt;
    const auto text = strictUtf8(value, qsizetype(qstrlen(value)));
    // A header that is present but not UTF-8 comes back as an empty string rather than nullopt, so
    // its presence still counts.
    return text ? text : std::optional<QString>(QString());
}

std::optional<qint16> statusNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Six characters admit "-32768". Only ASCII digits and a leading minus pass, so "+5", "1 2"
    // and digits from other scripts are refused. A lone "-" fails toInt.
    if (trimmed.isEmpty() || trimmed.size() > 6)
        return std::nullopt;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed.at(i);
        if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && c == u'-'))
            return std::nullopt;
    }
    bool ok = false;
    const int number = trimmed.toInt(&ok);
    if (!ok || number < -32768 || number > 32767)
        return std::nullopt;
    return qint16(number);
}

Reply readReply(natsMsg *message, qsizetype maxBytes)
{
    Reply reply;
    const int size = natsMsg_GetDataLength(message);
    // The size is checked before decoding so an oversized body is never decoded.
    if (size > maxBytes) {
        reply.fault = GatewayStatus::BackendReplyTooLarge;
        reply.detail = QStringLiteral("it has %1 bytes").arg(size);
        return reply;
    }
    const auto body = strictUtf8(natsMsg_GetData(message), size);
    if (!body) {
        reply.fault = GatewayStatus::BadBackendReply;
        reply.detail = QStringLiteral("the body is not valid UTF-8");
        return reply;
    }
    // Every header the gateway reads must be text: one that is not is as unreadable as a bad body.
    const char **keys = nullptr;
    int count = 0;
    // The key array is released with free on both the early return and the normal path.
    if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK && keys) {
        for (int i = 0; i < count; ++i) {
            const char *value = nullptr;
            if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK && value
                && !strictUtf8(value, qsizetype(qstrlen(value)))) {
                reply.fault = GatewayStatus::BadBackendReply;
                reply.detail = QStringLiteral("the header %1 is not valid UTF-8").arg(QString::fromLatin1(keys[i]));
                free(keys);
                return reply;
            }
        }
        free(keys);
    }
    const auto serviceCode = header(message, Header::ServiceErrorCode);
    const auto serviceText = header(message, Header::ServiceError);
    // Either NATS service header alone marks the reply as a backend service error, ahead of any
    // Qdx-Status.
    if (serviceCode || serviceText) {
        reply.status = GatewayStatus::BackendFailed;
        reply.subStatus = GatewayStatus::BackendServiceError;
        const QString code = serviceCode.value_or(QString()).trimmed();
        const QString text = serviceText.value_or(QString()).trimmed();
        // Code "503" with text "busy" gives "busy (code 503)". Code alone gives "code 503", and
        // text alone gives the text.
        reply.detail = code.isEmpty()   ? text
                       : text.isEmpty() ? QStringLiteral("code ") + code
                                        : text + QStringLiteral(" (code ") + code + u')';
        reply.text = body->isEmpty() ? reply.detail : *body;
        return reply;
    }
    // A missing status header leaves its field at 0. A present one that does not parse makes the
    // whole reply unreadable.
    for (const auto &[name, target] :
         {std::pair{Header::Status, &reply.status}, {Header::SubStatus, &reply.subStatus}}) {
        const auto value = header(message, name);
        if (!value)
            continue;
        const auto number = statusNumber(*value);
        if (!number) {
            reply.fault = GatewayStatus::BadBackendReply;
            reply.detail = QStringLiteral("%1 \"%2\" is not a whole number from -32768 to 32767")
                               .arg(QString::fromLatin1(name), GatewayStatus::shown(*value));
            return reply;
        }
        *target = *number;
    }
    // The names come back into the client's fields: a terminal escape or a bell there would reach
    // whatever shows them, so a name with control characters makes the reply unreadable.
    for (const auto &[name, target] : {std::pair{Header::Vondrel, &reply.vondrel}, {Header::Server, &reply.server}}) {
        std::optional<QString> value = header(message, name);
        if (value && !headerValueOk(*value)) {
            reply.fault = GatewayStatus::BadBackendReply;
            reply.detail = QStringLiteral("the header %1 holds control characters").arg(QString::fromLatin1(name));
            return reply;
        }
        *target = std::move(value);
    }
    // Status 7 tells a client that its request never left it, which is not so for a request a backend
    // answered: the backend's error is passed on as one the backend reported, its words kept.
    if (reply.status == GatewayStatus::SendFailed) {
        // The body's words are cut to 200 characters for the detail. The full body is still used
        // as the text when it is not empty.
        const QString words = GatewayStatus::shown(body->trimmed(), 200);
        const QString pair = QStringLiteral("status 7, substatus %1").arg(reply.subStatus);
        reply.status = GatewayStatus::BackendFailed;
        reply.subStatus = GatewayStatus::BackendServiceError;
        reply.detail = words.isEmpty() ? pair : words + QStringLiteral(" (") + pair + u')';
        reply.text = body->isEmpty() ? reply.detail : *body;
        return reply;
    }
    reply.text = *body;
    return reply;
}

} // namespace Backend
