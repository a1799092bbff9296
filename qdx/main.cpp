#include "gateway/client/gateway_settings.h"
#include "qdx/qdx_app.h"
#include "suite_version.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qdx"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(SuiteVersion::text));
    // Each qdx run is a new client: the session token is kept between runs, so session start, send,
    // status and session stop work as one workflow.
    GatewaySettings::setSessionTokensKeptBetweenRuns(true);
    return QdxApp::run(QCoreApplication::arguments());
}
