#pragma once

#include "kelvo/console/reply_display.h"

#include <QColor>
#include <QString>

class QLabel;
class QPalette;
class QPlainTextEdit;
struct MainUi;

// The main window's side of the reply display: paints on the window's controls what ReplyDisplay
// decides without widgets (the send controller counts and words; these only show).
namespace ReplyPanels {

using ReplyDisplay::PanelLook;

// Background: red for an error, otherwise the button face of the given palette.
QColor panelBackground(PanelLook look, const QPalette &palette);
QColor panelText(PanelLook look);

// Colours a status panel.
void applyPanelLook(QLabel *panel, PanelLook look);
// Empty captions and normal colours on both status panels, as before every send.
void resetStatusPanels(MainUi &ui);
// Both status panels: the pair's numbers, red with white text when `failed`.
void showStatus(MainUi &ui, const QString &status, const QString &subStatus, bool failed);
// The three counter captions at the foot of the window.
void showCounters(MainUi &ui, const QString &requestsSent, const QString &repliesReceived,
                  const QString &waitedTimeouts);

// Adds a line after what the reply box shows, so a late error does not hide the reply above it.
void appendLine(QPlainTextEdit *box, const QString &CrLf, const QString &line);

} // namespace ReplyPanels
