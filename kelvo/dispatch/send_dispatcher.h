#pragma once

#include "requests/request_send.h"

#include <QString>
#include <QVariant>

#include <functional>

class MainWindow;
class QObject;

// The Send handler: sends what the Standard Requests fields hold through the operation chosen by the
// request kind, the ZEB type word and "Waited", and shows what went out and what came back.
//
// Every step is guarded: a failing step writes "number description" into the reply box, stops the
// activity indicator and the handler goes on. Two exceptions. When the gateway operation itself
// raises, nothing went out, so the handler reports it and finishes without a reply block, return code
// or request identifier; a waited send re-arms the repeat timer only when "Stop On Error" is off, and
// a no-wait send, like one that failed with a code, ends a repeat cycle. And when re-arming the repeat
// timer fails (a delay it cannot take), the error line goes after what the reply box shows, so the
// reply just shown stays in view.
class SendDispatcher final
{
public:
    explicit SendDispatcher(MainWindow &window);

    void send();
    // True while a send runs, which for a waited send lasts until its reply is in.
    bool busy() const { return m_busy; }

    // The one callback object, created on first use.
    QObject *replyObject();

private:
    // What a send reads and builds once; the texts are read where the handler reads them. The
    // operation and its arguments are those of the shared send logic, which qdx uses as well.
    struct Request : RequestSend::Call
    {
        QString command;
    };

    // Runs one step; false when it failed (and was reported).
    bool step(const std::function<void()> &body);
    void reportStepFailure(int number, const QString &description);
    // Runs the gateway call; false when it raised (reported, and the send is finished).
    enum class Mode { Waited, NoWait };
    bool call(const std::function<qint16()> &operation, qint16 &code, Mode mode);

    void sendWaited(Request &r);
    void sendNoWait(Request &r);
    void prepareZebWaited(Request &r);
    void buildReplayKey(Request &r);

    void waitedOutcome(Request &r, qint16 code);
    void noWaitOutcome(const Request &r, qint16 code);
    void finish();
    void finishAfterFailedCall(Mode mode);
    // DoRepeatCheck, its error added after the reply box's text.
    void repeatCheck();


    MainWindow &m_window;
    bool m_busy = false;
};
