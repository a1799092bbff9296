/*
 * Starts Logonsim, showing its one window until it is closed.
 */
#include "logonsim/logonsim_form.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    LogonsimForm form;
    form.show();
    return app.exec();
}
