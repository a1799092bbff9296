#include "qdx/qdx_app.h"
#include "suite_version.h"
#include "gateway/transport/session_token_file.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qdx"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(SuiteVersion::text));
    // Each qdx run is a new client: the session token is kept between runs, so session start, send,
    // status and session stop work as one workflow.
    SessionTokenFile::setEnabled(true);
    return QdxApp::run(QCoreApplication::arguments());
}
