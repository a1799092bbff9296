#include "example_window.h"

#include "example_callback.h"
#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_factory.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ExampleWindow::ExampleWindow(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(QStringLiteral("Nowait ZEBSendPrivate Example"));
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
    connect(send, &QPushButton::clicked, this, &ExampleWindow::sendJorInfo);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_receive);
    layout->addWidget(send, 0, Qt::AlignHCenter);
    setCentralWidget(central);
    setFixedSize(sizeHint());
}

// Out of line, so the client is destroyed where GatewayClient is complete.
ExampleWindow::~ExampleWindow() = default;

void ExampleWindow::sendJorInfo()
{
    m_receive->clear();

    // The request: the host file utility JOR with the command INFO *.
    QString clientContext = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QString ci = QStringLiteral("JOR");
    QString request = QStringLiteral("INFO *");
    QVariant qdxName = QStringLiteral("");  // empty: the default gateway
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;   // left out
    QVariant requestId;  // left out; the library fills in the request's identifier

    // A library failure is shown and the program goes on: no exception may leave a click handler.
    try {
        if (!m_callback)
            m_callback = new CallBackClass(m_receive, this);
        if (!m_client)
            m_client = GatewayFactory::createClient();
        QObject *callback = m_callback; // passed by reference; the window keeps its own object
        // Returns at once. The code is not examined: the reply tells how the request went, when the
        // library later calls ZEBReplyPrivate on the callback object.
        m_client->ZEBSendPrivate(callback, clientContext, ci, request, qdxName, cacheIndex, tag, term, key,
                                 vondrel, server, optional, requestId);
    } catch (const GatewayError &error) {
        showError(error.report());
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
    } catch (...) {
        showError(tr("Unknown error"));
    }
}

void ExampleWindow::showError(const QString &text)
{
    // Opened without a nested event loop, so replies keep arriving while it is shown.
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
