/*
 * Runs the console's Send and shows its outcome through the view. send() reads the expectations,
 * then takes the waited or no-wait path, which fill a Request for the request kind (Qdx, Zeb or
 * Srv) and call the gateway through RequestSend::send. Most work runs inside step(), which reports
 * a caught GatewayError in the reply box and stops the activity indicator, so a later step still
 * runs. A no-wait request with expectations is parked in m_pendingChecks under its request
 * identifier until showReply receives its reply on the callback object kept in ConsoleState,
 * together with the counters and replay counts.
 */
#include "kelvo/console/send_controller.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/reply_receiver.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/console/console_state.h"
#include "kelvo/console/console_view.h"
#include "kelvo/console/qdx_rpy_class.h"
#include "kelvo/console/reply_display.h"
#include "requests/replay_key.h"
#include "requests/request_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QTime>

namespace {
using Kind = RequestSend::Kind;
using ZebType = RequestSend::ZebType;
} // namespace

SendController::SendController(ConsoleState &state, ConsoleView &view, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_view(view)
{
    setObjectName(QStringLiteral("sendController"));
}

SendController::~SendController() = default;

QDXRPYClass *SendController::replyObject()
{
    // Created only once; the state keeps it, so later sends and the direct connection reuse the
    // same object.
    if (!m_state.ReplyObj()) {
        auto *replyObj = new QDXRPYClass(this);
        // Direct: the reply is shown while the library's call is still running.
        connect(replyObj, &ReplyReceiver::replied, this, &SendController::showReply, Qt::DirectConnection);
        m_state.keepReplyObj(replyObj);
    }
    // sendNoWait stores its callback argument back into ReplyObj, so the cast yields null if
    // ReplyObj is then not a QDXRPYClass.
    return qobject_cast<QDXRPYClass *>(m_state.ReplyObj());
}

GatewayClient &SendController::gatewayClient()
{
    return m_state.gatewayClient();
}

QString SendController::clientContext() const
{
    // Every send asks for it; the executable's name does not change while it runs.
    static const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // Example: executable "console" and StartTick 12345 give "console.12345". A wrapped, negative
    // tick gives a minus sign after the dot.
    return executable + QLatin1Char('.') + QString::number(m_state.StartTick());
}

bool SendController::decodeReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus)
{
    // countReply changes the state's counters, so it must run before displayStats reads them.
    const ReplyDisplay::StatusShown shown = ReplyDisplay::countReply(m_state, ReplyStatus, ReplySubStatus);
    const bool failed = shown.look == ReplyDisplay::PanelLook::Error;
    m_view.showReplyStatus(shown.status, shown.subStatus, failed);
    displayStats();
    Q_EMIT activityStopped();
    return failed;
}

void SendController::displayStats()
{
    m_view.showCounters(ReplyDisplay::requestsSentCaption(m_state.RequestsSent()),
                        ReplyDisplay::repliesReceivedCaption(m_state.RepliesReceived()),
                        ReplyDisplay::waitedTimeoutsCaption(m_state.WaitedTimeouts()));
}

void SendController::showReply(const ReceivedReply &reply)
{
    m_view.showReplyText(ReplyBlock::build(QTime::currentTime(), RequestSend::replyVariant(reply.method), reply.status,
                                           reply.subStatus, reply.values, reply.text));
    // The entry is removed before judging, so a second reply with the same identifier is shown
    // without a verdict.
    if (const auto found = m_pendingChecks.constFind(reply.requestId); found != m_pendingChecks.cend()) {
        // Copied first because erase invalidates the iterator.
        const PendingCheck check = *found;
        m_pendingChecks.erase(found);
        step([&] {
            // The elapsed time runs from the start of the send, not from the reply's arrival.
            const Expect::Result result = check.expectations->check(Expect::replyOf(reply, check.clock.nsecsElapsed()));
            for (const QString &line : ReplyDisplay::expectationLines(result))
                m_view.appendReplyLine(line);
        });
    }
    // Decoded after the block and the verdict lines, so the status and counters describe the reply
    // just shown.
    const bool failed = decodeReplyStatus(reply.status, reply.subStatus);
    if (failed && m_view.stopOnError())
        return;
    Q_EMIT repeatCheckDue();
}

