#pragma once

// The console window the window benchmarks drive: off screen unless the caller chose a platform,
// without its banner.

#include "kelvo/main_window.h"

#include <QByteArray>

namespace BenchConsole {

// Before the application object: the platform to draw on.
inline void offscreenUnlessChosen()
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}

inline MainWindow::Options options()
{
    MainWindow::Options options;
    options.showBanner = false;
    return options;
}

} // namespace BenchConsole
