#pragma once

#include <QString>
#include <QStringList>

// What the console's send logic sees of its window: the fields it reads, each read at the moment the
// send reads it (a waited send runs an event loop while the operator may type, so the order of the
// reads is part of the behaviour), and what it shows. The main window implements it; tests use a
// small fake without widgets.
class ConsoleView
{
public:
    virtual ~ConsoleView() = default;

    // The Standard Requests fields and check boxes.
    virtual QString qdxName() const = 0;
    virtual QString zebCommand() const = 0;
    virtual QString ci() const = 0;
    virtual QString requestText() const = 0;
    virtual QString vondrel() const = 0;
    virtual QString server() const = 0;
    virtual QString timeoutText() const = 0;
    virtual bool waited() const = 0;
    virtual bool stopOnError() const = 0;
    // The selected line of the canned list, counted from 0; -1 when none is selected.
    virtual int cannedPosition() const = 0;
    // The expect lines of the request line being sent (those of the custom list's selected entry while
    // that list is in use); none by default. Read once, when Send starts.
    virtual QStringList expectationLines() const { return {}; }

    // The reply box: its whole text replaced, or one line added after what it shows.
    virtual void showReplyText(const QString &text) = 0;
    virtual void appendReplyLine(const QString &line) = 0;
    // Before a send: no return code, request ID or status; both status panels in their normal look.
    virtual void clearOutcome() = 0;
    virtual void showReturnCode(const QString &code) = 0;
    // The request ID, in its panel and in the box Cancel Request reads.
    virtual void showRequestId(const QString &id) = 0;
    // Both status panels, red with white text when `failed`.
    virtual void showReplyStatus(const QString &status, const QString &subStatus, bool failed) = 0;
    // The three counter captions at the foot of the window.
    virtual void showCounters(const QString &requestsSent, const QString &repliesReceived,
                              const QString &waitedTimeouts) = 0;
};