void SendController::reportRepeatFailure(int number, const QString &description)
{
    // Appended rather than replacing the text, so the reply that was checked stays in view.
    m_view.appendReplyLine(ReplyDisplay::errorLine(number, description));
    Q_EMIT activityStopped();
}

bool SendController::step(const std::function<void()> &body)
{
    // caughtError runs the body and yields the error it caught, if any.
    const std::optional<GatewayError> error = caughtError(body, GatewayErrors::InvalidArgument);
    if (error)
        reportStepFailure(error->number(), error->description());
    return !error;
}

void SendController::reportStepFailure(int number, const QString &description)
{
    // Replaces the reply box's text, unlike reportRepeatFailure, which appends.
    m_view.showReplyText(ReplyDisplay::errorLine(number, description));
    Q_EMIT activityStopped();
}

bool SendController::call(const std::function<qint16()> &operation, qint16 &code, Mode mode)
{
    // code is written only when the operation returns. If it raises, code keeps the caller's 0.
    if (step([&] { code = operation(); }))
        return true;
    finishAfterFailedCall(mode);
    return false;
}

void SendController::countRequest()
{
    m_state.noteRequestSent();
    displayStats();
}

void SendController::send()
{
    // Restores m_busy on every return. A waited send blocks in the gateway call, so busy() stays
    // true until its reply is in.
    const QScopedValueRollback busy(m_busy, true);
    Request r;
    step([&] { m_view.clearOutcome(); });
    step([&] { r.timeout = m_view.timeoutText(); });
    // Runs before the fields are read and the call is made, so the clock covers the whole send.
    readExpectations(r);
    step([&] { Q_EMIT activityStarted(); });
    if (m_view.waited())
        sendWaited(r);
    else
        sendNoWait(r);
}

void SendController::readExpectations(Request &r)
{
    // Started even when no expectations follow, so the clock is always valid.
    r.clock.start();
    QStringList lines;
    step([&] { lines = m_view.expectationLines(); });
    if (lines.isEmpty())
        return;
    // The lines were checked when the list was loaded; lines that no longer read judge nothing.
    QString problem;
    // The problem text is dropped. An unreadable or empty list leaves r.expectations null, and no
    // verdict is shown.
    if (const std::optional<RequestFile::Extras> extras = RequestFile::readExtras(lines, problem);
        extras && !extras->expectations->isEmpty())
        r.expectations = extras->expectations;
}

void SendController::buildReplayKey(Request &r)
{
    // No selected canned line is position -1: the key stays empty and the request still goes out.
    r.key = QString();
    step([&] {
        const int position = m_view.cannedPosition();
        r.key = ReplayKey::text(position, m_state.noteCannedSend(position));
    });
}

void SendController::sendWaited(Request &r)
{
    r.waited = true;
    // The kind comes from the state's RequestKind text. Any other value reaches finish() without a
    // send.
    r.kind = RequestSend::kindOf(m_state.RequestKind());
    qint16 code = 0;
    // The operation the kind and type word choose, with the arguments as they stand at the call.
    auto sendIt = [&] { return RequestSend::send(gatewayClient(), r); };

    if (r.kind == Kind::Qdx) {
        step([&] {
            // Example: command "GET" and text "abc" give "GET abc".
            r.request = m_view.zebCommand() + QLatin1Char(' ') + m_view.requestText();
            r.clientContext = clientContext();
            r.qdxName = m_view.qdxName();
        });
        r.operation = RequestSend::operationOf(r);
        step([&] { m_view.showReplyText(RequestSend::announcement(r)); });
        if (!call(sendIt, code, Mode::Waited))
            return;
        // A Qdx send is counted only after the call returns, and without refreshing the captions.
        // waitedOutcome refreshes them through decodeReplyStatus.
        step([&] { m_state.noteRequestSent(); });
        waitedOutcome(r, code);
        return;
    }

    if (r.kind == Kind::Zeb) {
        prepareZebWaited(r);
        // Uses the upper-cased command that prepareZebWaited stored.
        r.zebType = RequestSend::zebTypeOf(r.command);
        r.operation = RequestSend::operationOf(r);
        if (r.zebType == ZebType::Generic)
            step([&] { r.request = r.command + QLatin1Char(' ') + m_view.requestText(); });
        step([&] { m_view.showReplyText(RequestSend::announcement(r)); });
        // Only Private and Share sends take the CI, and they take its current text at the moment
        // of the call.
        const bool withCi = r.zebType == ZebType::Private || r.zebType == ZebType::Share;
        if (!call(
                [&] {
                    if (withCi)
                        r.ci = m_view.ci(); // read again just before the call
                    return sendIt();
                },
                code, Mode::Waited))
            return;
        waitedOutcome(r, code);
        return;
    }

    if (r.kind == Kind::Srv) {
        // The label shows the count at once, also when the call raises and no reply is decoded.
        step([&] { countRequest(); });
        step([&] { Q_EMIT activityStarted(); });
        step([&] {
            r.request = m_view.requestText();
            r.clientContext = clientContext();
            r.qdxName = m_view.qdxName();
        });
        buildReplayKey(r);
        step([&] {
            r.server = m_view.server();
            r.vondrel = m_view.vondrel();
        });
        r.operation = RequestSend::operationOf(r);
        step([&] { m_view.showReplyText(RequestSend::announcement(r)); });
        if (!call(sendIt, code, Mode::Waited))
            return;
        waitedOutcome(r, code);
        return;
    }

    // Unknown kind: nothing goes out, but the indicator stops and the repeat cycle continues.
    finish();
}

