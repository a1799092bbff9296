#pragma once

#include "gateway/api/gateway_client.h"
#include "gateway/host/host_request.h"

#include <QMutex>
#include <QString>

#include <memory>

// What ErrorText may tell about a client's last outcome beyond its codes.
struct ClientMemory
{
    QMutex mutex;
    qint16 status = 0;
    qint16 subStatus = 0;
    QString detail;
    QString wholeText; // the outcome's text as the service worded it (a backend server's own words)

    void remember(qint16 newStatus, qint16 newSubStatus, const QString &newDetail, const QString &newWholeText = {});
};

// The fourteen send operations turned into one submission each, for a transport that only knows how
// to send a submission without waiting (the reply goes to a callback object) and waited. Every
// transport answers ErrorText from what it remembered of its last outcome.
class SubmittingClient : public GatewayClient
{
public:
    SubmittingClient();

    qint16 ZEBSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 ZEBSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                       QVariant &Timeout) override;
    qint16 ZEBSendPrivate(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request, QVariant &QDXName,
                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                          QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 ZEBSendPrivateWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                              QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term,
                              QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                              QVariant &Timeout) override;
    qint16 ZEBSendShare(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request, QVariant &QDXName,
                        QVariant &, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                        QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 ZEBSendShareWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                            QString &Request, QVariant &QDXName, QVariant &AgeGen, QVariant &CacheIndex, QVariant &Tag,
                            QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                            QVariant &Timeout) override;
    qint16 ZEBSendStatus(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                         QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 ZEBSendStatusWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                             QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                             QVariant &Timeout) override;
    qint16 ZEBSendListdev(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                          QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 ZEBSendListdevWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                              QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                              QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &Timeout) override;
    qint16 SRVSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID) override;
    qint16 SRVSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                       QVariant &Timeout) override;
    qint16 QDXSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &,
                   QVariant &RequestID) override;
    qint16 QDXSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &, QVariant &Timeout) override;

    QString ErrorText(qint16 Status, qint16 &SubStatus) override;

protected:
    // Where a waited send leaves the reply's values; null for what the operation does not carry.
    struct WaitedFields
    {
        QString *request;
        QVariant *cacheIndex;
        QVariant *ageGen;
        QVariant *vondrel;
        QVariant *server;
    };

    // A waited send's timeout in seconds; raises the library error (and counts the send refused) for
    // a timeout it cannot take, or when there is no application to wait in.
    static int waitedTimeoutSeconds(const HostRequest::Submission &sent, const QVariant &timeout);
    // A no-wait send's callback object; raises the library error (and counts the send refused) when
    // there is none.
    static void requireCallback(const HostRequest::Submission &sent, const QObject *callback);

    virtual qint16 noWait(const HostRequest::Submission &sent, QObject *callback, const QVariant &qdxName,
                          QVariant &requestId) = 0;
    virtual qint16 waited(const HostRequest::Submission &sent, const QVariant &qdxName, const QVariant &timeout,
                          qint16 &replyStatus, qint16 &replySubStatus, const WaitedFields &fields) = 0;

    const std::shared_ptr<ClientMemory> m_memory;
};
