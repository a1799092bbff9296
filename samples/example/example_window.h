#pragma once

#include "samples/common/sample_window.h"

#include <memory>

class CallBackClass;
class GatewayClient;

// The main window MAIN of Example: sends one fixed ZEB PRIVATE request without waiting; the reply
// arrives later through the callback object, which shows it in the reply box.
class ExampleWindow final : public SampleWindow
{
    Q_OBJECT
public:
    explicit ExampleWindow(QWidget *parent = nullptr);
    ~ExampleWindow() override;

private:
    void sendJorInfo() override;

    // Both are made on the first press and reused by every later one.
    CallBackClass *m_callback = nullptr;
    std::unique_ptr<GatewayClient> m_client;
};