void SendController::prepareZebWaited(Request &r)
{
    step([&] { Q_EMIT activityStarted(); });
    step([&] {
        r.request = m_view.requestText();
        r.clientContext = clientContext();
        r.qdxName = m_view.qdxName();
        r.ci = m_view.ci();
        // Fixed values for every waited ZEB send, including an age of 0 whatever the type word.
        r.cacheIndex = QVariant::fromValue(qint16(0));
        r.tag = QStringLiteral("Tag");
        r.term = QStringLiteral("@@TERM");
        r.ageGen = QVariant::fromValue(qint16(0));
    });
    buildReplayKey(r);
    step([&] {
        r.server = m_view.server();
        r.vondrel = m_view.vondrel();
        r.command = m_view.zebCommand().toUpper();
    });
    // The ZEB request is counted before its call, as with Srv.
    step([&] { countRequest(); });
}

void SendController::waitedOutcome(Request &r, qint16 code)
{
    step([&] { m_view.showReturnCode(QString::number(code)); });
    bool failed = false;
    // A failing decode has already been reported and has stopped the indicator. The send ends
    // without a reply block or repeat check.
    if (!step([&] { failed = decodeReplyStatus(r.replyStatus, r.replySubStatus); }))
        return;
    // decodeReplyStatus has already stopped the indicator. Returning here skips finish(), so no
    // repeat check follows.
    if (failed && m_view.stopOnError())
        return;
    // The reply block of the operation, or the error block with the library's text.
    step([&] { m_view.showReplyText(RequestSend::waitedBlock(gatewayClient(), QTime::currentTime(), r)); });
    // Judged after the reply block is shown, so the verdict lines are appended below it.
    if (r.expectations) {
        step([&] {
            const Expect::Result result =
                r.expectations->check(Expect::replyOf(gatewayClient(), r, r.clock.nsecsElapsed()));
            for (const QString &line : ReplyDisplay::expectationLines(result))
                m_view.appendReplyLine(line);
        });
    }
    finish();
}

