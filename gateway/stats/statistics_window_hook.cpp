/*
 * Keeps one process-wide opener callback behind a mutex, so install, installed and open may be
 * called from any thread.
 */
#include "gateway/stats/statistics_window_hook.h"

#include <QMutex>
#include <QMutexLocker>

namespace StatisticsWindowHook {
namespace {
QMutex mutex;
Opener &opener()
{
    static Opener installedOpener;
    return installedOpener;
}
} // namespace

void install(Opener open)
{
    const QMutexLocker lock(&mutex);
    opener() = std::move(open);
}

bool installed()
{
    const QMutexLocker lock(&mutex);
    return bool(opener());
}

bool open()
{
    Opener open;
    {
        const QMutexLocker lock(&mutex);
        // The opener is copied under the lock and called after the lock is released, so the opener
        // may itself call install without deadlocking.
        open = opener();
    }
    if (!open)
        return false;
    open();
    return true;
}
} // namespace StatisticsWindowHook
