#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QPalette;
class QPlainTextEdit;
struct ConsoleState;
struct MainUi;

// How the console shows a reply's status and keeps its counters. The decisions are plain functions;
// the widget functions only apply them to the main window's controls.
namespace ReplyDisplay {

// Counters run 1 .. 1000001 and then start again at 1.
inline constexpr qint32 CounterWrapAbove = 1000000;
void bumpCounterByOne(qint32 &Counter);

// Look of the status panels: red with white text while the reply's status is an error.
enum class PanelLook { Normal, Error };
PanelLook panelLookFor(qint16 ReplyStatus);
// Background: red for an error, otherwise the button face of the given palette.
QColor panelBackground(PanelLook look, const QPalette &palette);
QColor panelText(PanelLook look);
// Status 3 with substatus 19 is the gateway's waited time-out, and nothing else is.
bool isWaitedTimeout(qint16 ReplyStatus, qint16 ReplySubStatus);

QString requestsSentCaption(qint32 count);
QString repliesReceivedCaption(qint32 count);
QString waitedTimeoutsCaption(qint32 count);

// Colours a status panel.
void applyPanelLook(QLabel *panel, PanelLook look);
// Empty captions and normal colours on both status panels, as before every send.
void resetStatusPanels(MainUi &ui);

// Shows the status pair, counts the reply (and a time-out) and refreshes the counter labels.
// Returns true when the status is an error. Stopping the activity indicator is left to the caller.
bool decodeReplyStatus(MainUi &ui, ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus);
void displayStats(MainUi &ui, const ConsoleState &state);

// Adds a line after what the reply box shows, so a late error does not hide the reply above it.
void appendLine(QPlainTextEdit *box, const QString &CrLf, const QString &line);
// The reply box's line for an error of a step: its number, one blank and its description.
QString errorLine(int number, const QString &description);

} // namespace ReplyDisplay
