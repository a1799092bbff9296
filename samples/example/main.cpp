/*
 * Shows the Example window and runs the Qt event loop until it is closed.
 */
#include "samples/example/example_window.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ExampleWindow window;
    window.show();
    return app.exec();
}
