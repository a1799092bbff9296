#include "send_dispatcher.h"

#include "gateway_client.h"
#include "gateway_error.h"
#include "main_window.h"
#include "qdx_rpy_class.h"
#include "reply_display.h"
#include "reply_variants.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>

namespace {
const QString Private = QStringLiteral("PRIVATE");
const QString Share = QStringLiteral("SHARE");
const QString Listdev = QStringLiteral("LISTDEV");
const QString Status = QStringLiteral("STATUS");

bool is(const QString &value, const QString &word)
{
    return value.compare(word, Qt::CaseInsensitive) == 0;
}

QString variantText(const QVariant &value)
{
    return ReplyBlock::variantText(value);
}
} // namespace

SendDispatcher::SendDispatcher(MainWindow &window)
    : m_window(window)
{
}

QObject *SendDispatcher::replyObject()
{
    ConsoleState &state = m_window.state();
    if (!state.ReplyObj)
        state.ReplyObj = new QDXRPYClass(m_window);
    return state.ReplyObj;
}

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
    m_window.ui().receive->setPlainText(ReplyDisplay::errorLine(number, description));
    m_window.stopActivityIndicator();
}

bool SendDispatcher::call(const std::function<qint16()> &operation, qint16 &code, Mode mode)
{
    if (step([&] { code = operation(); }))
        return true;
    finishAfterFailedCall(mode);
    return false;
}

void SendDispatcher::send()
{
    const QScopedValueRollback busy(m_busy, true);
    MainUi &ui = m_window.ui();
    Request r;
    step([&] {
        ui.pnlRequestID->clear();
        ui.pnlReturnCode->clear();
        ReplyDisplay::resetStatusPanels(ui);
        ui.txtRequestID->clear();
    });
    step([&] { r.timeout = ui.Timeoutbox->text(); });
    step([&] { m_window.startActivityIndicator(); });
    if (ui.Waited->isChecked())
        sendWaited(r);
    else
        sendNoWait(r);
}

void SendDispatcher::buildReplayKey(Request &r)
{
    // No selected canned line is position -1: the key stays empty and the request still goes out.
    r.key = QString();
    step([&] {
        const int position = m_window.ui().send_type[0]->currentIndex();
        auto &keys = m_window.state().ReplayKeys;
        if (position < 0 || position >= int(keys.size()))
            throw GatewayError(GatewayErrors::SubscriptOutOfRange, QStringLiteral("Subscript out of range"));
        MainWindow::BumpCounterByOne(keys[size_t(position)]);
        r.key = QStringLiteral("KEY") + QString::number(position) + QLatin1Char('.')
            + QString::number(keys[size_t(position)]);
    });
}

