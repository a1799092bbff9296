/*
 * Runs the Send button. `send()` picks the waited or no-wait path from the "Waited" box, and each
 * path fills a Request from the window's fields before calling the shared `RequestSend::send`.
 * Every UI or state action goes through `step()`, which reports a failure and returns false
 * without stopping the send. The gateway call goes through `call()`, and a raise there ends the
 * send early via `finishAfterFailedCall()`. A waited send ends in `waitedOutcome()` and
 * `finish()`, which re-arms the repeat check, while a no-wait send ends in `noWaitOutcome()` and
 * never calls `finish()`.
 */
#include "kelvo/dispatch/send_dispatcher.h"
#include "requests/replay_key.h"

#include "gateway/client/gateway_client.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/dispatch/qdx_rpy_class.h"
#include "kelvo/dispatch/reply_display.h"
#include "kelvo/main_window.h"
#include "requests/reply_variants.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>

namespace {
using Kind = RequestSend::Kind;
using ZebType = RequestSend::ZebType;

QString variantText(const QVariant &value)
{
    return ReplyBlock::variantText(value);
}
} // namespace

SendDispatcher::SendDispatcher(MainWindow &window)
    : m_window(window)
{
}

// Created on the first call and kept in `state.ReplyObj`, so every later call returns that same
// stored pointer until something else replaces it.
QObject *SendDispatcher::replyObject()
{
    ConsoleState &state = m_window.state();
    if (!state.ReplyObj)
        state.ReplyObj = new QDXRPYClass(m_window);
    return state.ReplyObj;
}

// A `GatewayError` keeps its own number. Any other `std::exception` is reported as
// `InvalidArgument` with its `what()` text read as local 8-bit. An exception not derived from
// `std::exception` is not caught here.
bool SendDispatcher::step(const std::function<void()> &body)
{
    try {
        body();
        return true;
    } catch (const GatewayError &error) {
        reportStepFailure(error.number(), error.description());
    } catch (const std::exception &error) {
        reportStepFailure(GatewayErrors::InvalidArgument, QString::fromLocal8Bit(error.what()));
    }
    return false;
}

void SendDispatcher::reportStepFailure(int number, const QString &description)
{
    // Replaces the whole reply box text, unlike `repeatCheck()`, which appends its error line.
    m_window.ui().receive->setPlainText(ReplyDisplay::errorLine(number, description));
    m_window.stopActivityIndicator();
}

// `code` is assigned only when the operation returns, so after a raise it keeps whatever value the
// caller gave it.
bool SendDispatcher::call(const std::function<qint16()> &operation, qint16 &code, Mode mode)
{
    if (step([&] { code = operation(); }))
        return true;
    finishAfterFailedCall(mode);
    return false;
}

void SendDispatcher::send()
{
    // The rollback restores the previous value on every return path, so `busy()` stays true
    // through a waited call and its outcome.
    const QScopedValueRollback busy(m_busy, true);
    MainUi &ui = m_window.ui();
    Request r;
    // One step: if clearing a control throws, the clearings after it in this block are skipped.
    step([&] {
        ui.pnlRequestID->clear();
        ui.pnlReturnCode->clear();
        ReplyDisplay::resetStatusPanels(ui);
        ui.txtRequestID->clear();
    });
    // If reading the box fails, `r.timeout` keeps its default value.
    step([&] { r.timeout = ui.Timeoutbox->text(); });
    step([&] { m_window.startActivityIndicator(); });
    if (ui.Waited->isChecked())
        sendWaited(r);
    else
        sendNoWait(r);
}

// The key is emptied first, so a failing lookup still sends with an empty key. Each position has
// its own counter: if position 2 holds 5, the bump makes it 6 and the key is built from (2, 6).
void SendDispatcher::buildReplayKey(Request &r)
{
    // No selected canned line is position -1: the key stays empty and the request still goes out.
    r.key = QString();
    step([&] {
        const int position = m_window.ui().send_type[0]->currentIndex();
        auto &keys = m_window.state().ReplayKeys;
        // Raising here sends the error through `step()`, which overwrites the reply box; the
        // announce line written later replaces it again.
        if (position < 0 || position >= int(keys.size()))
            throw GatewayError(GatewayErrors::SubscriptOutOfRange, QStringLiteral("Subscript out of range"));
        MainWindow::BumpCounterByOne(keys[size_t(position)]);
        r.key = ReplayKey::text(position, keys[size_t(position)]);
    });
}

