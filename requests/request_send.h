#pragma once

#include "gateway/client/reply_block.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

class GatewayClient;
class QObject;

// The widget-free half of a Send: which of the fourteen operations a request goes to, what it
// passes, and how its outcome reads as a reply block. The console's dispatcher makes the same choice
// from its fields; the qdx command-line program sends through these functions.
namespace RequestSend {

enum class Kind {
    Qdx,
    Zeb,
    Srv,
    Other, // sends nothing
};

// The four ZEB type words with operations of their own, and the generic one for every other word.
enum class ZebType {
    Private,
    Share,
    Listdev,
    Status,
    Generic,
};

Kind kindOf(const QString &requestKind);   // not case-sensitive
ZebType zebTypeOf(const QString &command); // not case-sensitive, whole word

// What the request fields hold: filled from a request line by selectRequestLine, or typed.
struct Fields
{
    QString requestKind;
    QString zebCommand;
    QString ci;
    QString request;
};

// Everything a send passes besides the fields. Vondrel and Server start as "*", like the console's boxes.
struct Route
{
    QString clientContext;
    QVariant qdxName = QString();
    QString key;
    QString vondrel = QStringLiteral("*");
    QString server = QStringLiteral("*");
};

// One request on its way: the arguments of the chosen operation, which waited operations overwrite
// with the reply's values.
struct Call
{
    Kind kind = Kind::Other;
    ZebType zebType = ZebType::Generic;
    bool waited = true;
    QString operation;      // e.g. "ZEBSendPrivateWait"; empty for Kind::Other
    QByteArray replyMethod; // the callback method a no-wait reply arrives at, e.g. "ZEBReplyPrivate"

    qint16 replyStatus = 0;
    qint16 replySubStatus = 0;
    QString clientContext;
    QString request;
    QString ci;
    QVariant qdxName;
    QVariant key;
    QVariant vondrel;
    QVariant server;
    QVariant cacheIndex;
    QVariant tag;
    QVariant term;
    QVariant ageGen;
    QVariant optional;
    QVariant timeout;
    QVariant requestId;
};

// Builds the call the console would make for these fields: the generic ZEB and the QDX operations
// carry the type word in front of the request, the four ZEB types with operations of their own and
// SRV send the request text alone; CacheIndex 0, Tag "Tag", Term "@@TERM", AgeGen 0 waited and 60
// no-wait.
Call prepare(const Fields &fields, const Route &route, bool waited, const QVariant &timeout = QVariant());

// The operation a call's kind, ZEB type word and mode choose, e.g. "ZEBSendPrivateWait"; empty for
// Kind::Other. And the callback method its no-wait reply arrives at, e.g. "ZEBReplyPrivate".
QString operationOf(const Call &call);
QByteArray replyMethodOf(const Call &call);

// "ZEBSendPrivateWait: " and the request, the line the console writes before the call.
QString announcement(const Call &call);

// Calls the operation. Returns its code; waited calls leave the reply in `call`. No-wait calls hand
// `callback` over and leave the request identifier in call.requestId. Kind::Other sends nothing and
// returns 0. Errors of the library itself are raised as GatewayError.
qint16 send(GatewayClient &gateway, Call &call, QObject *&callback);
inline qint16 send(GatewayClient &gateway, Call &call)
{
    QObject *none = nullptr;
    return send(gateway, call, none);
}

// The reply block layout of a waited call, or of the reply a no-wait call gets.
const ReplyBlock::Variant &waitedVariant(const Call &call);
const ReplyBlock::Variant &replyVariant(const QByteArray &replyMethod);

// The values of a waited call's reply block, in the order of its variant's field names.
QStringList waitedValues(const Call &call);

// The block a waited call ends with: the reply block when ReplyStatus is 0, else the error block
// with the library's ErrorText.
QString waitedBlock(GatewayClient &gateway, const QTime &time, const Call &call);

// The block of a no-wait send the library refused with a non-zero code.
QString noWaitFailureBlock(GatewayClient &gateway, const QTime &time, qint16 code);

} // namespace RequestSend
