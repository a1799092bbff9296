#pragma once

#include "samples/common/sample_window.h"

#include <memory>

class GatewayClient;

// The main window MAIN of Waitdemo: sends one fixed ZEB PRIVATE request, waits for its reply in the
// same call and shows it in the reply box.
class WaitdemoWindow final : public SampleWindow
{
    Q_OBJECT
public:
    explicit WaitdemoWindow(QWidget *parent = nullptr);
    ~WaitdemoWindow() override;

private:
    void sendJorInfo() override;

    std::unique_ptr<GatewayClient> m_client; // made on the first press, reused by every later one
};
