/*
 * Holds the widget-free rules of the custom list as independent functions without state.
 */
#include "kelvo/console/custom_list_rules.h"

namespace CustomListRules {

std::optional<int> movedPosition(int selected, int count, int step)
{
    if (selected < 0 || selected >= count)
        return std::nullopt;
    const int target = selected + step;
    // A step of 0 gives no move even when the selection is valid. Example: selected 0, count 3,
    // step -1 gives target -1, so no move.
    if (step == 0 || target < 0 || target >= count)
        return std::nullopt;
    return target;
}

std::optional<int> nextCannedPosition(int selected, int count)
{
    if (selected < 0 || selected >= count - 1)
        return std::nullopt;
    return selected + 1;
}

qint32 widenedWidth(double outerWidth, double innerWidth, double frameLeft, double frameWidth)
{
    // Example: 9000 - 8800 + 120 + 4500.4 = 4820.4, which rounds to 4820.
    return qRound(outerWidth - innerWidth + frameLeft + frameWidth);
}

int shownSelection(int currentIndex, const QString &currentEntry, const QString &editText)
{
    // The comparison is exact and case-sensitive.
    return currentIndex >= 0 && currentEntry == editText ? currentIndex : -1;
}

} // namespace CustomListRules
