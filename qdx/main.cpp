#include "qdx/qdx_app.h"
#include "suite_version.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qdx"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(SuiteVersion::text));
    return QdxApp::run(QCoreApplication::arguments());
}
