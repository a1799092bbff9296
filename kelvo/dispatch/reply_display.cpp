#include "kelvo/dispatch/reply_display.h"

#include "kelvo/console/console_state.h"
#include "kelvo/main_ui.h"

#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace ReplyDisplay {

QColor panelBackground(PanelLook look, const QPalette &palette)
{
    return look == PanelLook::Error ? QColor(255, 0, 0) : palette.color(QPalette::Button);
}

QColor panelText(PanelLook look)
{
    return look == PanelLook::Error ? QColor(255, 255, 255) : QColor(0, 0, 0);
}

void applyPanelLook(QLabel *panel, PanelLook look)
{
    // The button face comes from the application's palette, not the panel's, so a panel that was red
    // goes back to the real button face.
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, panelBackground(look, QPalette()));
    palette.setColor(QPalette::WindowText, panelText(look));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
}

void resetStatusPanels(MainUi &ui)
{
    ui.pnlStatus->clear();
    ui.pnlSubstatus->clear();
    applyPanelLook(ui.pnlStatus, PanelLook::Normal);
    applyPanelLook(ui.pnlSubstatus, PanelLook::Normal);
}

void showStatus(MainUi &ui, const StatusShown &shown)
{
    ui.pnlStatus->setText(shown.status);
    applyPanelLook(ui.pnlStatus, shown.look);
    ui.pnlSubstatus->setText(shown.subStatus);
    applyPanelLook(ui.pnlSubstatus, shown.look);
}

bool decodeReplyStatus(MainUi &ui, ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus)
{
    const StatusShown shown = countReply(state, ReplyStatus, ReplySubStatus);
    showStatus(ui, shown);
    displayStats(ui, state);
    return shown.look == PanelLook::Error;
}

void displayStats(MainUi &ui, const ConsoleState &state)
{
    ui.ReqSent->setText(requestsSentCaption(state.RequestsSent));
    ui.RepliesRcvd->setText(repliesReceivedCaption(state.RepliesReceived));
    ui.Timeouts->setText(waitedTimeoutsCaption(state.WaitedTimeouts));
}

void appendLine(QPlainTextEdit *box, const QString &CrLf, const QString &line)
{
    // At the end of the document, without setting the whole (possibly long) text again.
    QTextCursor end(box->document());
    end.movePosition(QTextCursor::End);
    end.insertText(box->document()->isEmpty() ? line : CrLf + line);
}

} // namespace ReplyDisplay
