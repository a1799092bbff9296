/*
 * Turns each GatewayClient call into a HostRequest::Submission. No-wait calls hand it to noWait
 * with the callback and request id; waited calls hand it to waited with the timeout, the reply
 * status outputs and a five-slot list of argument pointers. Submissions are built by three layered
 * helpers, plain, routed and cached, each filling the previous one's fields and adding its own.
 * ClientMemory, held through a shared_ptr, keeps the last status, sub-status, detail and full text
 * under its own mutex, and ErrorText uses them only for that same status pair.
 * waitedTimeoutSeconds and requireCallback count a refusal in GatewayStatistics before they throw.
 */
#include "gateway/transport/submitting_client.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"

#include <QCoreApplication>
#include <QMutexLocker>

namespace {
using HostReply::Kind;
using HostRequest::Submission;

// Base for all submissions. kind defaults to Qdx, which routed overrides; the key, server and
// cache fields keep their defaults.
Submission plain(GatewayOperation operation, const QString &clientContext, const QString &request)
{
    Submission sent;
    sent.operation = operation;
    sent.kind = Kind::Qdx;
    sent.clientContext = clientContext;
    sent.request = request;
    return sent;
}

Submission routed(GatewayOperation operation, Kind kind, const QString &clientContext, const QString &request,
                  const QVariant &key, const QVariant &vondrel, const QVariant &server)
{
    // Key, vondrel and server arrive as QVariant and are stored as text via GatewayArgs::text.
    Submission sent = plain(operation, clientContext, request);
    sent.kind = kind;
    sent.key = GatewayArgs::text(key);
    sent.vondrel = GatewayArgs::text(vondrel);
    sent.server = GatewayArgs::text(server);
    return sent;
}

Submission cached(GatewayOperation operation, Kind kind, const QString &clientContext, const QString &ci,
                  const QString &request, const QVariant &cacheIndex, const QVariant &tag, const QVariant &term,
                  const QVariant &key, const QVariant &vondrel, const QVariant &server)
{
    Submission sent = routed(operation, kind, clientContext, request, key, vondrel, server);
    // cacheIndex stays a QVariant while tag and term become text; ci is taken as it is.
    sent.ci = ci;
    sent.cacheIndex = cacheIndex;
    sent.tag = GatewayArgs::text(tag);
    sent.term = GatewayArgs::text(term);
    return sent;
}
} // namespace

void ClientMemory::remember(qint16 newStatus, qint16 newSubStatus, const QString &newDetail,
                            const QString &newWholeText)
{
    // All four fields change under one lock, so ErrorText never mixes two outcomes.
    const QMutexLocker lock(&mutex);
    status = newStatus;
    subStatus = newSubStatus;
    detail = newDetail;
    wholeText = newWholeText;
}

// The memory sits behind a shared_ptr, so every holder of a copy writes into the same record that
// ErrorText here reads.
SubmittingClient::SubmittingClient()
    : m_memory(std::make_shared<ClientMemory>())
{
}

qint16 SubmittingClient::ZEBSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                 QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID)
{
    // The no-wait calls differ only in operation, kind and which builder fills their fields; all
    // of them go through noWait.
    Submission sent = routed(GatewayOperation::ZEBSend, Kind::Zeb, ClientContext, Request, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::ZEBSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                     QString &Request, QVariant &QDXName, QVariant &Key, QVariant &Vondrel,
                                     QVariant &Server, QVariant &, QVariant &Timeout)
{
    Submission sent = routed(GatewayOperation::ZEBSendWait, Kind::Zeb, ClientContext, Request, Key, Vondrel, Server);
    // The slots are Request, CacheIndex, AgeGen, Vondrel and Server, in that order, and null where
    // the call has no such argument. Here the cache and age slots are empty.
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
}

qint16 SubmittingClient::ZEBSendPrivate(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                                        QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term,
                                        QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                                        QVariant &RequestID)
{
    // The private, share and listdev calls go through cached, which adds CI, cache index, tag and
    // term to the routed fields.
    Submission sent = cached(GatewayOperation::ZEBSendPrivate, Kind::ZebPrivate, ClientContext, CI, Request, CacheIndex,
                             Tag, Term, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::ZEBSendPrivateWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                            QString &CI, QString &Request, QVariant &QDXName, QVariant &CacheIndex,
                                            QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                                            QVariant &Server, QVariant &, QVariant &Timeout)
{
    // The CacheIndex slot is filled and AgeGen is left empty, unlike the share variant.
    Submission sent = cached(GatewayOperation::ZEBSendPrivateWait, Kind::ZebPrivate, ClientContext, CI, Request,
                             CacheIndex, Tag, Term, Key, Vondrel, Server);
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                  {&Request, &CacheIndex, nullptr, &Vondrel, &Server});
}

qint16 SubmittingClient::ZEBSendShare(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request,
                                      QVariant &QDXName, QVariant &, QVariant &CacheIndex, QVariant &Tag,
                                      QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                                      QVariant &RequestID)
{
    Submission sent = cached(GatewayOperation::ZEBSendShare, Kind::ZebShare, ClientContext, CI, Request, CacheIndex,
                             Tag, Term, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::ZEBSendShareWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                          QString &CI, QString &Request, QVariant &QDXName, QVariant &AgeGen,
                                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                                          QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &Timeout)
{
    Submission sent = cached(GatewayOperation::ZEBSendShareWait, Kind::ZebShare, ClientContext, CI, Request, CacheIndex,
                             Tag, Term, Key, Vondrel, Server);
    // The only call that fills the AgeGen slot.
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                  {&Request, &CacheIndex, &AgeGen, &Vondrel, &Server});
}

qint16 SubmittingClient::ZEBSendStatus(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                       QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &,
                                       QVariant &RequestID)
{
    // Status calls are built through routed like plain ZEB sends and differ only in kind
    // ZebStatus.
    Submission sent =
        routed(GatewayOperation::ZEBSendStatus, Kind::ZebStatus, ClientContext, Request, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::ZEBSendStatusWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                           QString &Request, QVariant &QDXName, QVariant &Key, QVariant &Vondrel,
                                           QVariant &Server, QVariant &, QVariant &Timeout)
{
    Submission sent =
        routed(GatewayOperation::ZEBSendStatusWait, Kind::ZebStatus, ClientContext, Request, Key, Vondrel, Server);
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
}

qint16 SubmittingClient::ZEBSendListdev(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                        QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                                        QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID)
{
    // Listdev has no CI argument, so cached gets an empty one.
    QString noCi;
    Submission sent = cached(GatewayOperation::ZEBSendListdev, Kind::ZebListdev, ClientContext, noCi, Request,
                             CacheIndex, Tag, Term, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::ZEBSendListdevWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                            QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag,
                                            QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server,
                                            QVariant &, QVariant &Timeout)
{
    QString noCi;
    Submission sent = cached(GatewayOperation::ZEBSendListdevWait, Kind::ZebListdev, ClientContext, noCi, Request,
                             CacheIndex, Tag, Term, Key, Vondrel, Server);
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus,
                  {&Request, &CacheIndex, nullptr, &Vondrel, &Server});
}

qint16 SubmittingClient::SRVSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                 QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &, QVariant &RequestID)
{
    // SRV calls are built like ZEB sends, with kind Srv.
    Submission sent = routed(GatewayOperation::SRVSend, Kind::Srv, ClientContext, Request, Key, Vondrel, Server);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::SRVSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                     QString &Request, QVariant &QDXName, QVariant &Key, QVariant &Vondrel,
                                     QVariant &Server, QVariant &, QVariant &Timeout)
{
    Submission sent = routed(GatewayOperation::SRVSendWait, Kind::Srv, ClientContext, Request, Key, Vondrel, Server);
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, &Vondrel, &Server});
}

