#include "samples/example/example_window.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "samples/example/example_callback.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPlainTextEdit>

ExampleWindow::ExampleWindow(QWidget *parent)
    : SampleWindow(QStringLiteral("Nowait ZEBSendPrivate Example"), {}, parent)
{
}

// Out of line, so the client is destroyed where GatewayClient is complete.
ExampleWindow::~ExampleWindow() = default;

void ExampleWindow::sendJorInfo()
{
    receive()->clear();

    // The request: the host file utility JOR with the command INFO *.
    QString clientContext = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QString ci = QStringLiteral("JOR");
    QString request = QStringLiteral("INFO *");
    QVariant qdxName = QStringLiteral(""); // empty: the default gateway
    QVariant cacheIndex = QVariant::fromValue(qint16(0));
    QVariant tag = QStringLiteral("Tag");
    QVariant term = QStringLiteral("@@TERM");
    QVariant key = QStringLiteral("KEY.1");
    QVariant vondrel = QStringLiteral("*");
    QVariant server = QStringLiteral("*");
    QVariant optional;  // left out
    QVariant requestId; // left out; the library fills in the request's identifier

    if (!m_callback)
        m_callback = new CallBackClass(receive(), this);
    if (!m_client)
        m_client = GatewayFactory::createClient();
    QObject *callback = m_callback; // passed by reference; the window keeps its own object
    // Returns at once. The code is not examined: the reply tells how the request went, when the
    // library later calls ZEBReplyPrivate on the callback object.
    m_client->ZEBSendPrivate(callback, clientContext, ci, request, qdxName, cacheIndex, tag, term, key, vondrel, server,
                             optional, requestId);
}
