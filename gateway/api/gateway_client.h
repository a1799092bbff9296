#pragma once

#include <QString>
#include <QVariant>

class QObject;

// The gateway client object. Every argument but ErrorText's Status is passed by reference, as the
// callers rely on it: waited sends write the reply's values back into their arguments and no-wait
// sends fill RequestID. Variants hold a text or a 16-bit number. Failures of the library itself are
// raised as GatewayError; outcomes of requests are status codes.
//
// No-wait sends return at once; the library later calls, by name and on the callback object's
// thread, the method matching the operation (QDXSend -> QDXReply, ZEBSendPrivate -> ZEBReplyPrivate, ...).
// Waited sends return when the reply is in or the timeout (seconds; empty or 0 = 60) has run out,
// which gives ReplyStatus 3 and ReplySubStatus 19.
class GatewayClient
{
public:
    virtual ~GatewayClient() = default;

    virtual qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) = 0;

    virtual qint16 ZEBSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                           QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                           QVariant &RequestID) = 0;
    virtual qint16 ZEBSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                               QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                               QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 ZEBSendPrivate(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                                  QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                                  QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &RequestID) = 0;
    virtual qint16 ZEBSendPrivateWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                                      QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag,
                                      QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                                      QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 ZEBSendShare(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                                QVariant &QDXName, QVariant &AgeGen, QVariant &CacheIndex, QVariant &Tag,
                                QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                                QVariant &RequestID) = 0;
    virtual qint16 ZEBSendShareWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                                    QString &Request, QVariant &QDXName, QVariant &AgeGen, QVariant &CacheIndex,
                                    QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                                    QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 ZEBSendStatus(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                 QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                                 QVariant &RequestID) = 0;
    virtual qint16 ZEBSendStatusWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                     QString &Request, QVariant &QDXName, QVariant &Key, QVariant &Vondrel,
                                     QVariant &Server, QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 ZEBSendListdev(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                  QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                                  QVariant &Server, QVariant &Optional, QVariant &RequestID) = 0;
    virtual qint16 ZEBSendListdevWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                      QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag,
                                      QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                                      QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 SRVSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                           QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                           QVariant &RequestID) = 0;
    virtual qint16 SRVSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                               QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                               QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 QDXSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                           QVariant &Optional, QVariant &RequestID) = 0;
    virtual qint16 QDXSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                               QVariant &QDXName, QVariant &Optional, QVariant &Timeout) = 0;

    virtual qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode,
                                qint16 &SubStatus, QVariant &QDXName) = 0;
    virtual qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) = 0;
    virtual qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID,
                               QVariant &QueueDepth, QVariant &RecordReplayState) = 0;

    virtual QString ErrorText(qint16 Status, qint16 &SubStatus) = 0;
};

// The gateway statistics object: one operation, which shows the library's statistics window.
class GatewayStats
{
public:
    virtual ~GatewayStats() = default;
    virtual void Statistics() = 0;
};