void SendDispatcher::sendWaited(Request &r)
{
    MainUi &ui = m_window.ui();
    r.waited = true;
    r.kind = RequestSend::kindOf(m_window.state().RequestKind);
    qint16 code = 0;
    // The operation the kind and type word choose, with the arguments as they stand at the call.
    auto sendIt = [&] { return RequestSend::send(m_window.gatewayClient(), r); };

    if (r.kind == Kind::Qdx) {
        step([&] {
            r.request = ui.ZEBCommand->text() + QLatin1Char(' ') + ui.REQUEST->toPlainText();
            r.clientContext = m_window.clientContext();
            r.qdxName = ui.QDXName->text();
        });
        step([&] { ui.receive->setPlainText(QStringLiteral("QDXSendWait: ") + r.request); });
        if (!call(sendIt, code, Mode::Waited))
            return;
        // On this path `RequestsSent` is counted only after the call returned, and `DisplayStats`
        // is not called here, unlike the Zeb and Srv paths.
        step([&] { MainWindow::BumpCounterByOne(m_window.state().RequestsSent); });
        waitedOutcome(r, code);
        return;
    }

    if (r.kind == Kind::Zeb) {
        prepareZebWaited(r);
        r.zebType = RequestSend::zebTypeOf(r.command);
        if (r.zebType == ZebType::Generic) {
            step([&] { r.request = r.command + QLatin1Char(' ') + ui.REQUEST->toPlainText(); });
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendWait: ") + r.request); });
        } else {
            // Indexed by the type's integer value, so this table's order must match `ZebType`'s
            // non-Generic enumerators. On these branches `r.request` is the `REQUEST` text alone,
            // with no command word in front.
            static const char *const announced[] = {"ZEBSendPrivateWait: ", "ZEBSendShareWait: ",
                                                    "ZEBSendListdevWait: ", "ZEBSendStatusWait: "};
            step([&] { ui.receive->setPlainText(QLatin1String(announced[int(r.zebType)]) + r.request); });
        }
        // Only Private and Share take the Ci argument, so only they read `CI` again just before
        // the call.
        const bool withCi = r.zebType == ZebType::Private || r.zebType == ZebType::Share;
        if (!call([&] {
                if (withCi)
                    r.ci = ui.CI->text(); // read again just before the call
                return sendIt();
            }, code, Mode::Waited))
            return;
        waitedOutcome(r, code);
        return;
    }

    if (r.kind == Kind::Srv) {
        // The label shows the count at once, also when the call raises and no reply is decoded.
        step([&] {
            MainWindow::BumpCounterByOne(m_window.state().RequestsSent);
            m_window.DisplayStats();
        });
        step([&] { m_window.startActivityIndicator(); });
        step([&] {
            r.request = ui.REQUEST->toPlainText();
            r.clientContext = m_window.clientContext();
            r.qdxName = ui.QDXName->text();
        });
        buildReplayKey(r);
        step([&] {
            r.server = ui.serverclass->text();
            r.vondrel = ui.Vondrel->text();
        });
        step([&] { ui.receive->setPlainText(QStringLiteral("SRVSendWait: ") + r.request); });
        if (!call(sendIt, code, Mode::Waited))
            return;
        waitedOutcome(r, code);
        return;
    }

    // An unrecognised request kind sends nothing and goes straight to finishing.
    finish();
}

// A waited Zeb send counts and shows `RequestsSent` before the call, with cache index and age
// generation both set to 0.
void SendDispatcher::prepareZebWaited(Request &r)
{
    MainUi &ui = m_window.ui();
    step([&] { m_window.startActivityIndicator(); });
    step([&] {
        r.request = ui.REQUEST->toPlainText();
        r.clientContext = m_window.clientContext();
        r.qdxName = ui.QDXName->text();
        r.ci = ui.CI->text();
        r.cacheIndex = QVariant::fromValue(qint16(0));
        r.tag = QStringLiteral("Tag");
        r.term = QStringLiteral("@@TERM");
        r.ageGen = QVariant::fromValue(qint16(0));
    });
    buildReplayKey(r);
    step([&] {
        r.server = ui.serverclass->text();
        r.vondrel = ui.Vondrel->text();
        r.command = ui.ZEBCommand->text().toUpper();
    });
    step([&] {
        MainWindow::BumpCounterByOne(m_window.state().RequestsSent);
        m_window.DisplayStats();
    });
}

void SendDispatcher::waitedOutcome(Request &r, qint16 code)
{
    MainUi &ui = m_window.ui();
    // The return code is shown before the status is decoded, so it stays visible even if decoding
    // fails.
    step([&] { ui.pnlReturnCode->setText(QString::number(code)); });
    bool failed = false;
    // If decoding raises, the send stops here: no reply block, no indicator stop and no repeat
    // check.
    if (!step([&] { failed = m_window.DecodeReplyStatus(r.replyStatus, r.replySubStatus); }))
        return;
    // With "Stop On Error" checked, an error status also skips `finish()`, so the repeat check is
    // not re-armed.
    if (failed && ui.chkStopOnError->isChecked())
        return;
    // The reply block of the operation, or the error block with the library's text.
    step([&] { ui.receive->setPlainText(RequestSend::waitedBlock(m_window.gatewayClient(), QTime::currentTime(), r)); });
    finish();
}

