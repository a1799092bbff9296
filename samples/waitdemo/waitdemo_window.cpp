#include "samples/waitdemo/waitdemo_window.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/client/reply_block.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTime>

WaitdemoWindow::WaitdemoWindow(QWidget *parent)
    : SampleWindow(QStringLiteral("ZEBSendPrivateWait Example"), Qt::WindowMinimizeButtonHint, parent)
{
}

// Out of line, so the client is destroyed where GatewayClient is complete.
WaitdemoWindow::~WaitdemoWindow() = default;

void WaitdemoWindow::sendJorInfo()
{
    // Fresh variables on every press: the call writes the reply into them, and nothing of one reply
    // may leak into the next request.
    qint16 replyStatus = 0;
    qint16 replySubStatus = 0;
    QString clientContext = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QString ci = QStringLiteral("JOR");
    QString request = QStringLiteral("INFO *"); // holds the reply message after the call
    QVariant qdxName = QStringLiteral("");      // empty: the default gateway
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;                                 // passed empty
    QVariant timeout = QVariant::fromValue(qint16(0)); // 0: the library's own time-out

    receive()->clear();

    if (!m_client)
        m_client = GatewayFactory::createClient();
    // Returns when the reply is in or the wait has run out (status 3, substatus 19). The code is not
    // examined: the block below shows whatever the call left in the variables.
    m_client->ZEBSendPrivateWait(replyStatus, replySubStatus, clientContext, ci, request, qdxName, cacheIndex, tag,
                                 term, key, vondrel, server, optional, timeout);

    static const ReplyBlock::Variant privateWaitReply{QStringLiteral(" ZEBSendPrivateWait Complete "),
                                                      /*compactStatusLabel=*/true,
                                                      {QStringLiteral("CI"), QStringLiteral("CacheIndex"),
                                                       QStringLiteral("Tag"), QStringLiteral("Term"),
                                                       QStringLiteral("Vondrel"), QStringLiteral("Server")},
                                                      QStringLiteral(" Message = ")};
    using ReplyBlock::variantText;
    receive()->setPlainText(ReplyBlock::build(
        QTime::currentTime(), privateWaitReply, replyStatus, replySubStatus,
        {ci, variantText(cacheIndex), variantText(tag), variantText(term), variantText(vondrel), variantText(server)},
        request));
}
