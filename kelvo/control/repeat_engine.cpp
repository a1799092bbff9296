#include "kelvo/control/repeat_engine.h"

#include "kelvo/console/repeat_logic.h"
#include "kelvo/control/console_handlers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

RepeatEngine::RepeatEngine(const Controls &controls, ConsoleHandlers &console)
    : m_ui(controls)
    , m_console(console)
{
    setObjectName(QStringLiteral("repeatEngine"));
    const Controls &ui = m_ui;
    // "One" and "All" mean nothing until repeating is switched on; "Stop" keeps its design state.
    ui.RepeatOne->setEnabled(ui.RepeatCheck->isChecked());
    ui.RepeatAll->setEnabled(ui.RepeatCheck->isChecked());

    connect(ui.RepeatCheck, &QCheckBox::toggled, this,
            [this](bool checked) { m_console.guarded([this, checked]() { RepeatCheck_Click(checked); }); });
    connect(ui.StopRepeat, &QPushButton::clicked, this,
            [this]() { m_console.guarded([this]() { StopRepeat_Click(); }); });
    connect(ui.Timer1, &QTimer::timeout, this, [this]() { m_console.guarded([this]() { Timer1_Timer(); }); });
}

void RepeatEngine::RepeatCheck_Click(bool checked)
{
    const Controls &ui = m_ui;
    ui.StopRepeat->setEnabled(checked);
    if (checked) {
        ui.RepeatOne->setEnabled(true);
        ui.RepeatAll->setEnabled(true);
        return;
    }
    ui.Timer1->stop();
    ui.RepeatOne->setEnabled(false);
    ui.RepeatAll->setEnabled(false);
}

void RepeatEngine::StopRepeat_Click()
{
    m_ui.RepeatCheck->setChecked(false);
}

void RepeatEngine::DoRepeatCheck()
{
    const Controls &ui = m_ui;
    if (!ui.RepeatCheck->isChecked())
        return;
    const qint16 delay = parseRepeatDelay(ui.timer1delay->text());
    ui.Timer1->setInterval(delay);
    // A timer with no interval never fires: the cycle ends quietly. A zero-interval QTimer would
    // fire at once instead, so it is not started.
    if (delayArmsTimer(delay))
        ui.Timer1->start();
    else
        ui.Timer1->stop();
}

void RepeatEngine::Timer1_Timer()
{
    const Controls &ui = m_ui;
    // A tick inside a waited send's wait would start a second send in the middle of the first; the
    // engine keeps one send of its own at a time, so the tick comes back after another delay.
    if (m_console.sendInProgress()) {
        ui.Timer1->start();
        return;
    }
    const qint16 list = repeatListIndex(ui.CustomRequestCk->isChecked(), ui.send_type[RequestList::Custom]->count());
    ui.Timer1->stop();

    if (ui.RepeatAll->isChecked()) {
        QComboBox *combo = ui.send_type[size_t(list)];
        if (const std::optional<int> next = nextRepeatPosition(combo->currentIndex(), combo->count())) {
            // Selecting a line runs the list's selection handler when the position changes ...
            combo->setCurrentIndex(*next);
            if (QLineEdit *edit = combo->lineEdit())
                edit->setSelection(0, int(edit->text().size()));
            // ... and once more here, so a list of one line still refills the request fields.
            m_console.send_type_Click(list);
        }
    }
    m_console.ZEBSendOle_Click();
}