void SendDispatcher::sendNoWait(Request &r)
{
    MainUi &ui = m_window.ui();
    r.waited = false;
    r.kind = RequestSend::kindOf(m_window.state().RequestKind);
    QObject *callback = nullptr;
    qint16 code = 0;

    // Counted and shown before the kind is examined, so an unrecognised kind still raises
    // `RequestsSent`.
    step([&] {
        MainWindow::BumpCounterByOne(m_window.state().RequestsSent);
        m_window.DisplayStats();
    });
    step([&] {
        r.clientContext = m_window.clientContext();
        r.qdxName = ui.QDXName->text();
    });

    // Each operation gets the one callback object; afterwards ReplyObj is what the argument holds.
    auto send = [&] {
        // Any raise inside this lambda, including one from `replyObject()`, goes to
        // `finishAfterFailedCall` in NoWait mode, which stops the indicator and leaves the repeat
        // check alone.
        return call([&] {
            callback = replyObject();
            const qint16 result = RequestSend::send(m_window.gatewayClient(), r, callback);
            m_window.state().ReplyObj = callback;
            return result;
        }, code, Mode::NoWait);
    };

    if (r.kind == Kind::Qdx) {
        step([&] {
            r.request = ui.ZEBCommand->text() + QLatin1Char(' ') + ui.REQUEST->toPlainText();
            ui.receive->setPlainText(QStringLiteral("QDXSend: ") + r.request);
        });
        if (!send())
            return;
    } else if (r.kind == Kind::Zeb) {
        step([&] { m_window.startActivityIndicator(); });
        step([&] { r.command = ui.ZEBCommand->text().toUpper(); });
        buildReplayKey(r);
        r.zebType = RequestSend::zebTypeOf(r.command);
        // The type-word branches read the field texts afresh, just before their call.
        step([&] {
            r.request = ui.REQUEST->toPlainText();
            r.ci = ui.CI->text();
            r.qdxName = ui.QDXName->text();
            r.vondrel = ui.Vondrel->text();
            r.server = ui.serverclass->text();
            r.cacheIndex = QVariant::fromValue(qint16(0));
            r.tag = QStringLiteral("Tag");
            r.term = QStringLiteral("@@TERM");
        });
        if (r.zebType == ZebType::Generic) {
            step([&] {
                r.request = r.command + QLatin1Char(' ') + ui.REQUEST->toPlainText();
                ui.receive->setPlainText(QStringLiteral("ZEBSend: ") + r.request);
            });
        } else {
            // Only a no-wait Share send uses an age generation of 60; any other type keeps the
            // default.
            if (r.zebType == ZebType::Share)
                r.ageGen = QVariant::fromValue(qint16(60));
            static const char *const announced[] = {"ZEBSendPrivate: ", "ZEBSendShare: ", "ZEBSendListdev: ",
                                                    "ZEBSendStatus: "};
            step([&] { ui.receive->setPlainText(QLatin1String(announced[int(r.zebType)]) + r.request); });
        }
        if (!send())
            return;
    } else if (r.kind == Kind::Srv) {
        buildReplayKey(r);
        step([&] { m_window.startActivityIndicator(); });
        step([&] {
            r.request = ui.REQUEST->toPlainText();
            r.vondrel = ui.Vondrel->text();
            r.server = ui.serverclass->text();
            ui.receive->setPlainText(QStringLiteral("SRVSend: ") + r.request);
        });
        if (!send())
            return;
    } else {
        finish();
        return;
    }
    noWaitOutcome(r, code);
}

void SendDispatcher::noWaitOutcome(const Request &r, qint16 code)
{
    MainUi &ui = m_window.ui();
    // A nonzero code replaces the announce line with the failure block. The request ID and return
    // code below are still shown either way.
    if (code != 0) {
        step([&] {
            m_window.stopActivityIndicator();
            ui.receive->setPlainText(RequestSend::noWaitFailureBlock(m_window.gatewayClient(), QTime::currentTime(), code));
        });
    }
    step([&] {
        const QString id = variantText(r.requestId);
        ui.pnlRequestID->setText(id);
        ui.txtRequestID->setText(id);
    });
    step([&] { ui.pnlReturnCode->setText(QString::number(code)); });
}

// Stops the indicator before re-arming, so the next repeat starts it afresh.
void SendDispatcher::finish()
{
    step([&] { m_window.stopActivityIndicator(); });
    repeatCheck();
}

// Any failure of the gateway call itself lands here; the mode decides whether the repeat check
// runs.
void SendDispatcher::finishAfterFailedCall(Mode mode)
{
    step([&] { m_window.stopActivityIndicator(); });
    // Nothing went out. A no-wait send gets no reply to re-arm the timer, as with a failure code.
    if (mode == Mode::Waited && !m_window.ui().chkStopOnError->isChecked())
        repeatCheck();
}

// Errors are appended after the reply box text, so the reply block just shown stays in view above
// the error line.
void SendDispatcher::repeatCheck()
{
    MainUi &ui = m_window.ui();
    auto report = [&](int number, const QString &description) {
        ReplyDisplay::appendLine(ui.receive, m_window.state().CrLf, ReplyDisplay::errorLine(number, description));
        m_window.stopActivityIndicator();
    };
    try {
        m_window.DoRepeatCheck();
    } catch (const GatewayError &error) {
        report(error.number(), error.description());
    } catch (const std::exception &error) {
        report(GatewayErrors::InvalidArgument, QString::fromLocal8Bit(error.what()));
    }
}
