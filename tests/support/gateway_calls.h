#pragma once

// Calls of every send operation with the arguments the console passes, and a callback object that
// records the replies: shared by the tests that drive a gateway through GatewayClient.
#include "gateway/client/gateway_client.h"
#include "gateway/stats/gateway_statistics.h"

#include <QObject>
#include <QThread>
#include <QVariant>

#include <functional>

namespace GatewayCalls {
inline constexpr int Patience = 15000; // ms; generous for a loaded machine

inline QVariant s16(int value)
{
    return QVariant::fromValue(qint16(value));
}

// Every argument a send may take, with the values the console passes.
struct Fields
{
    QString context = QStringLiteral("Test.1");
    QString ci = QStringLiteral("HOV");
    QString request = QStringLiteral("CPU \\*");
    QVariant qdxName = QString();
    QVariant cacheIndex = s16(0);
    QVariant ageGen = s16(0);
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY1.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;
    QVariant requestId;
    QVariant timeout = QStringLiteral("10");
    qint16 replyStatus = 0;
    qint16 replySubStatus = 0;
};

inline bool isWaited(GatewayOperation operation)
{
    return int(operation) % 2 == 1;
}

// A request each kind of operation answers with status 0.
inline QString goodRequest(GatewayOperation operation)
{
    switch (operation) {
    case GatewayOperation::ZEBSend:
    case GatewayOperation::ZEBSendWait:
        return QStringLiteral("VERSION ");
    case GatewayOperation::ZEBSendStatus:
    case GatewayOperation::ZEBSendStatusWait:
        return QStringLiteral("KASTRUM");
    case GatewayOperation::ZEBSendListdev:
    case GatewayOperation::ZEBSendListdevWait:
        return QStringLiteral("TYPE 51");
    case GatewayOperation::SRVSend:
    case GatewayOperation::SRVSendWait:
        return QStringLiteral("VARS");
    case GatewayOperation::QDXSend:
    case GatewayOperation::QDXSendWait:
        return QStringLiteral("INFO ");
    default:
        return QStringLiteral("CPU \\*");
    }
}

inline qint16 send(GatewayClient &client, GatewayOperation operation, QObject *callback, Fields &f)
{
    QObject *cb = callback;
    switch (operation) {
    case GatewayOperation::ZEBSend:
        return client.ZEBSend(cb, f.context, f.request, f.qdxName, f.key, f.vondrel, f.server, f.optional, f.requestId);
    case GatewayOperation::ZEBSendWait:
        return client.ZEBSendWait(f.replyStatus, f.replySubStatus, f.context, f.request, f.qdxName, f.key, f.vondrel,
                                  f.server, f.optional, f.timeout);
    case GatewayOperation::ZEBSendPrivate:
        return client.ZEBSendPrivate(cb, f.context, f.ci, f.request, f.qdxName, f.cacheIndex, f.tag, f.term, f.key,
                                     f.vondrel, f.server, f.optional, f.requestId);
    case GatewayOperation::ZEBSendPrivateWait:
        return client.ZEBSendPrivateWait(f.replyStatus, f.replySubStatus, f.context, f.ci, f.request, f.qdxName,
                                         f.cacheIndex, f.tag, f.term, f.key, f.vondrel, f.server, f.optional, f.timeout);
    case GatewayOperation::ZEBSendShare:
        return client.ZEBSendShare(cb, f.context, f.ci, f.request, f.qdxName, f.ageGen, f.cacheIndex, f.tag, f.term,
                                   f.key, f.vondrel, f.server, f.optional, f.requestId);
    case GatewayOperation::ZEBSendShareWait:
        return client.ZEBSendShareWait(f.replyStatus, f.replySubStatus, f.context, f.ci, f.request, f.qdxName, f.ageGen,
                                       f.cacheIndex, f.tag, f.term, f.key, f.vondrel, f.server, f.optional, f.timeout);
    case GatewayOperation::ZEBSendStatus:
        return client.ZEBSendStatus(cb, f.context, f.request, f.qdxName, f.key, f.vondrel, f.server, f.optional,
                                    f.requestId);
    case GatewayOperation::ZEBSendStatusWait:
        return client.ZEBSendStatusWait(f.replyStatus, f.replySubStatus, f.context, f.request, f.qdxName, f.key,
                                        f.vondrel, f.server, f.optional, f.timeout);
    case GatewayOperation::ZEBSendListdev:
        return client.ZEBSendListdev(cb, f.context, f.request, f.qdxName, f.cacheIndex, f.tag, f.term, f.key, f.vondrel,
                                     f.server, f.optional, f.requestId);
    case GatewayOperation::ZEBSendListdevWait:
        return client.ZEBSendListdevWait(f.replyStatus, f.replySubStatus, f.context, f.request, f.qdxName, f.cacheIndex,
                                         f.tag, f.term, f.key, f.vondrel, f.server, f.optional, f.timeout);
    case GatewayOperation::SRVSend:
        return client.SRVSend(cb, f.context, f.request, f.qdxName, f.key, f.vondrel, f.server, f.optional, f.requestId);
    case GatewayOperation::SRVSendWait:
        return client.SRVSendWait(f.replyStatus, f.replySubStatus, f.context, f.request, f.qdxName, f.key, f.vondrel,
                                  f.server, f.optional, f.timeout);
    case GatewayOperation::QDXSend:
        return client.QDXSend(cb, f.context, f.request, f.qdxName, f.optional, f.requestId);
    case GatewayOperation::QDXSendWait:
        return client.QDXSendWait(f.replyStatus, f.replySubStatus, f.context, f.request, f.qdxName, f.optional,
                                  f.timeout);
    }
    return -1;
}

inline OperationCounts countsOf(GatewayOperation operation)
{
    return GatewayStatistics::instance().snapshot().operations[size_t(operation)];
}
} // namespace GatewayCalls

