#pragma once

#include "kelvo/control/session_control.h"
#include "kelvo/dispatch/reply_display.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"

#include <QLabel>
#include <QTest>

#include <limits>

// Brings the bottom-row counters to the widest values they can show, through the window's own
// paths: the three reply counters run 1..1000001 and never go below 0; the cancellation total only
// grows and stops at the 32-bit maximum. True when the labels show those values.
inline bool showWidestCounters(MainWindow &window, ScriptedGateway &gateway)
{
    ConsoleState &state = window.state();
    const qint32 widest = ReplyDisplay::CounterWrapAbove + 1;
    state.RequestsSent = widest;
    state.RepliesReceived = widest;
    state.WaitedTimeouts = widest;
    window.DisplayStats();
    state.RequestsCanceled = 0;
    gateway.scripts[QStringLiteral("CancelRequest")].result = std::numeric_limits<qint32>::max();
    window.sessionControl().cmdCancel_Click();

    const MainUi &ui = window.ui();
    return ui.ReqSent->text() == QStringLiteral("Requests Sent: 1000001")
        && ui.RepliesRcvd->text() == QStringLiteral("Replies Received: 1000001")
        && ui.Timeouts->text() == QStringLiteral("Waited Timeouts: 1000001")
        && ui.lblRequestsCanceled->text() == QStringLiteral("Req Canceled: 2147483647");
}
