#include "kelvo/reply_panels.h"

#include "kelvo/main_ui.h"

#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace ReplyPanels {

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

void showStatus(MainUi &ui, const QString &status, const QString &subStatus, bool failed)
{
    const PanelLook look = failed ? PanelLook::Error : PanelLook::Normal;
    ui.pnlStatus->setText(status);
    applyPanelLook(ui.pnlStatus, look);
    ui.pnlSubstatus->setText(subStatus);
    applyPanelLook(ui.pnlSubstatus, look);
}

void showCounters(MainUi &ui, const QString &requestsSent, const QString &repliesReceived,
                  const QString &waitedTimeouts)
{
    ui.ReqSent->setText(requestsSent);
    ui.RepliesRcvd->setText(repliesReceived);
    ui.Timeouts->setText(waitedTimeouts);
}

void appendLine(QPlainTextEdit *box, const QString &CrLf, const QString &line)
{
    // At the end of the document, without setting the whole (possibly long) text again.
    QTextCursor end(box->document());
    end.movePosition(QTextCursor::End);
    end.insertText(box->document()->isEmpty() ? line : CrLf + line);
}

} // namespace ReplyPanels
