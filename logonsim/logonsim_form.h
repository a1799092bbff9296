#pragma once

#include "logonsim/logon_library.h"

#include <QWidget>

#include <array>

class QLabel;
class QLineEdit;

// The window Form1 of Logonsim: passes a server name, a user ID and a password to the logon routine.
class LogonsimForm final : public QWidget
{
    Q_OBJECT
public:
    // `binder` finds the logon routine at the first press; the default binds QDXCL of QDXCL.
    explicit LogonsimForm(LogonCaller::Binder binder = {}, QWidget *parent = nullptr);

private:
    void simulateLogon();
    void showError(const QString &text);

    std::array<QLabel *, 3> m_labels{};
    QLineEdit *m_serverName = nullptr;
    QLineEdit *m_userId = nullptr;
    QLineEdit *m_password = nullptr;
    LogonCaller m_logon;
};
