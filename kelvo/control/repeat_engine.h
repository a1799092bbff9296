#pragma once

#include <QObject>

#include <array>

class ConsoleHandlers;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

// Sends requests over and over: after each handled reply DoRepeatCheck arms Timer1 once, and its
// tick presses Send again, with the same request ("One") or the next line of a list ("All").
// Timer1 is a one-shot, so the delay runs from a reply to the next send and at most one repeat send
// is ever outstanding. The engine keeps no state beyond the controls it is given; it presses Send and
// runs the lists' selection handler through the window's handlers.
class RepeatEngine final : public QObject
{
    Q_OBJECT
public:
    // The controls the engine reads and drives, by their design names.
    struct Controls
    {
        QCheckBox *RepeatCheck = nullptr;
        QRadioButton *RepeatOne = nullptr;
        QRadioButton *RepeatAll = nullptr;
        QPushButton *StopRepeat = nullptr;
        QLineEdit *timer1delay = nullptr;
        QTimer *Timer1 = nullptr;
        QCheckBox *CustomRequestCk = nullptr;
        std::array<QComboBox *, 2> send_type{};
    };

    RepeatEngine(const Controls &controls, ConsoleHandlers &console);

    // Change handler of "Repeat", given its new value: "Stop" and the option buttons follow it;
    // switching it off disarms Timer1.
    void RepeatCheck_Click(bool checked);
    // "Stop": unchecks "Repeat", whose change handler does the rest.
    void StopRepeat_Click();
    // Arms Timer1 with the delay box's value when "Repeat" is checked; a delay of 0 arms nothing.
    // Throws GatewayError for a delay text that is no number in 0..32767; the caller reports it.
    void DoRepeatCheck();
    // Tick of Timer1: picks the list, disarms the timer, for "All" selects the next line, then
    // presses Send.
    void Timer1_Timer();

private:
    Controls m_ui;
    ConsoleHandlers &m_console;
};
