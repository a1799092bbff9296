#include "samples/example/example_callback.h"

#include "gateway/client/reply_block.h"

#include <QPlainTextEdit>
#include <QTime>

CallBackClass::CallBackClass(QPlainTextEdit *receive, QObject *parent)
    : QObject(parent)
    , m_receive(receive)
{
}

qint16 CallBackClass::ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                      QString CacheIndex, QString Tag, QString Term, QString Vondrel, QString Server,
                                      QString ClientContext, QString &RequestID)
{
    Q_UNUSED(ClientContext) // this program sends from one place only, so it needs no context back

    static const ReplyBlock::Variant privateReply{
        QStringLiteral(" ZEBReplyPrivate Complete "),
        /*compactStatusLabel=*/true,
        {QStringLiteral("RequestID"), QStringLiteral("CI"), QStringLiteral("CacheIndex"), QStringLiteral("Tag"),
         QStringLiteral("Term"), QStringLiteral("Vondrel"), QStringLiteral("Server")}};

    const QString block = ReplyBlock::build(QTime::currentTime(), privateReply, ReplyStatus, ReplySubStatus,
                                            {RequestID, CI, CacheIndex, Tag, Term, Vondrel, Server}, Reply);
    // Each reply replaces what the box showed, also when it answers an earlier request.
    if (m_receive)
        m_receive->setPlainText(block);
    return 0;
}
