#include "main_window.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(QStringLiteral("QDX/ZEB Test Utility"));
}