void SendController::sendNoWait(Request &r)
{
    r.waited = false;
    r.kind = RequestSend::kindOf(m_state.RequestKind());
    qint16 code = 0;

    // No-wait sends of every kind are counted before any call.
    step([&] { countRequest(); });
    step([&] {
        r.clientContext = clientContext();
        r.qdxName = m_view.qdxName();
    });

    // Each operation gets the one callback object; afterwards ReplyObj is what the argument holds.
    auto send = [&] {
        return call(
            [&] {
                // Fetched inside the call's step, so a failure to create the object is reported as
                // a failed call.
                QObject *callback = replyObject();
                const qint16 result = RequestSend::send(gatewayClient(), r, callback);
                m_state.keepReplyObj(callback);
                return result;
            },
            code, Mode::NoWait);
    };

    if (r.kind == Kind::Qdx) {
        r.operation = RequestSend::operationOf(r);
        step([&] {
            r.request = m_view.zebCommand() + QLatin1Char(' ') + m_view.requestText();
            m_view.showReplyText(RequestSend::announcement(r));
        });
        if (!send())
            return;
    } else if (r.kind == Kind::Zeb) {
        step([&] { Q_EMIT activityStarted(); });
        step([&] { r.command = m_view.zebCommand().toUpper(); });
        buildReplayKey(r);
        r.zebType = RequestSend::zebTypeOf(r.command);
        r.operation = RequestSend::operationOf(r);
        // The type-word branches read the field texts afresh, just before their call.
        step([&] {
            r.request = m_view.requestText();
            r.ci = m_view.ci();
            r.qdxName = m_view.qdxName();
            r.vondrel = m_view.vondrel();
            r.server = m_view.server();
            r.cacheIndex = QVariant::fromValue(qint16(0));
            r.tag = QStringLiteral("Tag");
            r.term = QStringLiteral("@@TERM");
        });
        if (r.zebType == ZebType::Generic) {
            step([&] {
                r.request = r.command + QLatin1Char(' ') + m_view.requestText();
                m_view.showReplyText(RequestSend::announcement(r));
            });
        } else {
            // Only Share sends carry an age of 60. Other type words leave ageGen as the Request
            // holds it.
            if (r.zebType == ZebType::Share)
                r.ageGen = QVariant::fromValue(qint16(60));
            step([&] { m_view.showReplyText(RequestSend::announcement(r)); });
        }
        if (!send())
            return;
    } else if (r.kind == Kind::Srv) {
        buildReplayKey(r);
        step([&] { Q_EMIT activityStarted(); });
        r.operation = RequestSend::operationOf(r);
        step([&] {
            r.request = m_view.requestText();
            r.vondrel = m_view.vondrel();
            r.server = m_view.server();
            m_view.showReplyText(RequestSend::announcement(r));
        });
        if (!send())
            return;
    } else {
        finish();
        return;
    }
    // Reached only when the gateway call returned a code.
    noWaitOutcome(r, code);
}

void SendController::noWaitOutcome(const Request &r, qint16 code)
{
    // A failure code stops the indicator here, because no reply will arrive to stop it.
    if (code != 0) {
        step([&] {
            Q_EMIT activityStopped();
            m_view.showReplyText(RequestSend::noWaitFailureBlock(gatewayClient(), QTime::currentTime(), code));
        });
    }
    // The identifier and return code are shown whether or not the code is 0.
    step([&] { m_view.showRequestId(ReplyBlock::variantText(r.requestId)); });
    step([&] { m_view.showReturnCode(QString::number(code)); });
    const QString id = ReplyBlock::variantText(r.requestId);
    // A request that failed, carries no expectations or has no identifier is not kept, so its
    // reply is shown without a verdict.
    if (code == 0 && r.expectations && !id.isEmpty()) {
        // Linear search for the smallest order. With 10000 pending and orders 1 to 10000 present,
        // order 1 is dropped before 10001 is added.
        if (m_pendingChecks.size() >= MaxPendingChecks) {
            auto oldest = m_pendingChecks.begin();
            for (auto it = m_pendingChecks.begin(); it != m_pendingChecks.end(); ++it) {
                if (it->order < oldest->order)
                    oldest = it;
            }
            m_pendingChecks.erase(oldest);
        }
        // insert replaces any entry already under this identifier. ++m_checkOrder gives each entry
        // a larger order than all earlier ones.
        m_pendingChecks.insert(id, PendingCheck{r.expectations, r.clock, ++m_checkOrder});
    }
}

void SendController::finish()
{
    step([&] { Q_EMIT activityStopped(); });
    Q_EMIT repeatCheckDue();
}

void SendController::finishAfterFailedCall(Mode mode)
{
    step([&] { Q_EMIT activityStopped(); });
    // Nothing went out. A no-wait send gets no reply to ask for a repeat, as with a failure code.
    if (mode == Mode::Waited && !m_view.stopOnError())
        Q_EMIT repeatCheckDue();
}
