#include "kelvo/control/session_control.h"

#include "gateway/api/gateway_client.h"
#include "gateway/client/reply_block.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/secret_wipe.h"
#include "kelvo/console/console_state.h"
#include "kelvo/console/send_controller.h"
#include "kelvo/control/console_handlers.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <limits>

namespace {

// Runs a step whose failure is stepped over: the handler goes on with the next one.
template<typename Step>
bool tryStep(Step &&step)
{
    return !caughtError(step);
}

} // namespace

SessionControl::SessionControl(const Controls &controls, ConsoleState &state, SendController &sender,
                               UnhandledErrors &errors, QWidget &window)
    : m_ui(controls)
    , m_state(state)
    , m_sender(sender)
    , m_window(window)
{
    setObjectName(QStringLiteral("sessionControl"));
    const Controls &ui = m_ui;
    // Whatever escapes a handler ends at the window's error box; the program keeps running.
    auto bind = [this, &errors](QPushButton *button, void (SessionControl::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, &errors, handler]() { errors.guarded([this, handler]() { (this->*handler)(); }); });
    };
    bind(ui.ConnectBtn, &SessionControl::ConnectBtn_Click);
    bind(ui.DisconnectBtn, &SessionControl::DisconnectBtn_Click);
    bind(ui.cmdQDXStatus, &SessionControl::cmdQDXStatus_Click);
    bind(ui.cmdCancel, &SessionControl::cmdCancel_Click);
    bind(ui.Reset, &SessionControl::Reset_Click);
    bind(ui.Command1, &SessionControl::Command1_Click);
}

void SessionControl::ConnectBtn_Click()
{
    const Controls &ui = m_ui;
    ui.ConnectBtn->setEnabled(false);
    // Enabled again however the call ends, an escaping error included: the program goes on.
    const auto enableAgain = qScopeGuard([&ui]() { ui.ConnectBtn->setEnabled(true); });

    // Copies: what the library writes into them must not reach the text boxes.
    QString userId = ui.UserID->text();
    QString password = ui.Password->text();
    QString zebId = ui.ZEBID->text();
    QString controlNode = ui.VondrelCtlNode->text();
    QVariant qdxName = ui.QDXName->text();
    qint16 subStatus = 0;
    qint16 status = 0;
    {
        // The password lives no longer than the call, whether it returns or raises. A copy still
        // shared with the text box is the box's own text, which stays as it is.
        const auto forget = qScopeGuard([&password]() {
            Secret::wipe(password);
            password.clear();
            password.squeeze();
        });
        status = m_sender.gatewayClient().StartSession(userId, password, zebId, controlNode, subStatus, qdxName);
    }
    if (status != 0)
        reportFailure(QStringLiteral("StartSession"), status, subStatus);
}

void SessionControl::DisconnectBtn_Click()
{
    const Controls &ui = m_ui;
    ui.DisconnectBtn->setEnabled(false);
    const auto enableAgain = qScopeGuard([&ui]() { ui.DisconnectBtn->setEnabled(true); });

    QVariant qdxName = ui.QDXName->text();
    qint16 subStatus = 0;
    const qint16 status = m_sender.gatewayClient().StopSession(subStatus, qdxName);
    if (status != 0)
        reportFailure(QStringLiteral("StopSession"), status, subStatus);
}

void SessionControl::cmdQDXStatus_Click()
{
    const Controls &ui = m_ui;
    QVariant qdxName;
    tryStep([&]() { qdxName = ui.QDXName->text(); });

    // The library writes the five values into the caller's variables; a failed query leaves them
    // empty, including anything it wrote before it raised.
    std::array<QString, 5> values;
    qint16 inSession = 0;
    tryStep([&]() {
        std::array<QVariant, 5> out;
        out.fill(QVariant(QString()));
        const qint16 flag = m_sender.gatewayClient().QueryStatus(qdxName, out[0], out[1], out[2], out[3], out[4]);
        for (size_t i = 0; i < out.size(); ++i)
            values[i] = ReplyBlock::variantText(out[i]);
        inSession = flag;
    });

    QLabel *const labels[] = {ui.lblRequestTag, ui.lblUserID, ui.lblZEBID, ui.lblQDepth, ui.lblRecordReplayState};
    for (size_t i = 0; i < values.size(); ++i) {
        tryStep([&]() { labels[i]->setText(values[i].isEmpty() ? QStringLiteral("<None>") : values[i]); });
    }
    tryStep([&]() { ui.lblSessionState->setText(inSession != 0 ? QStringLiteral("True") : QStringLiteral("False")); });
}

void SessionControl::cmdCancel_Click()
{
    const Controls &ui = m_ui;
    QVariant requestId = QString();
    QVariant qdxName = QString();
    QString clientContext;
    tryStep([&]() {
        requestId = ui.txtRequestID->text();
        qdxName = ui.QDXName->text();
    });
    tryStep([&]() { clientContext = m_sender.clientContext(); });

    qint32 cancelled = 0;
    tryStep([&]() { cancelled = m_sender.gatewayClient().CancelRequest(clientContext, requestId, qdxName); });

    // The total only grows: a count below 0 is no cancellation, and a total that would leave the
    // 32-bit range is an overflow, which leaves it as it was.
    // The total only grows; a total that would leave the 32-bit range is an overflow, which leaves
    // it as it was.
    tryStep([&]() { m_state.noteCancelled(cancelled); });
    tryStep([&]() {
        ui.lblRequestsCanceled->setText(QStringLiteral("Req Canceled: ") + QString::number(m_state.RequestsCanceled()));
    });
    tryStep([&]() { Q_EMIT activityStopped(); });
}

void SessionControl::Reset_Click()
{
    m_state.clearReplayKeys();
}

void SessionControl::Command1_Click()
{
    m_state.gatewayStats().Statistics();
}

void SessionControl::reportFailure(const QString &operation, qint16 status, qint16 subStatus)
{
    const QString text = operation + QStringLiteral(" failed with Status=") + QString::number(status)
                         + QStringLiteral(" Substatus = ") + QString::number(subStatus);
    Q_EMIT sessionFailureReported(text);
    // Shown without blocking the handler: replies and timers keep running while it is up.
    auto *box =
        new QMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, &m_window);
    box->setObjectName(QLatin1String(FailureBoxName));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
