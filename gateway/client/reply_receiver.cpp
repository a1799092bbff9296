/*
 * Turns each library call of a reply method into one ReceivedReply and emits it through replied(),
 * and rebuilds a reply's arguments in call order. Each of the seven public methods hands its
 * parameters to pass(): Reply becomes `text`, the fields between the statuses and the client
 * context become `values` in reply-block order, and pass() emits the reply and answers 0.
 * arguments() undoes that mapping, putting CI back before the text for the two methods that take
 * it first, so the list matches each method's parameter order.
 */
#include "gateway/client/reply_receiver.h"

QVariantList ReceivedReply::arguments() const
{
    // The statuses are wrapped with fromValue so they stay qint16, the exact parameter type.
    // Example: a ZEBReplyShare reply yields status, subStatus, CI, text, AgeGen, CacheIndex, Tag,
    // Term, Vondrel, Server, clientContext, requestId, which is twelve entries, one per parameter.
    QVariantList result{QVariant::fromValue(status), QVariant::fromValue(subStatus)};
    // The two methods that carry a CI pass it before the reply text; the others start with the text.
    const bool ciFirst = method == "ZEBReplyShare" || method == "ZEBReplyPrivate";
    // With no values at all, no CI is placed and the text comes third; the loop below then adds
    // nothing.
    if (ciFirst && !values.isEmpty())
        result.append(values.first());
    result.append(text);
    // Starting at 1 skips the CI already placed before the text.
    for (qsizetype i = ciFirst ? 1 : 0; i < values.size(); ++i)
        result.append(values.at(i));
    result.append(clientContext);
    result.append(requestId);
    return result;
}

ReplyReceiver::ReplyReceiver(QObject *parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("ReplyObj"));
}

// `values` is taken by value and moved into the reply. The signal is emitted before the return, so
// with a direct connection every handler has run by the time the library sees 0.
qint16 ReplyReceiver::pass(const char *method, qint16 status, qint16 subStatus, QStringList values, const QString &text,
                           const QString &clientContext, const QString &requestId)
{
    Q_EMIT replied(
        ReceivedReply{QByteArray(method), status, subStatus, std::move(values), text, clientContext, requestId});
    return 0;
}

qint16 ReplyReceiver::ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                     const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                     const QString &RequestID)
{
    return pass("ZEBReplyStatus", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyReceiver::ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply, const QString &Vondrel,
                               const QString &Server, const QString &ClientContext, const QString &RequestID)
{
    return pass("ZEBReply", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyReceiver::ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                      const QString &CacheIndex, const QString &Tag, const QString &Term,
                                      const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                      const QString &RequestID)
{
    return pass("ZEBReplyListdev", ReplyStatus, ReplySubStatus, {CacheIndex, Tag, Term, Vondrel, Server}, Reply,
                ClientContext, RequestID);
}

qint16 ReplyReceiver::ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI, const QString &Reply,
                                    const QString &AgeGen, const QString &CacheIndex, const QString &Tag,
                                    const QString &Term, const QString &Vondrel, const QString &Server,
                                    const QString &ClientContext, const QString &RequestID)
{
    // AgeGen sits between CI and CacheIndex, in parameter order, so arguments() restores the same
    // positions.
    return pass("ZEBReplyShare", ReplyStatus, ReplySubStatus, {CI, AgeGen, CacheIndex, Tag, Term, Vondrel, Server},
                Reply, ClientContext, RequestID);
}

qint16 ReplyReceiver::SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply, const QString &Vondrel,
                               const QString &Server, const QString &ClientContext, const QString &RequestID)
{
    return pass("SRVReply", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyReceiver::ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                      const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                      const QString &Term, const QString &Vondrel, const QString &Server,
                                      const QString &ClientContext, const QString &RequestID)
{
    return pass("ZEBReplyPrivate", ReplyStatus, ReplySubStatus, {CI, CacheIndex, Tag, Term, Vondrel, Server}, Reply,
                ClientContext, RequestID);
}

qint16 ReplyReceiver::QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                               const QString &ClientContext, const QString &RequestID)
{
    // This reply has no fields between the statuses and the client context, so `values` is empty
    // and arguments() yields five entries.
    return pass("QDXReply", ReplyStatus, ReplySubStatus, {}, Reply, ClientContext, RequestID);
}
