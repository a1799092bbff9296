#pragma once

#include <QMainWindow>

#include <memory>

class CallBackClass;
class GatewayClient;
class QPlainTextEdit;

// The main window MAIN of Example: sends one fixed ZEB PRIVATE request without waiting; the reply
// arrives later through the callback object, which shows it in the reply box.
class ExampleWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit ExampleWindow(QWidget *parent = nullptr);
    ~ExampleWindow() override;

private:
    void sendJorInfo();
    void showError(const QString &text);

    QPlainTextEdit *m_receive = nullptr;
    // Both are made on the first press and reused by every later one.
    CallBackClass *m_callback = nullptr;
    std::unique_ptr<GatewayClient> m_client;
};
