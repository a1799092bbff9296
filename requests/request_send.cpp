/*
 * Turns request fields into one of the fourteen gateway operations, sends it and renders its
 * outcome as a reply block. prepare reads the kind and ZEB type word, copies the route, fills the
 * ZEB defaults and finally names the operation and reply method. It must run before send, which
 * picks the gateway method from that same kind, ZEB type and waited flag. A waited send leaves its
 * status and reply in the Call, and waitedBlock renders that Call through waitedVariant and
 * waitedValues. No-wait replies arrive at the method replyMethodOf names, and replyVariant maps
 * that name back to its layout.
 */
#include "requests/request_send.h"

#include "gateway/api/gateway_client.h"
#include "requests/reply_variants.h"

namespace RequestSend {

namespace {
// Whole-string, case-insensitive match: "Zeb" matches ZEB, but "ZEB " with a trailing blank does
// not.
bool is(const QString &value, QLatin1String word)
{
    return value.compare(word, Qt::CaseInsensitive) == 0;
}

// Renders each value with ReplyBlock::variantText in the order given, which waitedValues relies on
// to line up with field names.
QStringList texts(std::initializer_list<QVariant> values)
{
    QStringList result;
    for (const QVariant &value : values)
        result.append(ReplyBlock::variantText(value));
    return result;
}
} // namespace

// Any other text, the empty string included, is Kind::Other, for which send makes no call.
Kind kindOf(const QString &requestKind)
{
    if (is(requestKind, QLatin1String("QDX")))
        return Kind::Qdx;
    if (is(requestKind, QLatin1String("ZEB")))
        return Kind::Zeb;
    if (is(requestKind, QLatin1String("SRV")))
        return Kind::Srv;
    return Kind::Other;
}

ZebType zebTypeOf(const QString &command)
{
    // Tested in this order, each as the whole word.
    if (is(command, QLatin1String("PRIVATE")))
        return ZebType::Private;
    if (is(command, QLatin1String("SHARE")))
        return ZebType::Share;
    if (is(command, QLatin1String("LISTDEV")))
        return ZebType::Listdev;
    if (is(command, QLatin1String("STATUS")))
        return ZebType::Status;
    return ZebType::Generic;
}

Call prepare(const Fields &fields, const Route &route, bool waited, const QVariant &timeout)
{
    Call call;
    call.kind = kindOf(fields.requestKind);
    call.waited = waited;
    call.clientContext = route.clientContext;
    call.qdxName = route.qdxName;
    call.timeout = timeout;
    switch (call.kind) {
    case Kind::Qdx:
        // The type word leads the request text: word "INFO" and request "ABC" give "INFO ABC"; an
        // empty request still leaves the trailing blank.
        call.request = fields.zebCommand + QLatin1Char(' ') + fields.request;
        break;
    case Kind::Srv:
        // SRV ignores the type word and the CI field and sends the request text alone.
        call.request = fields.request;
        call.key = route.key;
        call.vondrel = route.vondrel;
        call.server = route.server;
        break;
    case Kind::Zeb: {
        // Upper-cased so the generic request carries the word in capitals: "version" and "X" give
        // "VERSION X". The four types with their own operations send only the request, since their
        // word is in the operation name.
        const QString command = fields.zebCommand.toUpper();
        call.zebType = zebTypeOf(command);
        call.request = call.zebType == ZebType::Generic ? command + QLatin1Char(' ') + fields.request : fields.request;
        call.ci = fields.ci;
        call.key = route.key;
        call.vondrel = route.vondrel;
        call.server = route.server;
        call.cacheIndex = QVariant::fromValue(qint16(0));
        call.tag = QStringLiteral("Tag");
        call.term = QStringLiteral("@@TERM");
        // AgeGen is 60 only for a no-wait SHARE; every other ZEB call, a waited SHARE included,
        // gets 0.
        call.ageGen = QVariant::fromValue(qint16(!waited && call.zebType == ZebType::Share ? 60 : 0));
        break;
    }
    case Kind::Other:
        // Kind::Other keeps only the common fields, so the operation and reply method below come
        // out empty.
        break;
    }
    // Computed last, because both read kind, zebType and waited from the finished call.
    call.operation = operationOf(call);
    call.replyMethod = replyMethodOf(call);
    return call;
}

namespace {
// The word of a ZEB type in its operation and reply method names.
QLatin1String typeWord(ZebType type)
{
    // Indexed by the enumerator's value, so this order must follow ZebType. Generic maps to the
    // empty word, giving "ZEBSendWait" and "ZEBReply".
    static const char *const words[] = {"Private", "Share", "Listdev", "Status", ""};
    return QLatin1String(words[int(type)]);
}
} // namespace

QString operationOf(const Call &call)
{
    // The suffix depends only on the waited flag: a no-wait SHARE gives "ZEBSendShare", a waited
    // one "ZEBSendShareWait".
    const QLatin1String wait = call.waited ? QLatin1String("Wait") : QLatin1String("");
    switch (call.kind) {
    case Kind::Qdx:
        return QStringLiteral("QDXSend") + wait;
    case Kind::Srv:
        return QStringLiteral("SRVSend") + wait;
    case Kind::Zeb:
        return QStringLiteral("ZEBSend") + typeWord(call.zebType) + wait;
    case Kind::Other:
        break;
    }
    return QString();
}

QByteArray replyMethodOf(const Call &call)
{
    switch (call.kind) {
    case Kind::Qdx:
        return "QDXReply";
    case Kind::Srv:
        return "SRVReply";
    case Kind::Zeb:
        // Unlike operationOf this ignores the waited flag, so both SHARE modes give
        // "ZEBReplyShare".
        return QByteArray("ZEBReply") + QByteArray(typeWord(call.zebType).data());
    case Kind::Other:
        break;
    }
    return QByteArray();
}

QString announcement(const Call &call)
{
    // For example "QDXSendWait: INFO ABC"; for Kind::Other the operation is empty, leaving ": "
    // and the request.
    return call.operation + QStringLiteral(": ") + call.request;
}

qint16 send(GatewayClient &g, Call &c, QObject *&callback)
{
    // Waited operations take the call's status fields to write into and no callback or request
    // identifier. The no-wait ones below take the callback and call.requestId instead.
    if (c.waited) {
        switch (c.kind) {
        case Kind::Qdx:
            return g.QDXSendWait(c.replyStatus, c.replySubStatus, c.clientContext, c.request, c.qdxName, c.optional,
                                 c.timeout);
        case Kind::Srv:
            return g.SRVSendWait(c.replyStatus, c.replySubStatus, c.clientContext, c.request, c.qdxName, c.key,
                                 c.vondrel, c.server, c.optional, c.timeout);
        case Kind::Zeb:
            // Only PRIVATE and SHARE pass the CI and only SHARE passes AgeGen. STATUS and generic
            // ZEB pass no CacheIndex, Tag or Term, matching what waitedValues lists for them.
            switch (c.zebType) {
            case ZebType::Private:
                return g.ZEBSendPrivateWait(c.replyStatus, c.replySubStatus, c.clientContext, c.ci, c.request,
                                            c.qdxName, c.cacheIndex, c.tag, c.term, c.key, c.vondrel, c.server,
                                            c.optional, c.timeout);
            case ZebType::Share:
                return g.ZEBSendShareWait(c.replyStatus, c.replySubStatus, c.clientContext, c.ci, c.request, c.qdxName,
                                          c.ageGen, c.cacheIndex, c.tag, c.term, c.key, c.vondrel, c.server, c.optional,
                                          c.timeout);
            case ZebType::Listdev:
                return g.ZEBSendListdevWait(c.replyStatus, c.replySubStatus, c.clientContext, c.request, c.qdxName,
                                            c.cacheIndex, c.tag, c.term, c.key, c.vondrel, c.server, c.optional,
                                            c.timeout);
            case ZebType::Status:
                return g.ZEBSendStatusWait(c.replyStatus, c.replySubStatus, c.clientContext, c.request, c.qdxName,
                                           c.key, c.vondrel, c.server, c.optional, c.timeout);
            case ZebType::Generic:
                return g.ZEBSendWait(c.replyStatus, c.replySubStatus, c.clientContext, c.request, c.qdxName, c.key,
                                     c.vondrel, c.server, c.optional, c.timeout);
            }
            // Reached only if zebType holds none of the enumerators; like Kind::Other it ends in
            // the return 0 below.
            break;
        case Kind::Other:
            break;
        }
        return 0;
    }

    switch (c.kind) {
    case Kind::Qdx:
        return g.QDXSend(callback, c.clientContext, c.request, c.qdxName, c.optional, c.requestId);
    case Kind::Srv:
        return g.SRVSend(callback, c.clientContext, c.request, c.qdxName, c.key, c.vondrel, c.server, c.optional,
                         c.requestId);
    case Kind::Zeb:
        switch (c.zebType) {
        case ZebType::Private:
            return g.ZEBSendPrivate(callback, c.clientContext, c.ci, c.request, c.qdxName, c.cacheIndex, c.tag, c.term,
                                    c.key, c.vondrel, c.server, c.optional, c.requestId);
        case ZebType::Share:
            return g.ZEBSendShare(callback, c.clientContext, c.ci, c.request, c.qdxName, c.ageGen, c.cacheIndex, c.tag,
                                  c.term, c.key, c.vondrel, c.server, c.optional, c.requestId);
        case ZebType::Listdev:
            return g.ZEBSendListdev(callback, c.clientContext, c.request, c.qdxName, c.cacheIndex, c.tag, c.term, c.key,
                                    c.vondrel, c.server, c.optional, c.requestId);
        case ZebType::Status:
            return g.ZEBSendStatus(callback, c.clientContext, c.request, c.qdxName, c.key, c.vondrel, c.server,
                                   c.optional, c.requestId);
        case ZebType::Generic:
            return g.ZEBSend(callback, c.clientContext, c.request, c.qdxName, c.key, c.vondrel, c.server, c.optional,
                             c.requestId);
        }
        break;
    case Kind::Other:
        break;
    }
    return 0;
}

const ReplyBlock::Variant &waitedVariant(const Call &call)
{
    // Kind::Zeb and Kind::Other both fall through to the ZEB type; a Kind::Other call keeps its
    // default Generic type and so gets the ZEBSendWait layout.
    switch (call.kind) {
    case Kind::Qdx:
        return ReplyVariants::QDXSendWait;
    case Kind::Srv:
        return ReplyVariants::SRVSendWait;
    case Kind::Zeb:
    case Kind::Other:
        break;
    }
    switch (call.zebType) {
    case ZebType::Private:
        return ReplyVariants::ZEBSendPrivateWait;
    case ZebType::Share:
        return ReplyVariants::ZEBSendShareWait;
    case ZebType::Listdev:
        return ReplyVariants::ZEBSendListdevWait;
    case ZebType::Status:
        return ReplyVariants::ZEBSendStatusWait;
    case ZebType::Generic:
        break;
    }
    return ReplyVariants::ZEBSendWait;
}

const ReplyBlock::Variant &replyVariant(const QByteArray &replyMethod)
{
    // Names are compared exactly and case-sensitively; any other name, including the empty one and
    // "ZEBReply", gets the generic ZEBReply layout.
    if (replyMethod == "QDXReply")
        return ReplyVariants::QDXReply;
    if (replyMethod == "SRVReply")
        return ReplyVariants::SRVReply;
    if (replyMethod == "ZEBReplyPrivate")
        return ReplyVariants::ZEBReplyPrivate;
    if (replyMethod == "ZEBReplyShare")
        return ReplyVariants::ZEBReplyShare;
    if (replyMethod == "ZEBReplyListdev")
        return ReplyVariants::ZEBReplyListdev;
    if (replyMethod == "ZEBReplyStatus")
        return ReplyVariants::ZEBReplyStatus;
    return ReplyVariants::ZEBReply;
}

QStringList waitedValues(const Call &c)
{
    // QDX yields no values, while STATUS, generic ZEB and SRV all use the Vondrel, Server, Key
    // order.
    switch (c.kind) {
    case Kind::Qdx:
    case Kind::Other:
        return {};
    case Kind::Srv:
        return texts({c.vondrel, c.server, c.key});
    case Kind::Zeb:
        break;
    }
    switch (c.zebType) {
    case ZebType::Private:
        return texts({c.ci, c.cacheIndex, c.tag, c.term, c.vondrel, c.server, c.key});
    case ZebType::Share:
        return texts({c.ci, c.ageGen, c.cacheIndex, c.tag, c.term, c.vondrel, c.server, c.key});
    case ZebType::Listdev:
        return texts({c.cacheIndex, c.tag, c.term, c.vondrel, c.server, c.key});
    case ZebType::Status:
    case ZebType::Generic:
        break;
    }
    return texts({c.vondrel, c.server, c.key});
}

QString waitedBlock(GatewayClient &gateway, const QTime &time, const Call &call)
{
    if (call.replyStatus != 0) {
        // ErrorText gets a local copy of the sub-status, so nothing it does with that argument
        // reaches the const call; the block still shows call.replySubStatus.
        qint16 subStatus = call.replySubStatus;
        const QString errorText = gateway.ErrorText(call.replyStatus, subStatus);
        return ReplyVariants::waitedErrorBlock(time, call.replyStatus, call.replySubStatus, errorText);
    }
    // call.request is what the waited operation left in the call, shown as the block's text
    // beneath the waitedValues entries.
    return ReplyBlock::build(time, waitedVariant(call), call.replyStatus, call.replySubStatus, waitedValues(call),
                             call.request);
}

QString noWaitFailureBlock(GatewayClient &gateway, const QTime &time, qint16 code)
{
    // The refused code goes in as the sub-status next to the fixed status 7, so ErrorText
    // describes it; a local copy is passed, as above.
    qint16 subStatus = code;
    const QString errorText = gateway.ErrorText(7, subStatus);
    return ReplyVariants::noWaitFailureBlock(time, code, errorText);
}

} // namespace RequestSend
