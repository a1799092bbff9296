#pragma once

#include "requests/request_send.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ConsoleView;
class GatewayClient;
namespace Expect {
class List;
}
class QDXRPYClass;
class ConsoleState;
struct ReceivedReply;

// The console's Send and its replies, without widgets: sends what the view's fields hold through the
// operation the request kind, the ZEB type word and "Waited" choose (the shared send logic), shows
// what went out and what came back through the view, keeps the counters and replay keys in the
// console's state, and handles the no-wait replies that reach the callback object.
//
// Every step is guarded: a failing step writes "number description" into the reply box, stops the
// activity indicator and the handler goes on. Two exceptions. When the gateway operation itself
// raises, nothing went out, so the handler reports it and finishes without a reply block, return code
// or request identifier; a waited send asks for the repeat check only when "Stop On Error" is off, and
// a no-wait send, like one that failed with a code, ends a repeat cycle. And a repeat check that
// fails is reported after what the reply box shows (reportRepeatFailure), so the reply stays in view.
class SendController final : public QObject
{
    Q_OBJECT
public:
    SendController(ConsoleState &state, ConsoleView &view, QObject *parent = nullptr);
    ~SendController() override;

    // The Send handler.
    void send();
    // True while a send runs, which for a waited send lasts until its reply is in.
    bool busy() const { return m_busy; }

    // Shows a reply's status pair, counts it, refreshes the counters and stops the activity
    // indicator. True when the status is an error.
    bool decodeReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus);
    // The three counter captions from the state.
    void displayStats();
    // A no-wait reply that arrived at the callback object: its block (and the verdict of its line's
    // expectations), its status, then the repeat check unless "Stop On Error" applies.
    void showReply(const ReceivedReply &reply);
    // A repeat check that failed: its error line goes after the reply box's text.
    void reportRepeatFailure(int number, const QString &description);

    // The one callback object (ReplyObj), created on first use; its replies come to showReply.
    QDXRPYClass *replyObject();
    // QDXObj, created through the factory on first use. Throws GatewayError if none can be made.
    GatewayClient &gatewayClient();
    // Executable name without extension, ".", StartTick: tells this run's requests apart.
    QString clientContext() const;

Q_SIGNALS:
    // The activity indicator is to run, or to stop; a send may ask for either more than once.
    void activityStarted();
    void activityStopped();
    // A reply has been handled (or nothing was sent) and the repeat timer may be armed again.
    void repeatCheckDue();

private:
    // What a send reads and builds once; the texts are read where the handler reads them.
    struct Request : RequestSend::Call
    {
        QString command;
        std::shared_ptr<const Expect::List> expectations; // of the line sent; null when it has none
        QElapsedTimer clock;                              // from the start of the send
    };
    // A no-wait request whose reply is to be judged when it comes.
    struct PendingCheck
    {
        std::shared_ptr<const Expect::List> expectations;
        QElapsedTimer clock;
        quint64 order = 0;
    };
    // At most this many no-wait requests wait for a verdict; past it the oldest is let go (its reply is
    // shown without one).
    static constexpr int MaxPendingChecks = 10000;
    enum class Mode { Waited, NoWait };

    // Runs one step; false when it failed (and was reported).
    bool step(const std::function<void()> &body);
    void reportStepFailure(int number, const QString &description);
    // Runs the gateway call; false when it raised (reported, and the send is finished).
    bool call(const std::function<qint16()> &operation, qint16 &code, Mode mode);
    void countRequest();

    void sendWaited(Request &r);
    void sendNoWait(Request &r);
    void prepareZebWaited(Request &r);
    void buildReplayKey(Request &r);

    void waitedOutcome(Request &r, qint16 code);
    void noWaitOutcome(const Request &r, qint16 code);
    void finish();
    void finishAfterFailedCall(Mode mode);
    void readExpectations(Request &r);

    ConsoleState &m_state;
    ConsoleView &m_view;
    bool m_busy = false;
    QHash<QString, PendingCheck> m_pendingChecks; // by request identifier
    quint64 m_checkOrder = 0;
};
