#pragma once

#include <QObject>

class MainWindow;

// Sends requests over and over: after each handled reply DoRepeatCheck arms Timer1 once, and its
// tick presses Send again, with the same request ("One") or the next line of a list ("All").
// Timer1 is a one-shot, so the delay runs from a reply to the next send and at most one repeat send
// is ever outstanding. The engine keeps no state beyond the window's controls.
class RepeatEngine final : public QObject
{
    Q_OBJECT
public:
    explicit RepeatEngine(MainWindow &window);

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
    MainWindow &m_window;
};