void SendDispatcher::sendWaited(Request &r)
{
    MainUi &ui = m_window.ui();
    const QString kind = m_window.state().RequestKind;
    GatewayClient *gateway = nullptr;
    qint16 code = 0;

    if (is(kind, QStringLiteral("QDX"))) {
        step([&] {
            r.request = ui.ZEBCommand->text() + QLatin1Char(' ') + ui.REQUEST->toPlainText();
            r.clientContext = m_window.clientContext();
            r.qdxName = ui.QDXName->text();
        });
        step([&] { ui.receive->setPlainText(QStringLiteral("QDXSendWait: ") + r.request); });
        if (!call([&] {
                gateway = &m_window.gatewayClient();
                return gateway->QDXSendWait(r.replyStatus, r.replySubStatus, r.clientContext, r.request, r.qdxName,
                                            r.optional, r.timeout);
            }, code, Mode::Waited))
            return;
        step([&] { MainWindow::BumpCounterByOne(m_window.state().RequestsSent); });
        waitedOutcome(r, code, ReplyVariants::QDXSendWait, {});
        return;
    }

    if (is(kind, QStringLiteral("ZEB"))) {
        prepareZebWaited(r);
        auto values = [&](std::initializer_list<QVariant> fields) {
            QStringList texts;
            for (const QVariant &field : fields)
                texts.append(variantText(field));
            return texts;
        };
        if (is(r.command, Private)) {
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendPrivateWait: ") + r.request); });
            if (!call([&] {
                    r.ci = ui.CI->text();
                    gateway = &m_window.gatewayClient();
                    return gateway->ZEBSendPrivateWait(r.replyStatus, r.replySubStatus, r.clientContext, r.ci,
                                                       r.request, r.qdxName, r.cacheIndex, r.tag, r.term, r.key,
                                                       r.vondrel, r.server, r.optional, r.timeout);
                }, code, Mode::Waited))
                return;
            waitedOutcome(r, code, ReplyVariants::ZEBSendPrivateWait,
                          values({r.ci, r.cacheIndex, r.tag, r.term, r.vondrel, r.server, r.key}));
        } else if (is(r.command, Share)) {
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendShareWait: ") + r.request); });
            if (!call([&] {
                    r.ci = ui.CI->text();
                    gateway = &m_window.gatewayClient();
                    return gateway->ZEBSendShareWait(r.replyStatus, r.replySubStatus, r.clientContext, r.ci,
                                                     r.request, r.qdxName, r.ageGen, r.cacheIndex, r.tag, r.term,
                                                     r.key, r.vondrel, r.server, r.optional, r.timeout);
                }, code, Mode::Waited))
                return;
            waitedOutcome(r, code, ReplyVariants::ZEBSendShareWait,
                          values({r.ci, r.ageGen, r.cacheIndex, r.tag, r.term, r.vondrel, r.server, r.key}));
        } else if (is(r.command, Listdev)) {
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendListdevWait: ") + r.request); });
            if (!call([&] {
                    gateway = &m_window.gatewayClient();
                    return gateway->ZEBSendListdevWait(r.replyStatus, r.replySubStatus, r.clientContext, r.request,
                                                       r.qdxName, r.cacheIndex, r.tag, r.term, r.key, r.vondrel,
                                                       r.server, r.optional, r.timeout);
                }, code, Mode::Waited))
                return;
            waitedOutcome(r, code, ReplyVariants::ZEBSendListdevWait,
                          values({r.cacheIndex, r.tag, r.term, r.vondrel, r.server, r.key}));
        } else if (is(r.command, Status)) {
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendStatusWait: ") + r.request); });
            if (!call([&] {
                    gateway = &m_window.gatewayClient();
                    return gateway->ZEBSendStatusWait(r.replyStatus, r.replySubStatus, r.clientContext, r.request,
                                                      r.qdxName, r.key, r.vondrel, r.server, r.optional, r.timeout);
                }, code, Mode::Waited))
                return;
            waitedOutcome(r, code, ReplyVariants::ZEBSendStatusWait, values({r.vondrel, r.server, r.key}));
        } else {
            step([&] { r.request = r.command + QLatin1Char(' ') + ui.REQUEST->toPlainText(); });
            step([&] { ui.receive->setPlainText(QStringLiteral("ZEBSendWait: ") + r.request); });
            if (!call([&] {
                    gateway = &m_window.gatewayClient();
                    return gateway->ZEBSendWait(r.replyStatus, r.replySubStatus, r.clientContext, r.request,
                                                r.qdxName, r.key, r.vondrel, r.server, r.optional, r.timeout);
                }, code, Mode::Waited))
                return;
            waitedOutcome(r, code, ReplyVariants::ZEBSendWait, values({r.vondrel, r.server, r.key}));
        }
        return;
    }

    if (is(kind, QStringLiteral("SRV"))) {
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
        if (!call([&] {
                gateway = &m_window.gatewayClient();
                return gateway->SRVSendWait(r.replyStatus, r.replySubStatus, r.clientContext, r.request, r.qdxName,
                                            r.key, r.vondrel, r.server, r.optional, r.timeout);
            }, code, Mode::Waited))
            return;
        waitedOutcome(r, code, ReplyVariants::SRVSendWait,
                      {variantText(r.vondrel), variantText(r.server), variantText(r.key)});
        return;
    }

    finish();
}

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

void SendDispatcher::waitedOutcome(Request &r, qint16 code, const ReplyBlock::Variant &variant,
                                   const QStringList &values)
{
    MainUi &ui = m_window.ui();
    step([&] { ui.pnlReturnCode->setText(QString::number(code)); });
    bool failed = false;
    if (!step([&] { failed = m_window.DecodeReplyStatus(r.replyStatus, r.replySubStatus); }))
        return;
    if (failed && ui.chkStopOnError->isChecked())
        return;
    step([&] {
        if (r.replyStatus != 0) {
            qint16 subStatus = r.replySubStatus;
            const QString errorText = m_window.gatewayClient().ErrorText(r.replyStatus, subStatus);
            ui.receive->setPlainText(
                ReplyVariants::waitedErrorBlock(QTime::currentTime(), r.replyStatus, r.replySubStatus, errorText));
        } else {
            ui.receive->setPlainText(ReplyBlock::build(QTime::currentTime(), variant, r.replyStatus,
                                                       r.replySubStatus, values, r.request));
        }
    });
    finish();
}

