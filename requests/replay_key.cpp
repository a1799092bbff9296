/*
 * Builds the replay key text and wraps a line's send count: 0 earlier sends give 1, and so do
 * 1000001.
 */
#include "requests/replay_key.h"

namespace ReplayKey {

QString text(qint64 position, qint64 count)
{
    return QStringLiteral("KEY") + QString::number(position) + QLatin1Char('.') + QString::number(count);
}

qint64 countAfter(qint64 earlierSends)
{
    return earlierSends % MaxCount + 1;
}

} // namespace ReplayKey
