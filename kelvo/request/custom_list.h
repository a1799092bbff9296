#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <optional>

class MainWindow;
class QComboBox;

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

// The picture of a Maint_Btn button, drawn as vectors so it stays sharp at any size and pixel ratio;
// a null icon for an index outside 0..4.
QIcon maintButtonIcon(int index);
// The name of a Maint_Btn button's action ("Add", "Remove", "Clear", "Move Up", "Move Down").
QString maintButtonName(int index);

// The custom request list of the main window: the ">>"/"<<" button that shows it, the five
// maintenance buttons, Enter in its combo box and the "Use Custom Request List" switch.
class CustomRequestList final : public QObject
{
    Q_OBJECT
public:
    explicit CustomRequestList(MainWindow &window);
    ~CustomRequestList() override;

    // Widens the window to show the right-hand frames and enables the four session buttons, or
    // narrows it back to MinWidth and disables them. A maximized window is left as it is.
    void Custom_Btn_Click();
    // Add, Remove, Clear, Move Up, Move Down, by index; other indexes do nothing.
    void Maint_Btn_Click(int index);
    // Key handler of send_type: Enter (13) in the custom list appends its edit text as a new last
    // entry and is discarded (KeyAscii becomes 0). Every other key, and any key in the canned
    // list, is left alone.
    void send_type_KeyPress(int index, qint16 &KeyAscii);
    // Runs the selection handler of the list now in use, so the request fields show its line.
    void CustomRequestCk_Click(bool checked);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void addFromCanned();
    void removeSelected();
    void clearList();
    void moveSelected(int step);
    // Appends an entry without changing the selection or the edit text.
    void appendEntry(const QString &text);
    QComboBox &canned() const;
    QComboBox &custom() const;

    MainWindow &m_window;
};
