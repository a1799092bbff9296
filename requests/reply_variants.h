#pragma once

#include "gateway/client/reply_block.h"

#include <QString>
#include <QTime>

// Every reply block the console shows, described once. The dispatcher and the reply callback build
// their blocks from these through ReplyBlock::build, so a head or a field name cannot drift between
// the waited and the no-wait path.
namespace ReplyVariants {

// Replies delivered later to the callback object.
inline const ReplyBlock::Variant QDXReply{QStringLiteral(" QDXReply Complete "), false, {}};
inline const ReplyBlock::Variant SRVReply{
    QStringLiteral(" SRVReply Complete "), false, {QStringLiteral("Vondrel"), QStringLiteral("Server")}};
inline const ReplyBlock::Variant ZEBReply{
    QStringLiteral(" ZEBReply Complete "), false, {QStringLiteral("Vondrel"), QStringLiteral("Server")}};
inline const ReplyBlock::Variant ZEBReplyStatus{
    QStringLiteral(" ZEBReplyStatus Complete "), true, {QStringLiteral("Vondrel"), QStringLiteral("Server")}};
inline const ReplyBlock::Variant ZEBReplyListdev{QStringLiteral(" ZEBReplyListdev Complete "),
                                                 true,
                                                 {QStringLiteral("CacheIndex"), QStringLiteral("Tag"),
                                                  QStringLiteral("Term"), QStringLiteral("Vondrel"),
                                                  QStringLiteral("Server")}};
inline const ReplyBlock::Variant ZEBReplyPrivate{QStringLiteral(" ZEBReplyPrivate Complete "),
                                                 true,
                                                 {QStringLiteral("CI"), QStringLiteral("CacheIndex"),
                                                  QStringLiteral("Tag"), QStringLiteral("Term"),
                                                  QStringLiteral("Vondrel"), QStringLiteral("Server")}};
inline const ReplyBlock::Variant ZEBReplyShare{
    QStringLiteral(" ZEBReplyShare Complete "),
    true,
    {QStringLiteral("CI"), QStringLiteral("AgeGen"), QStringLiteral("CacheIndex"), QStringLiteral("Tag"),
     QStringLiteral("Term"), QStringLiteral("Vondrel"), QStringLiteral("Server")}};

// Replies of waited sends; the values are the arguments as the operation left them.
inline const ReplyBlock::Variant QDXSendWait{QStringLiteral(" QDXSendWait Complete "), false, {}};
inline const ReplyBlock::Variant SRVSendWait{
    QStringLiteral(" SRVSendWait Complete "),
    false,
    {QStringLiteral("Vondrel"), QStringLiteral("Server"), QStringLiteral("Key")}};
inline const ReplyBlock::Variant ZEBSendWait{
    QStringLiteral(" ZEBSendWait Complete "),
    false,
    {QStringLiteral("Vondrel"), QStringLiteral("Server"), QStringLiteral("Key")}};
inline const ReplyBlock::Variant ZEBSendStatusWait{
    QStringLiteral(" ZEBSendStatusWait Complete "),
    true,
    {QStringLiteral("Vondrel"), QStringLiteral("Server"), QStringLiteral("Key")}};
inline const ReplyBlock::Variant ZEBSendListdevWait{QStringLiteral(" ZEBSendListdevWait Complete "),
                                                    true,
                                                    {QStringLiteral("CacheIndex"), QStringLiteral("Tag"),
                                                     QStringLiteral("Term"), QStringLiteral("Vondrel"),
                                                     QStringLiteral("Server"), QStringLiteral("Key")}};
inline const ReplyBlock::Variant ZEBSendPrivateWait{
    QStringLiteral(" ZEBSendPrivateWait Complete "),
    true,
    {QStringLiteral("CI"), QStringLiteral("CacheIndex"), QStringLiteral("Tag"), QStringLiteral("Term"),
     QStringLiteral("Vondrel"), QStringLiteral("Server"), QStringLiteral("Key")}};
inline const ReplyBlock::Variant ZEBSendShareWait{
    QStringLiteral(" ZEBSendShareWait Complete "),
    true,
    {QStringLiteral("CI"), QStringLiteral("AgeGen"), QStringLiteral("CacheIndex"), QStringLiteral("Tag"),
     QStringLiteral("Term"), QStringLiteral("Vondrel"), QStringLiteral("Server"), QStringLiteral("Key")}};

inline const QString ErrorTextName = QStringLiteral(" Error Text = ");

// The error report of a waited send whose status is not 0: the status sits in the head, the
// substatus is the only field, and the library's error text closes the block.
inline QString waitedErrorBlock(const QTime &time, qint16 replyStatus, qint16 replySubStatus, QStringView errorText)
{
    return ReplyBlock::build(time, QStringLiteral(" Error ReplyStatus = ") + QString::number(replyStatus),
                             {{ReplyBlock::label(u"ReplySubStatus"), QString::number(replySubStatus)}}, ErrorTextName,
                             errorText);
}

// The error report of a no-wait send that the library refused at once: the return code in the head,
// no fields.
inline QString noWaitFailureBlock(const QTime &time, qint32 returnCode, QStringView errorText)
{
    return ReplyBlock::build(time, QStringLiteral(" Error Status = ") + QString::number(returnCode), {}, ErrorTextName,
                             errorText);
}

} // namespace ReplyVariants
