#pragma once

#include <QString>

// The replay key a request carries: "KEY", the position of its line, ".", and how often that line
// has gone out, counted 1 .. 1000001 and then from 1 again. The console keys a canned line by its
// place in the list, `qdx run` by its line number in the file.
namespace ReplayKey {

inline constexpr qint64 MaxCount = 1000001;

// "KEY<position>.<count>"
QString text(qint64 position, qint64 count);
// The count of a line's send after it went out `earlierSends` times.
qint64 countAfter(qint64 earlierSends);

} // namespace ReplayKey
