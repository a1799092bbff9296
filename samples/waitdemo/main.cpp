/*
 * Shows the Waitdemo window and runs the Qt event loop until it is closed.
 */
#include "samples/waitdemo/waitdemo_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WaitdemoWindow window;
    window.show();
    return app.exec();
}
