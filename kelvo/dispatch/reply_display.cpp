#include "kelvo/dispatch/reply_display.h"

#include "kelvo/console_state.h"
#include "kelvo/main_ui.h"

#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace ReplyDisplay {

void bumpCounterByOne(qint32 &Counter)
{
    // Greater than, not at least: 1000001 is still shown once before the wrap.
    if (Counter > CounterWrapAbove)
        Counter = 0;
    ++Counter;
}

PanelLook panelLookFor(qint16 ReplyStatus)
{
    return ReplyStatus != 0 ? PanelLook::Error : PanelLook::Normal;
}

QColor panelBackground(PanelLook look, const QPalette &palette)
{
    return look == PanelLook::Error ? QColor(255, 0, 0) : palette.color(QPalette::Button);
}

QColor panelText(PanelLook look)
{
    return look == PanelLook::Error ? QColor(255, 255, 255) : QColor(0, 0, 0);
}

bool isWaitedTimeout(qint16 ReplyStatus, qint16 ReplySubStatus)
{
    return ReplyStatus == 3 && ReplySubStatus == 19;
}

QString requestsSentCaption(qint32 count)
{
    return QStringLiteral("Requests Sent: ") + QString::number(count);
}

QString repliesReceivedCaption(qint32 count)
{
    return QStringLiteral("Replies Received: ") + QString::number(count);
}

QString waitedTimeoutsCaption(qint32 count)
{
    return QStringLiteral("Waited Timeouts: ") + QString::number(count);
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

bool decodeReplyStatus(MainUi &ui, ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus)
{
    // The substatus panel follows the status, never its own value.
    const PanelLook look = panelLookFor(ReplyStatus);
    ui.pnlStatus->setText(QString::number(ReplyStatus));
    applyPanelLook(ui.pnlStatus, look);
    ui.pnlSubstatus->setText(QString::number(ReplySubStatus));
    applyPanelLook(ui.pnlSubstatus, look);

    bumpCounterByOne(state.RepliesReceived);
    if (isWaitedTimeout(ReplyStatus, ReplySubStatus))
        bumpCounterByOne(state.WaitedTimeouts);
    displayStats(ui, state);
    return look == PanelLook::Error;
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

QString errorLine(int number, const QString &description)
{
    return QString::number(number) + QLatin1Char(' ') + description;
}

} // namespace ReplyDisplay
