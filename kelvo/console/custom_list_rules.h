#pragma once

#include <QString>

#include <optional>

// The rules of the custom request list that need no widget.
namespace CustomListRules {

// Where the entry at `selected` goes when moved by `step` (-1 up, +1 down) in a list of `count`
// entries; std::nullopt when nothing is selected or the entry is already at that end.
std::optional<int> movedPosition(int selected, int count, int step);

// The canned line Add selects after copying the selected one: the next line; std::nullopt when
// nothing is selected or the selected line is the last.
std::optional<int> nextCannedPosition(int selected, int count);

// The outer width, in whole twips, at which the window's inner area ends at the right edge of a
// frame placed at frameLeft with frameWidth.
qint32 widenedWidth(double outerWidth, double innerWidth, double frameLeft, double frameWidth);

// The entry a combo box shows as selected: its current one, unless the operator has typed another
// text into its edit field, which leaves no entry selected.
int shownSelection(int currentIndex, const QString &currentEntry, const QString &editText);

} // namespace CustomListRules

// The actions of the Maint_Btn buttons, by button index.
enum class MaintAction { Add = 0, Remove = 1, Clear = 2, MoveUp = 3, MoveDown = 4 };
inline constexpr int MaintActionCount = 5;
