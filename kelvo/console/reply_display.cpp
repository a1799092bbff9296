/*
 * Formats reply outcomes for display and holds the wrap rule that every console counter follows.
 * countReply links the two: it records the reply in ConsoleState, then returns the status texts
 * and the panel look for the window to show.
 */
#include "kelvo/console/reply_display.h"

#include "kelvo/console/console_state.h"
#include "requests/expectations.h"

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
    // Any status other than 0, negative ones included, gives the error look.
    return ReplyStatus != 0 ? PanelLook::Error : PanelLook::Normal;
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

StatusShown countReply(ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus)
{
    // The reply is counted before the texts are made, so the counters already include this reply.
    state.noteReply(ReplyStatus, ReplySubStatus);
    return {QString::number(ReplyStatus), QString::number(ReplySubStatus), panelLookFor(ReplyStatus)};
}

QString errorLine(int number, const QString &description)
{
    // Example: errorLine(13, "Type mismatch") gives "13 Type mismatch".
    return QString::number(number) + QLatin1Char(' ') + description;
}

QStringList expectationLines(const Expect::Result &result)
{
    if (result.passed())
        return {QStringLiteral("Expectations PASSED: ") + result.text()};
    // A result that did not pass but has no failures gives only this heading.
    QStringList lines{QStringLiteral("Expectations FAILED:")};
    for (const Expect::Failure &failure : result.failures)
        lines.append(
            QStringLiteral("  %1: expected %2, got %3").arg(failure.expectation, failure.expected, failure.got));
    return lines;
}

} // namespace ReplyDisplay
