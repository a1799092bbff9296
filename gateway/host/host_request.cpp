/*
 * Checks, prepares and answers one request for a host, and builds the callback's reply from the
 * answer. refusal() screens the send. take() copies it with its directives stripped and its
 * wildcard routing names resolved. admit() then registers it with the host, giving it a cache slot
 * and share generation where its kind uses them. answer() produces the host's answer or a
 * directive refusal, and replyMethod() and replyArguments() give the call that delivers it.
 */
#include "gateway/host/host_request.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"

namespace HostRequest {
namespace {
using HostReply::Kind;

const QString ResolvedVondrel = QStringLiteral("VONDREL");
const QString ResolvedServer = QStringLiteral("KASTRUM");

bool hasCacheIndex(Kind kind)
{
    return kind == Kind::ZebPrivate || kind == Kind::ZebShare || kind == Kind::ZebListdev;
}

// Reads a non-negative 16-bit number from trimmed text; unparsable, negative or too large input
// gives 0, so " 42 " gives 42 while "-1" and "40000" give 0.
qint16 number16(const QVariant &value)
{
    bool ok = false;
    const int number = GatewayArgs::text(value).trimmed().toInt(&ok);
    return ok && number >= 0 && number <= 32767 ? qint16(number) : 0;
}

// The wildcard routing names are resolved to the ones that served the request.
QString resolved(const QString &name, const QString &serving)
{
    // Blank and "*" are tested after trimming, but any other name comes back untrimmed: " * "
    // becomes the serving name, " A " keeps its spaces.
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() || trimmed == u"*" ? serving : name;
}
} // namespace

qint16 refusal(const Submission &sent)
{
    // Length is checked first, so a request both too long and holding a NUL reports
    // RequestTooLong.
    if (sent.request.size() > GatewayStatus::MaxRequestLength)
        return GatewayStatus::RequestTooLong;
    if (sent.request.contains(QChar(0)))
        return GatewayStatus::RequestHasNul;
    return GatewayStatus::Ok;
}

Taken take(const Submission &sent)
{
    Taken taken;
    taken.kind = sent.kind;
    taken.ci = sent.ci;
    taken.request = sent.request;
    // Directives come out of the copy, so the host sees the request without them while the
    // Submission keeps its original text.
    taken.directives = RequestDirectives::take(taken.request);
    taken.tag = sent.tag;
    taken.term = sent.term;
    taken.vondrel = resolved(sent.vondrel, ResolvedVondrel);
    taken.server = resolved(sent.server, ResolvedServer);
    return taken;
}

void admit(EmbeddedHost &host, const Submission &sent, Taken &taken)
{
    host.record(sent.tag.isEmpty() ? sent.key : sent.tag, sent.key);
    // Only these three kinds get a cache slot; the others keep cacheIndex 0, as every non-share
    // keeps ageGen 0.
    if (hasCacheIndex(sent.kind))
        taken.cacheIndex = host.cacheIndexFor(number16(sent.cacheIndex));
    if (sent.kind == Kind::ZebShare)
        taken.ageGen = host.nextShareGeneration();
}

HostReply::Answer answer(const EmbeddedHost &host, const Taken &taken, const QString &routing)
{
    HostReply::Answer answer;
    const RequestDirectives &directives = taken.directives;
    // A malformed directive is refused without asking the host; take() has then cleared every
    // directive, so the overrides below change nothing.
    if (!directives.error.isEmpty()) {
        answer = {GatewayStatus::HostRefused, GatewayStatus::BadDirective,
                  QStringLiteral("Malformed directive ") + directives.error, directives.error};
    } else {
        HostReply::Query query;
        query.kind = taken.kind;
        query.ci = taken.ci;
        query.request = taken.request;
        query.ageGen = taken.ageGen;
        query.routing = routing;
        answer = host.answer(std::move(query));
    }
    if (directives.status) {
        answer.status = *directives.status;
        answer.subStatus = directives.subStatus;
    }
    // A size directive replaces the host's text with filler of that many characters.
    if (directives.size)
        answer.text = HostReply::filler(*directives.size);
    return answer;
}

const QByteArray &replyMethod(Kind kind)
{
    static const QByteArray names[] = {"QDXReply",       "ZEBReply",        "ZEBReplyPrivate", "ZEBReplyShare",
                                       "ZEBReplyStatus", "ZEBReplyListdev", "SRVReply"};
    // Indexed by the kind's numeric value, so this table must follow the order of Kind's
    // enumerators.
    return names[int(kind)];
}

QVariantList replyArguments(const Taken &sent, const HostReply::Answer &answer, const QString &clientContext,
                            const QString &requestId)
{
    const QVariant status = QVariant::fromValue(answer.status);
    const QVariant subStatus = QVariant::fromValue(answer.subStatus);
    const QString cacheIndex = QString::number(sent.cacheIndex);
    switch (sent.kind) {
    case Kind::Qdx:
        return {status, subStatus, answer.text, clientContext, requestId};
    case Kind::Zeb:
    case Kind::ZebStatus:
    case Kind::Srv:
        return {status, subStatus, answer.text, sent.vondrel, sent.server, clientContext, requestId};
    case Kind::ZebListdev:
        return {status,    subStatus,    answer.text, cacheIndex,    sent.tag,
                sent.term, sent.vondrel, sent.server, clientContext, requestId};
    case Kind::ZebPrivate:
        return {status,    subStatus,    sent.ci,     answer.text,   cacheIndex, sent.tag,
                sent.term, sent.vondrel, sent.server, clientContext, requestId};
    case Kind::ZebShare:
        return {status,        subStatus, sent.ci,   answer.text,  QString::number(sent.ageGen),
                cacheIndex,    sent.tag,  sent.term, sent.vondrel, sent.server,
                clientContext, requestId};
    }
    return {};
}

} // namespace HostRequest
