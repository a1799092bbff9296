#pragma once

#include "kelvo/console/console_state.h"
#include "kelvo/control/session_control.h"
#include "kelvo/main_window.h"
#include "kelvo/reply_panels.h"
#include "tests/support/scripted_gateway.h"

#include <QLabel>
#include <QTest>

#include <limits>

// Counts requests and replies (waited time-outs among them) until the counters read `sent`, `replies`
// and `timeouts`: the state is changed only the way the console changes it. Each target lies in
// 1..1000001 (or is the counter's value already), and replies count at least the time-outs added.
inline void raiseCounters(ConsoleState &state, qint32 sent, qint32 replies, qint32 timeouts)
{
    while (state.RequestsSent() != sent)
        state.noteRequestSent();
    while (state.WaitedTimeouts() != timeouts)
        state.noteReply(3, 19);
    while (state.RepliesReceived() != replies)
        state.noteReply(0, 0);
}

// Brings the bottom-row counters to the widest values they can show, through the window's own
// paths: the three reply counters run 1..1000001 and never go below 0; the cancellation total only
// grows and stops at the 32-bit maximum. True when the labels show those values.
inline bool showWidestCounters(MainWindow &window, ScriptedGateway &gateway)
{
    const qint32 widest = ReplyDisplay::CounterWrapAbove + 1;
    raiseCounters(window.state(), widest, widest, widest);
    window.DisplayStats();
    gateway.scripts[QStringLiteral("CancelRequest")].result = std::numeric_limits<qint32>::max();
    window.sessionControl().cmdCancel_Click();

    const MainUi &ui = window.ui();
    return ui.ReqSent->text() == QStringLiteral("Requests Sent: 1000001")
           && ui.RepliesRcvd->text() == QStringLiteral("Replies Received: 1000001")
           && ui.Timeouts->text() == QStringLiteral("Waited Timeouts: 1000001")
           && ui.lblRequestsCanceled->text() == QStringLiteral("Req Canceled: 2147483647");
}
