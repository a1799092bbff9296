#pragma once

#include <QMainWindow>

#include <memory>

class GatewayClient;
class QPlainTextEdit;

// The main window MAIN of Waitdemo: sends one fixed ZEB PRIVATE request, waits for its reply in the
// same call and shows it in the reply box.
class WaitdemoWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit WaitdemoWindow(QWidget *parent = nullptr);
    ~WaitdemoWindow() override;

private:
    void sendJorInfo();
    void showError(const QString &text);

    QPlainTextEdit *m_receive = nullptr;
    std::unique_ptr<GatewayClient> m_client; // made on the first press, reused by every later one
};
