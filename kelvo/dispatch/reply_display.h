#pragma once

#include "kelvo/console/reply_status.h"

#include <QColor>
#include <QString>

class QLabel;
class QPalette;
class QPlainTextEdit;
struct ConsoleState;
struct MainUi;

// How the main window shows a reply's status and its counters: the widget half of ReplyDisplay,
// applying what reply_status.h decides to the window's controls.
namespace ReplyDisplay {

// Background: red for an error, otherwise the button face of the given palette.
QColor panelBackground(PanelLook look, const QPalette &palette);
QColor panelText(PanelLook look);

// Colours a status panel.
void applyPanelLook(QLabel *panel, PanelLook look);
// Empty captions and normal colours on both status panels, as before every send.
void resetStatusPanels(MainUi &ui);

// Both status panels: the pair's numbers in the look its status gives them.
void showStatus(MainUi &ui, const StatusShown &shown);
// Shows the status pair, counts the reply (and a time-out) and refreshes the counter labels.
// Returns true when the status is an error. Stopping the activity indicator is left to the caller.
bool decodeReplyStatus(MainUi &ui, ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus);
void displayStats(MainUi &ui, const ConsoleState &state);

// Adds a line after what the reply box shows, so a late error does not hide the reply above it.
void appendLine(QPlainTextEdit *box, const QString &CrLf, const QString &line);

} // namespace ReplyDisplay
