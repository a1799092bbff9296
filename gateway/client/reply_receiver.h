#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

// A no-wait reply as it arrived at a reply receiver.
struct ReceivedReply
{
    QByteArray method; // the reply method the library called, e.g. "ZEBReplyPrivate"
    qint16 status = 0;
    qint16 subStatus = 0;
    QStringList values; // the fields after ReplyStatus and ReplySubStatus, in the order of the reply block
    QString text;       // the Reply argument
    QString clientContext;
    QString requestId;

    // Every argument in the order of the call: the two statuses as 16-bit numbers, then the texts.
    QVariantList arguments() const;
};

// The callback object of no-wait sends. The library calls these seven methods by name, with the
// arguments by position, so their names, parameter names, order and types are a contract; they are
// declared here once. Each passes its reply on in replied() and answers 0. Connect to replied()
// directly: the reply is handled while the library's call is still running, as the contract expects.
class ReplyReceiver : public QObject
{
    Q_OBJECT
public:
    explicit ReplyReceiver(QObject *parent = nullptr);

    Q_INVOKABLE qint16 ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                      const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                      const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply, const QString &Vondrel,
                                const QString &Server, const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                       const QString &CacheIndex, const QString &Tag, const QString &Term,
                                       const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                       const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI, const QString &Reply,
                                     const QString &AgeGen, const QString &CacheIndex, const QString &Tag,
                                     const QString &Term, const QString &Vondrel, const QString &Server,
                                     const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply, const QString &Vondrel,
                                const QString &Server, const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                       const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                       const QString &Term, const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &ClientContext, const QString &RequestID);

Q_SIGNALS:
    void replied(const ReceivedReply &reply);

private:
    qint16 pass(const char *method, qint16 status, qint16 subStatus, QStringList values, const QString &text,
                const QString &clientContext, const QString &requestId);
};
