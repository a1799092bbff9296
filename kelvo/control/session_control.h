#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class SendController;
class UnhandledErrors;
class ConsoleState;

// The buttons that act on the gateway without sending a request: Start and Stop Session, QDX Status,
// Cancel Request, Reset Replay Key and Statistics.
//
// Start, Stop, Reset and Statistics let a library error escape to the window's unhandled-error box
// (the program keeps running); QDX Status and Cancel Request step over a failing call and go on.
// It sees its own controls, the console's state and the send controller, which holds the gateway
// client and the client context.
class SessionControl final : public QObject
{
    Q_OBJECT
public:
    // The controls the buttons read and fill, by their design names.
    struct Controls
    {
        QPushButton *ConnectBtn = nullptr;
        QPushButton *DisconnectBtn = nullptr;
        QPushButton *cmdQDXStatus = nullptr;
        QPushButton *cmdCancel = nullptr;
        QPushButton *Reset = nullptr;
        QPushButton *Command1 = nullptr;
        QLineEdit *QDXName = nullptr;
        QLineEdit *UserID = nullptr;
        QLineEdit *Password = nullptr;
        QLineEdit *ZEBID = nullptr;
        QLineEdit *VondrelCtlNode = nullptr;
        QLineEdit *txtRequestID = nullptr;
        QLabel *lblRequestTag = nullptr;
        QLabel *lblUserID = nullptr;
        QLabel *lblZEBID = nullptr;
        QLabel *lblQDepth = nullptr;
        QLabel *lblRecordReplayState = nullptr;
        QLabel *lblSessionState = nullptr;
        QLabel *lblRequestsCanceled = nullptr;
    };

    // window: the parent of the failure message box.
    SessionControl(const Controls &controls, ConsoleState &state, SendController &sender, UnhandledErrors &errors,
                   QWidget &window);

    // The click handlers, also callable directly. The ones without a guard of their own throw
    // GatewayError when the library raises.
    void ConnectBtn_Click();
    void DisconnectBtn_Click();
    void cmdQDXStatus_Click();
    void cmdCancel_Click();
    void Reset_Click();
    void Command1_Click();

    // objectName of the message box that reports a failed Start or Stop Session.
    static constexpr const char *FailureBoxName = "sessionFailureBox";

Q_SIGNALS:
    // A failed Start or Stop Session, with the text its message box shows.
    void sessionFailureReported(const QString &text);
    // Cancel Request has run: the activity indicator is to stop.
    void activityStopped();

private:
    void reportFailure(const QString &operation, qint16 status, qint16 subStatus);

    Controls m_ui;
    ConsoleState &m_state;
    SendController &m_sender;
    QWidget &m_window;
};
