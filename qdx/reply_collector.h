#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// A reply that arrived at the callback object, with its values in the order of its reply block.
struct CollectedReply
{
    QByteArray method; // e.g. "ZEBReplyPrivate"
    qint16 status = 0;
    qint16 subStatus = 0;
    QStringList values; // the fields after ReplyStatus and ReplySubStatus, as the block lists them
    QString text;
    QString clientContext;
    QString requestId;
};

// The callback object qdx hands to no-wait sends. The gateway library calls these methods by name
// with the arguments by position, so their names, order and types match the console's callback class.
// Each passes the reply on to `onReply` and answers 0.
class ReplyCollector final : public QObject
{
    Q_OBJECT
public:
    explicit ReplyCollector(QObject *parent = nullptr);

    std::function<void(CollectedReply &&)> onReply;

    Q_INVOKABLE qint16 ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                      const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                      const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                       const QString &CacheIndex, const QString &Tag, const QString &Term,
                                       const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                     const QString &Reply, const QString &AgeGen, const QString &CacheIndex,
                                     const QString &Tag, const QString &Term, const QString &Vondrel,
                                     const QString &Server, const QString &ClientContext,
                                     const QString &RequestID);
    Q_INVOKABLE qint16 SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                       const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                       const QString &Term, const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &ClientContext, const QString &RequestID);

private:
    qint16 pass(const char *method, qint16 status, qint16 subStatus, QStringList values, const QString &text,
                const QString &clientContext, const QString &requestId);
};
