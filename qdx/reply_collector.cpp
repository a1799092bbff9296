#include "qdx/reply_collector.h"

ReplyCollector::ReplyCollector(QObject *parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("ReplyObj"));
}

qint16 ReplyCollector::pass(const char *method, qint16 status, qint16 subStatus, QStringList values,
                            const QString &text, const QString &clientContext, const QString &requestId)
{
    if (onReply)
        onReply(CollectedReply{QByteArray(method), status, subStatus, std::move(values), text, clientContext,
                               requestId});
    return 0;
}

qint16 ReplyCollector::ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                      const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                      const QString &RequestID)
{
    return pass("ZEBReplyStatus", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyCollector::ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID)
{
    return pass("ZEBReply", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyCollector::ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                       const QString &CacheIndex, const QString &Tag, const QString &Term,
                                       const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID)
{
    return pass("ZEBReplyListdev", ReplyStatus, ReplySubStatus, {CacheIndex, Tag, Term, Vondrel, Server}, Reply,
                ClientContext, RequestID);
}

qint16 ReplyCollector::ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                     const QString &Reply, const QString &AgeGen, const QString &CacheIndex,
                                     const QString &Tag, const QString &Term, const QString &Vondrel,
                                     const QString &Server, const QString &ClientContext,
                                     const QString &RequestID)
{
    return pass("ZEBReplyShare", ReplyStatus, ReplySubStatus, {CI, AgeGen, CacheIndex, Tag, Term, Vondrel, Server},
                Reply, ClientContext, RequestID);
}

qint16 ReplyCollector::SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID)
{
    return pass("SRVReply", ReplyStatus, ReplySubStatus, {Vondrel, Server}, Reply, ClientContext, RequestID);
}

qint16 ReplyCollector::ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                       const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                       const QString &Term, const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID)
{
    return pass("ZEBReplyPrivate", ReplyStatus, ReplySubStatus, {CI, CacheIndex, Tag, Term, Vondrel, Server}, Reply,
                ClientContext, RequestID);
}

qint16 ReplyCollector::QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &ClientContext, const QString &RequestID)
{
    return pass("QDXReply", ReplyStatus, ReplySubStatus, {}, Reply, ClientContext, RequestID);
}
