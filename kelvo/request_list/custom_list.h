#pragma once

#include "kelvo/console/custom_list_rules.h"
#include "kelvo/request_list/maint_button_icons.h"

#include <QObject>

#include <array>

class ConsoleGeometry;
class ConsoleHandlers;
class CustomListFiles;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QPushButton;
class QToolButton;
class ConsoleState;

// The custom request list of the main window: the ">>"/"<<" button that shows it, the five
// maintenance buttons, Enter in its combo box and the "Use Custom Request List" switch. It sees its
// controls, the window's size and the lists' selection handler, never the window itself.
class CustomRequestList final : public QObject
{
    Q_OBJECT
public:
    // The controls it reads and drives, by their design names.
    struct Controls
    {
        std::array<QComboBox *, 2> send_type{}; // 0 canned, 1 custom
        std::array<QToolButton *, 5> Maint_Btn{};
        QPushButton *Custom_Btn = nullptr;
        QCheckBox *CustomRequestCk = nullptr;
        QGroupBox *fraCustomRequests = nullptr;
        // The session buttons, usable only while the right-hand frames are in view.
        QPushButton *ConnectBtn = nullptr;
        QPushButton *DisconnectBtn = nullptr;
        QPushButton *cmdQDXStatus = nullptr;
        QPushButton *cmdCancel = nullptr;
        // Load and Save beside the maintenance buttons; either may be left out.
        QPushButton *cmdLoadCustomList = nullptr;
        QPushButton *cmdSaveCustomList = nullptr;
        QPushButton *cmdOpenCapture = nullptr; // "Open capture…"; may be left out
    };

    // The most requests of a capture the list takes; the rest are left out and said so.
    static constexpr int MaxCaptureEntries = 10000;

    // The item data role that holds an entry's expect and allow lines (a QStringList).
    static constexpr int ExtraLinesRole = Qt::UserRole + 1;

    // state: MinWidth, the width "<<" narrows the window back to.
    CustomRequestList(const Controls &controls, const ConsoleState &state, ConsoleHandlers &console,
                      ConsoleGeometry &geometry);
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

    // Where Load and Save ask for files; until it is set they do nothing.
    void setFiles(CustomListFiles *files) { m_files = files; }
    // Load: the list becomes the request file's lines, each with its expect and allow lines, and the
    // first entry is selected. A file that does not read leaves the list as it was; returns the
    // problem ("FILE:LINE:COLUMN: what") or an empty text.
    QString loadFrom(const QString &path);
    // Save: writes every entry and its lines as a request file, whole or not at all; an entry that
    // would not read back is refused by its position and text. Returns the problem or an empty text.
    QString saveTo(const QString &path);
    // Open capture: the list becomes the request lines of a capture's request records (text only, in
    // the recorded order; session markers left out), the first selected. A capture that does not
    // read leaves the list as it was. Returns the problem, a note when requests were left out past
    // MaxCaptureEntries, or an empty text.
    QString openCapture(const QString &path);
    // The expect lines of the entry the custom list shows as selected (none when its text was edited).
    QStringList selectedExpectationLines() const;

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

    Controls m_ui;
    const ConsoleState &m_state;
    ConsoleHandlers &m_console;
    ConsoleGeometry &m_geometry;
    CustomListFiles *m_files = nullptr;
};
