#pragma once

#include "kelvo/request/custom_list_rules.h"
#include "kelvo/request/maint_button_icons.h"

#include <QObject>

class MainWindow;
class QComboBox;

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
