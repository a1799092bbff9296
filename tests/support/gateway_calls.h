/*
 * Gives tests one way to drive any send operation. Fields holds every argument with the console's
 * values. send picks the GatewayClient method that matches an operation and passes only the fields
 * that method takes. The waited methods write their reply status back into the same Fields.
 * goodRequest supplies a request each operation answers with status 0, and countsOf reads the
 * per-operation statistics. RecordingCallback stands in for the callback object of the unwaited
 * sends and keeps each reply in the order it arrives.
 */
#pragma once

// Calls of every send operation with the arguments the console passes, and a callback object that
// records the replies: shared by the tests that drive a gateway through GatewayClient.
#include "gateway/api/gateway_client.h"
#include "gateway/client/reply_receiver.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"

#include <QObject>
#include <QThread>
#include <QVariant>

#include <functional>

namespace GatewayCalls {
inline constexpr int Patience = 15000; // ms; generous for a loaded machine

// Wraps an int as a qint16 QVariant, the form Fields uses for cacheIndex and ageGen.
inline QVariant s16(int value)
{
    return QVariant::fromValue(qint16(value));
}

// Every argument a send may take, with the values the console passes.
struct Fields
{
    QString context = QStringLiteral("Test.1");
    QString ci = QStringLiteral("HOV");
    // The C++ escape leaves one backslash, so the text sent is CPU followed by a space, a
    // backslash and an asterisk.
    QString request = QStringLiteral("CPU \\*");
    // An empty QString inside the QVariant, not an invalid QVariant.
    QVariant qdxName = QString();
    QVariant cacheIndex = s16(0);
    QVariant ageGen = s16(0);
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY1.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    // optional and requestId start as invalid QVariants, while timeout is a text, not a number.
    QVariant optional;
    QVariant requestId;
    QVariant timeout = QStringLiteral("10");
    // Output of the waited sends: they write the reply's status and substatus here, so a reused
    // Fields carries the previous reply's values until the next waited send.
    qint16 replyStatus = 0;
    qint16 replySubStatus = 0;
};

// Treats an operation as waited when its enum value is odd, so this holds only while
// GatewayOperation puts the waited form of each pair at an odd value.
inline bool isWaited(GatewayOperation operation)
{
    return int(operation) % 2 == 1;
}

// A request each kind of operation answers with status 0.
inline QString goodRequest(GatewayOperation operation)
{
    // Each unwaited operation and its waited form share one request; operations not listed, such
    // as the private and share sends, get the Fields default.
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
    // The callback goes only to the unwaited methods, with requestId, while replyStatus,
    // replySubStatus and timeout go only to the waited ones; the QDX sends take no key, vondrel or
    // server.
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
                                         f.cacheIndex, f.tag, f.term, f.key, f.vondrel, f.server, f.optional,
                                         f.timeout);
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
    // Reached only for a value that matches none of the cases above.
    return -1;
}

inline OperationCounts countsOf(GatewayOperation operation)
{
    // Takes a fresh snapshot on each call, indexed by the operation's enum value, so comparing two
    // calls shows what a send in between added.
    return GatewayStatistics::instance().snapshot().operations[size_t(operation)];
}
// A waited VERSION to the gateway of a QDX name; its reply status (3 on time-out, 7 when it did not go
// out).
inline qint16 versionWaited(GatewayClient &client, const QString &name, int timeoutSeconds)
{
    Fields f;
    f.qdxName = name;
    f.request = QStringLiteral("VERSION");
    f.timeout = QString::number(timeoutSeconds);
    // No callback is given, because the waited form reports through f.
    const qint16 code = send(client, GatewayOperation::ZEBSendWait, nullptr, f);
    // A non-zero return with replyStatus 0 gives SendFailed, while a non-zero return with
    // replyStatus 3 gives 3; a zero return gives replyStatus as it is.
    return code != 0 && f.replyStatus == 0 ? GatewayStatus::SendFailed : f.replyStatus;
}

// StartSession on the gateway of a QDX name, with ZEB Z1 and control node N1.
inline qint16 startSession(GatewayClient &client, const QString &name, const QString &user, const QString &password,
                           qint16 &sub)
{
    // Copies of the texts are passed, so whatever StartSession does to its arguments never reaches
    // the caller's strings; the substatus comes back through sub.
    QString u = user, p = password, zeb = QStringLiteral("Z1"), node = QStringLiteral("N1");
    QVariant qdxName = name;
    return client.StartSession(u, p, zeb, node, sub, qdxName);
}

// QueryStatus of the gateway of a QDX name: 0 in session; the user and the replay setting it tells.
inline qint16 inSession(GatewayClient &client, const QString &name, QString *user = nullptr, QString *replay = nullptr)
{
    QVariant qdxName = name, tag, userId, zebId, depth, recordReplay;
    // The QVariants start invalid; user and replay get whatever QueryStatus left in userId and
    // recordReplay, which is an empty text if it left them invalid.
    const qint16 result = client.QueryStatus(qdxName, tag, userId, zebId, depth, recordReplay);
    if (user)
        *user = userId.toString();
    if (replay)
        *replay = recordReplay.toString();
    return result;
}
} // namespace GatewayCalls

// A callback object with the seven reply methods of the console (declared once, by ReplyReceiver),
// recording every call with its arguments in the order of the call.
class RecordingCallback final : public ReplyReceiver
{
public:
    // One recorded reply: the method's name, its arguments and the thread the reply was delivered
    // on.
    struct Call
    {
        QByteArray method;
        QVariantList args;
        QThread *thread = nullptr;
    };
    QList<Call> calls;
    // Optional hook, run after the reply is appended, so calls.last() is the call it receives.
    std::function<void(const Call &)> onReply;

    RecordingCallback()
    {
        // With a direct connection the lambda runs on the thread that emits replied, so thread
        // records where delivery happened, not where this object lives.
        connect(
            this, &ReplyReceiver::replied, this,
            [this](const ReceivedReply &reply) {
                calls.append({reply.method, reply.arguments(), QThread::currentThread()});
                if (onReply)
                    onReply(calls.last());
            },
            Qt::DirectConnection);
    }

    // Counts the calls whose last argument reads as requestId, so each recorded call needs at
    // least one argument; replies ending in R1, R1 and R2 give count of R1 equal to 2.
    int count(const QString &requestId) const
    {
        int found = 0;
        for (const Call &call : calls)
            found += call.args.last().toString() == requestId ? 1 : 0;
        return found;
    }
};
