#pragma once

#include "kelvo/main_window.h"

#include <QComboBox>
#include <QStringList>

// The console's main window as the window tests build it: without the start-up banner.
inline MainWindow::Options quietOptions()
{
    MainWindow::Options options;
    options.showBanner = false;
    return options;
}

// The lines of a combo box, in order.
inline QStringList comboItems(const QComboBox *list)
{
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result.append(list->itemText(i));
    return result;
}