void SendDispatcher::sendNoWait(Request &r)
{
    MainUi &ui = m_window.ui();
    const QString kind = m_window.state().RequestKind;
    QObject *callback = nullptr;
    qint16 code = 0;

    step([&] {
        MainWindow::BumpCounterByOne(m_window.state().RequestsSent);
        m_window.DisplayStats();
    });
    step([&] {
        r.clientContext = m_window.clientContext();
        r.qdxName = ui.QDXName->text();
    });

    // Each operation gets the one callback object; afterwards ReplyObj is what the argument holds.
    auto send = [&](const std::function<qint16(GatewayClient &)> &operation) {
        return call([&] {
            callback = replyObject();
            const qint16 result = operation(m_window.gatewayClient());
            m_window.state().ReplyObj = callback;
            return result;
        }, code, Mode::NoWait);
    };

    if (is(kind, QStringLiteral("QDX"))) {
        step([&] {
            r.request = ui.ZEBCommand->text() + QLatin1Char(' ') + ui.REQUEST->toPlainText();
            ui.receive->setPlainText(QStringLiteral("QDXSend: ") + r.request);
        });
        if (!send([&](GatewayClient &g) {
                return g.QDXSend(callback, r.clientContext, r.request, r.qdxName, r.optional, r.requestId);
            }))
            return;
    } else if (is(kind, QStringLiteral("ZEB"))) {
        step([&] { m_window.startActivityIndicator(); });
        step([&] { r.command = ui.ZEBCommand->text().toUpper(); });
        buildReplayKey(r);
        // The type-word branches read the field texts afresh, just before their call.
        auto readFields = [&] {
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
        };
        auto announce = [&](const char *operation) {
            step([&] { ui.receive->setPlainText(QLatin1String(operation) + QStringLiteral(": ") + r.request); });
        };
        bool sent = false;
        if (is(r.command, Private)) {
            readFields();
            announce("ZEBSendPrivate");
            sent = send([&](GatewayClient &g) {
                return g.ZEBSendPrivate(callback, r.clientContext, r.ci, r.request, r.qdxName, r.cacheIndex, r.tag,
                                        r.term, r.key, r.vondrel, r.server, r.optional, r.requestId);
            });
        } else if (is(r.command, Share)) {
            readFields();
            r.ageGen = QVariant::fromValue(qint16(60));
            announce("ZEBSendShare");
            sent = send([&](GatewayClient &g) {
                return g.ZEBSendShare(callback, r.clientContext, r.ci, r.request, r.qdxName, r.ageGen, r.cacheIndex,
                                      r.tag, r.term, r.key, r.vondrel, r.server, r.optional, r.requestId);
            });
        } else if (is(r.command, Listdev)) {
            readFields();
            announce("ZEBSendListdev");
            sent = send([&](GatewayClient &g) {
                return g.ZEBSendListdev(callback, r.clientContext, r.request, r.qdxName, r.cacheIndex, r.tag,
                                        r.term, r.key, r.vondrel, r.server, r.optional, r.requestId);
            });
        } else if (is(r.command, Status)) {
            readFields();
            announce("ZEBSendStatus");
            sent = send([&](GatewayClient &g) {
                return g.ZEBSendStatus(callback, r.clientContext, r.request, r.qdxName, r.key, r.vondrel, r.server,
                                       r.optional, r.requestId);
            });
        } else {
            readFields();
            step([&] {
                r.request = r.command + QLatin1Char(' ') + ui.REQUEST->toPlainText();
                ui.receive->setPlainText(QStringLiteral("ZEBSend: ") + r.request);
            });
            sent = send([&](GatewayClient &g) {
                return g.ZEBSend(callback, r.clientContext, r.request, r.qdxName, r.key, r.vondrel, r.server,
                                 r.optional, r.requestId);
            });
        }
        if (!sent)
            return;
    } else if (is(kind, QStringLiteral("SRV"))) {
        buildReplayKey(r);
        step([&] { m_window.startActivityIndicator(); });
        step([&] {
            r.request = ui.REQUEST->toPlainText();
            r.vondrel = ui.Vondrel->text();
            r.server = ui.serverclass->text();
            ui.receive->setPlainText(QStringLiteral("SRVSend: ") + r.request);
        });
        if (!send([&](GatewayClient &g) {
                return g.SRVSend(callback, r.clientContext, r.request, r.qdxName, r.key, r.vondrel, r.server,
                                 r.optional, r.requestId);
            }))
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
    if (code != 0) {
        step([&] {
            m_window.stopActivityIndicator();
            qint16 subStatus = code;
            const QString errorText = m_window.gatewayClient().ErrorText(7, subStatus);
            ui.receive->setPlainText(ReplyVariants::noWaitFailureBlock(QTime::currentTime(), code, errorText));
        });
    }
    step([&] {
        const QString id = variantText(r.requestId);
        ui.pnlRequestID->setText(id);
        ui.txtRequestID->setText(id);
    });
    step([&] { ui.pnlReturnCode->setText(QString::number(code)); });
}

void SendDispatcher::finish()
{
    step([&] { m_window.stopActivityIndicator(); });
    repeatCheck();
}

void SendDispatcher::finishAfterFailedCall(Mode mode)
{
    step([&] { m_window.stopActivityIndicator(); });
    // Nothing went out. A no-wait send gets no reply to re-arm the timer, as with a failure code.
    if (mode == Mode::Waited && !m_window.ui().chkStopOnError->isChecked())
        repeatCheck();
}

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
