#pragma once

#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/control/session_control.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <memory>

// A statistics object that counts how often it is made and called.
struct StatsCounts
{
    int created = 0;
    int called = 0;
    int raise = 0; // nonzero: Statistics raises this error number
};

class CountingStats final : public GatewayStats
{
public:
    explicit CountingStats(StatsCounts &counts)
        : m_counts(counts)
    {
    }
    void Statistics() override
    {
        ++m_counts.called;
        if (m_counts.raise != 0)
            throw GatewayError(m_counts.raise, QStringLiteral("statistics unavailable"));
    }

private:
    StatsCounts &m_counts;
};

// The window the session buttons' tests press them in: a scripted gateway and counting statistics
// objects by default, the session buttons enabled. A test class derives from it and calls start() in
// its init() and stop() in its cleanup().
class SessionWindowFixture
{
protected:
    void start()
    {
        m_gateway = ScriptedGateway::install();
        m_stats = {};
        GatewayFactory::setStatsMaker([this]() {
            ++m_stats.created;
            return std::make_unique<CountingStats>(m_stats);
        });
        MainWindow::Options options;
        options.showBanner = false;
        m_window = std::make_unique<MainWindow>(options);
        // The session buttons are enabled with the widened window; these tests press them directly.
        for (QPushButton *button : {ui().ConnectBtn, ui().DisconnectBtn, ui().cmdQDXStatus, ui().cmdCancel})
            button->setEnabled(true);
    }

    void stop()
    {
        m_window.reset();
        GatewayFactory::setStatsMaker({});
        ScriptedGateway::uninstall();
        m_gateway.reset();
    }

    // The real embedded gateway and statistics window instead of the scripted ones.
    void useEmbeddedGateway()
    {
        ScriptedGateway::uninstall();
        GatewayFactory::setStatsMaker({});
    }

    MainUi &ui() { return m_window->ui(); }

    // Texts of the session failure boxes that are up; they are closed with their OK button.
    QStringList takeFailureBoxes()
    {
        QStringList texts;
        const auto boxes = m_window->findChildren<QMessageBox *>(QLatin1String(SessionControl::FailureBoxName));
        for (QMessageBox *box : boxes) {
            if (!box->isVisible())
                continue; // closed already, waiting for deletion
            texts.append(box->text());
            box->button(QMessageBox::Ok)->click();
        }
        return texts;
    }

    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
    StatsCounts m_stats;
};