qint16 SubmittingClient::QDXSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                                 QVariant &, QVariant &RequestID)
{
    // QDX calls use plain alone: kind Qdx, with no key, vondrel, server or cache fields.
    Submission sent = plain(GatewayOperation::QDXSend, ClientContext, Request);
    return noWait(sent, Callback, QDXName, RequestID);
}
qint16 SubmittingClient::QDXSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext,
                                     QString &Request, QVariant &QDXName, QVariant &, QVariant &Timeout)
{
    Submission sent = plain(GatewayOperation::QDXSendWait, ClientContext, Request);
    // Only the Request slot is filled.
    return waited(sent, QDXName, Timeout, ReplyStatus, ReplySubStatus, {&Request, nullptr, nullptr, nullptr, nullptr});
}

// The memory is read under its mutex, so one remembered outcome is seen whole even while another
// thread remembers a new one.
QString SubmittingClient::ErrorText(qint16 Status, qint16 &SubStatus)
{
    const QMutexLocker lock(&m_memory->mutex);
    // The remembered detail or whole text applies only to the exact pair last remembered. With
    // (-5, 3) remembered, ErrorText(-5, 3) returns the stored whole text, or the standard text
    // with the detail when there is none. ErrorText(-5, 4) gets the standard text alone.
    if (Status == m_memory->status && SubStatus == m_memory->subStatus) {
        if (!m_memory->wholeText.isEmpty())
            return m_memory->wholeText;
        return GatewayStatus::errorText(Status, SubStatus, m_memory->detail);
    }
    return GatewayStatus::errorText(Status, SubStatus);
}

// Returns the timeout in seconds for a waited call, or throws. Each path that throws first counts
// a refusal for the operation.
int SubmittingClient::waitedTimeoutSeconds(const HostRequest::Submission &sent, const QVariant &timeout)
{
    GatewayStatistics &statistics = GatewayStatistics::instance();
    // The timeout is parsed first. Any exception from it is counted as a refusal and rethrown as
    // it is, before the application check runs.
    int timeoutSeconds = 0;
    try {
        timeoutSeconds = GatewayArgs::timeoutSeconds(timeout);
    } catch (...) {
        statistics.refused(sent.operation);
        throw;
    }
    // A waited call is refused when no QCoreApplication exists, and it is counted like a bad
    // timeout.
    if (!QCoreApplication::instance()) {
        statistics.refused(sent.operation);
        throw GatewayError(
            GatewayErrors::NoApplication,
            QStringLiteral("%1 needs a running application to wait in").arg(operationName(sent.operation)));
    }
    return timeoutSeconds;
}

void SubmittingClient::requireCallback(const HostRequest::Submission &sent, const QObject *callback)
{
    // A non-null callback passes. A null one is counted as refused for the operation and thrown as
    // InvalidCallback.
    if (callback)
        return;
    GatewayStatistics::instance().refused(sent.operation);
    throw GatewayError(
        GatewayErrors::InvalidCallback,
        QStringLiteral("%1 needs a callback object to send its reply to").arg(operationName(sent.operation)));
}
