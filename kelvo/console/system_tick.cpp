/*
 * Returns a millisecond tick from the monotonic clock, keeping its low 32 bits as a signed number.
 */
#include "kelvo/console/system_tick.h"

#include <QElapsedTimer>

#ifdef Q_OS_UNIX
#include <time.h>
#endif

qint32 systemTick()
{
#ifdef Q_OS_UNIX
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        const quint64 ms = quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1000000u;
        return static_cast<qint32>(static_cast<quint32>(ms));
    }
#endif
    // Used when clock_gettime fails or off Unix.
    QElapsedTimer clock;
    clock.start();
    return static_cast<qint32>(static_cast<quint32>(clock.msecsSinceReference()));
}
