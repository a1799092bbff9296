#include "waitdemo_window.h"

#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_factory.h"
#include "reply_block.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

WaitdemoWindow::WaitdemoWindow(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
                              | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(QStringLiteral("ZEBSendPrivateWait Example"));
    QFont formFont = font();
    formFont.setPointSizeF(8.25);
    formFont.setBold(true);
    setFont(formFont);

    QMenu *fileMenu = menuBar()->addMenu(QStringLiteral("File"));
    fileMenu->setObjectName(QStringLiteral("Menu_File"));
    QAction *exitAction = fileMenu->addAction(QStringLiteral("Exit "));
    exitAction->setObjectName(QStringLiteral("MenuL2_File_0"));
    connect(exitAction, &QAction::triggered, this, &QWidget::close);

    m_receive = new QPlainTextEdit;
    m_receive->setObjectName(QStringLiteral("receive"));
    QFont fixedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixedFont.setPointSize(9);
    m_receive->setFont(fixedFont);
    m_receive->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_receive->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_receive->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_receive->setMinimumSize(540, 330); // room for a whole block of a short reply

    auto *send = new QPushButton(QStringLiteral("Send Jor Info "));
    send->setObjectName(QStringLiteral("Command1"));
    connect(send, &QPushButton::clicked, this, &WaitdemoWindow::sendJorInfo);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_receive);
    layout->addWidget(send, 0, Qt::AlignHCenter);
    setCentralWidget(central);
    setFixedSize(sizeHint());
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
    QString request = QStringLiteral("INFO *");  // holds the reply message after the call
    QVariant qdxName = QStringLiteral("");       // empty: the default gateway
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;                                  // passed empty
    QVariant timeout = QVariant::fromValue(qint16(0));  // 0: the library's own time-out

    m_receive->clear();

    // A library failure is shown and the program goes on: no exception may leave a click handler.
    try {
        if (!m_client)
            m_client = GatewayFactory::createClient();
        // Returns when the reply is in or the wait has run out (status 3, substatus 19). The code is
        // not examined: the block below shows whatever the call left in the variables.
        m_client->ZEBSendPrivateWait(replyStatus, replySubStatus, clientContext, ci, request, qdxName, cacheIndex,
                                     tag, term, key, vondrel, server, optional, timeout);
    } catch (const GatewayError &error) {
        showError(error.report());
        return;
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
        return;
    } catch (...) {
        showError(tr("Unknown error"));
        return;
    }

    static const ReplyBlock::Variant privateWaitReply{
        QStringLiteral(" ZEBSendPrivateWait Complete "), /*compactStatusLabel=*/true,
        {QStringLiteral("CI"), QStringLiteral("CacheIndex"), QStringLiteral("Tag"), QStringLiteral("Term"),
         QStringLiteral("Vondrel"), QStringLiteral("Server")},
        QStringLiteral(" Message = ")};
    using ReplyBlock::variantText;
    m_receive->setPlainText(ReplyBlock::build(QTime::currentTime(), privateWaitReply, replyStatus, replySubStatus,
                                              {ci, variantText(cacheIndex), variantText(tag), variantText(term),
                                               variantText(vondrel), variantText(server)},
                                              request));
}

void WaitdemoWindow::showError(const QString &text)
{
    // Opened without a nested event loop, so the window's thread is not held by the report.
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