// A callback object with the seven reply methods of the console, recording every call.
class RecordingCallback final : public QObject
{
    Q_OBJECT
public:
    struct Call
    {
        QByteArray method;
        QVariantList args;
        QThread *thread = nullptr;
    };
    QList<Call> calls;
    std::function<void(const Call &)> onReply;

    int count(const QString &requestId) const
    {
        int found = 0;
        for (const Call &call : calls)
            found += call.args.last().toString() == requestId ? 1 : 0;
        return found;
    }

    Q_INVOKABLE qint16 ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString Vondrel,
                                      QString Server, QString ClientContext, QString RequestID)
    {
        return record("ZEBReplyStatus", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), Reply, Vondrel, Server, ClientContext, RequestID});
    }
    Q_INVOKABLE qint16 ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString Vondrel,
                                QString Server, QString ClientContext, QString RequestID)
    {
        return record("ZEBReply", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), Reply, Vondrel, Server, ClientContext, RequestID});
    }
    Q_INVOKABLE qint16 ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString CacheIndex,
                                       QString Tag, QString Term, QString Vondrel, QString Server,
                                       QString ClientContext, QString RequestID)
    {
        return record("ZEBReplyListdev", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), Reply, CacheIndex, Tag, Term, Vondrel,
                                          Server, ClientContext, RequestID});
    }
    Q_INVOKABLE qint16 ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                     QString AgeGen, QString CacheIndex, QString Tag, QString Term, QString Vondrel,
                                     QString Server, QString ClientContext, QString RequestID)
    {
        return record("ZEBReplyShare", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), CI, Reply, AgeGen, CacheIndex, Tag,
                                        Term, Vondrel, Server, ClientContext, RequestID});
    }
    Q_INVOKABLE qint16 SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString Vondrel,
                                QString Server, QString ClientContext, QString RequestID)
    {
        return record("SRVReply", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), Reply, Vondrel, Server, ClientContext, RequestID});
    }
    // As the no-wait sample client declares it: RequestID by reference.
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                       QString CacheIndex, QString Tag, QString Term, QString Vondrel, QString Server,
                                       QString ClientContext, QString &RequestID)
    {
        return record("ZEBReplyPrivate", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), CI, Reply, CacheIndex, Tag, Term,
                                          Vondrel, Server, ClientContext, RequestID});
    }
    Q_INVOKABLE qint16 QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString ClientContext,
                                QString RequestID)
    {
        return record("QDXReply", {GatewayCalls::s16(ReplyStatus), GatewayCalls::s16(ReplySubStatus), Reply, ClientContext, RequestID});
    }

private:
    qint16 record(const char *method, QVariantList args)
    {
        calls.append({method, std::move(args), QThread::currentThread()});
        if (onReply)
            onReply(calls.last());
        return 0;
    }
};

