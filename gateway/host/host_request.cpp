#include "host_request.h"

#include "embedded_host.h"
#include "gateway_args.h"
#include "gateway_status.h"

namespace HostRequest {
namespace {
using HostReply::Kind;

const QString ResolvedVondrel = QStringLiteral("VONDREL");
const QString ResolvedServer = QStringLiteral("KASTRUM");

qint16 number16(const QVariant &value)
{
    bool ok = false;
    const int number = GatewayArgs::text(value).trimmed().toInt(&ok);
    return ok && number >= 0 && number <= 32767 ? qint16(number) : 0;
}

// The wildcard routing names are resolved to the ones that served the request.
QString resolved(const QString &name, const QString &serving)
{
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() || trimmed == u"*" ? serving : name;
}
} // namespace

bool hasCacheIndex(Kind kind)
{
    return kind == Kind::ZebPrivate || kind == Kind::ZebShare || kind == Kind::ZebListdev;
}

const QByteArray &replyMethod(Kind kind)
{
    static const QByteArray names[] = {"QDXReply",       "ZEBReply",      "ZEBReplyPrivate", "ZEBReplyShare",
                                       "ZEBReplyStatus", "ZEBReplyListdev", "SRVReply"};
    return names[int(kind)];
}

QVariantList replyArguments(const Submission &sent, const Prepared &prepared, const QString &requestId)
{
    const HostReply::Answer &answer = prepared.answer;
    const QVariant status = QVariant::fromValue(answer.status);
    const QVariant subStatus = QVariant::fromValue(answer.subStatus);
    const QString cacheIndex = QString::number(prepared.cacheIndex);
    switch (sent.kind) {
    case Kind::Qdx:
        return {status, subStatus, answer.text, sent.clientContext, requestId};
    case Kind::Zeb:
    case Kind::ZebStatus:
    case Kind::Srv:
        return {status, subStatus, answer.text, prepared.vondrel, prepared.server, sent.clientContext, requestId};
    case Kind::ZebListdev:
        return {status,   subStatus,         answer.text,       cacheIndex, sent.tag, sent.term, prepared.vondrel,
                prepared.server, sent.clientContext, requestId};
    case Kind::ZebPrivate:
        return {status,   subStatus,        sent.ci,          answer.text,        cacheIndex, sent.tag,
                sent.term, prepared.vondrel, prepared.server, sent.clientContext, requestId};
    case Kind::ZebShare:
        return {status,   subStatus,       sent.ci,          answer.text,      QString::number(prepared.ageGen),
                cacheIndex, sent.tag,      sent.term,        prepared.vondrel, prepared.server,
                sent.clientContext, requestId};
    }
    return {};
}

qint16 refusal(const Submission &sent)
{
    if (sent.request.size() > GatewayStatus::MaxRequestLength)
        return GatewayStatus::RequestTooLong;
    if (sent.request.contains(QChar(0)))
        return GatewayStatus::RequestHasNul;
    return GatewayStatus::Ok;
}

Prepared prepare(EmbeddedHost &host, const Submission &sent)
{
    Prepared prepared;
    QString request = sent.request;
    prepared.directives = RequestDirectives::take(request);
    if (hasCacheIndex(sent.kind))
        prepared.cacheIndex = host.cacheIndexFor(number16(sent.cacheIndex));
    if (sent.kind == Kind::ZebShare)
        prepared.ageGen = host.nextShareGeneration();
    if (!prepared.directives.error.isEmpty()) {
        prepared.answer = {GatewayStatus::HostRefused, GatewayStatus::BadDirective,
                           QStringLiteral("Malformed directive ") + prepared.directives.error,
                           prepared.directives.error};
    } else {
        HostReply::Query query;
        query.kind = sent.kind;
        query.ci = sent.ci;
        query.request = std::move(request);
        query.ageGen = prepared.ageGen;
        prepared.answer = host.serve(std::move(query), sent.tag.isEmpty() ? sent.key : sent.tag, sent.key);
    }
    if (prepared.directives.status) {
        prepared.answer.status = *prepared.directives.status;
        prepared.answer.subStatus = prepared.directives.subStatus;
    }
    if (prepared.directives.size)
        prepared.answer.text = HostReply::filler(*prepared.directives.size);
    prepared.vondrel = resolved(sent.vondrel, ResolvedVondrel);
    prepared.server = resolved(sent.server, ResolvedServer);
    return prepared;
}

} // namespace HostRequest
