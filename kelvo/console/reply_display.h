#pragma once

#include <QString>
#include <QStringList>

class ConsoleState;
namespace Expect {
struct Result;
}

// How the console counts replies and words their status, without widgets: the counters, the status
// pair as the panels show it, and the counter captions.
namespace ReplyDisplay {

// Counters run 1 .. 1000001 and then start again at 1.
inline constexpr qint32 CounterWrapAbove = 1000000;
void bumpCounterByOne(qint32 &Counter);

// Look of the status panels: red with white text while the reply's status is an error.
enum class PanelLook { Normal, Error };
PanelLook panelLookFor(qint16 ReplyStatus);
// Status 3 with substatus 19 is the gateway's waited time-out, and nothing else is.
bool isWaitedTimeout(qint16 ReplyStatus, qint16 ReplySubStatus);

QString requestsSentCaption(qint32 count);
QString repliesReceivedCaption(qint32 count);
QString waitedTimeoutsCaption(qint32 count);

// A reply's status pair as the panels show it. The substatus panel follows the status, never its
// own value.
struct StatusShown
{
    QString status;
    QString subStatus;
    PanelLook look = PanelLook::Normal;
};
// Counts the reply (and a waited time-out) and gives what the panels show.
StatusShown countReply(ConsoleState &state, qint16 ReplyStatus, qint16 ReplySubStatus);

// The reply box's line for an error of a step: its number, one blank and its description.
QString errorLine(int number, const QString &description);

// The lines under a reply block whose request line carried expectations: "Expectations PASSED: …"
// or "Expectations FAILED:" and one line a failure (the expectation, what it wanted, what came).
QStringList expectationLines(const Expect::Result &result);

} // namespace ReplyDisplay
