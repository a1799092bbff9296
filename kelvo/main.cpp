#include "kelvo/main_window.h"
#include "suite_version.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(SuiteVersion::productName));
    QApplication::setApplicationVersion(QString::fromUtf8(SuiteVersion::text));
    // The window runs its start-up steps, banner and showing itself included, as it is made.
    MainWindow window;
    return app.exec();
}
