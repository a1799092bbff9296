#pragma once

#include <QObject>
#include <QString>

class MainWindow;

// The buttons that act on the gateway without sending a request: Start and Stop Session, QDX Status,
// Cancel Request, Reset Replay Key and Statistics.
//
// Start, Stop, Reset and Statistics let a library error escape to the window's unhandled-error box
// (the program keeps running); QDX Status and Cancel Request step over a failing call and go on.
class SessionControl final : public QObject
{
    Q_OBJECT
public:
    explicit SessionControl(MainWindow &window);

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

private:
    void reportFailure(const QString &operation, qint16 status, qint16 subStatus);

    MainWindow &m_window;
};
