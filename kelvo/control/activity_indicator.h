#pragma once

#include "kelvo/control/sweeper.h"

#include <QObject>

class SweeperPicture;
class UnhandledErrors;

// The animated sweeper shown while a request is outstanding: SweeperTimer draws one frame every
// 100 ms on SweeperPic; a click on the picture freezes it on its current frame. It sees only the
// picture (which owns the timer) and the sweeper's state; what escapes its handlers goes to errors.
class ActivityIndicator final : public QObject
{
    Q_OBJECT
public:
    // clock: the millisecond tick the frames are timed with; the system tick by default.
    ActivityIndicator(SweeperPicture &picture, SweeperState &state, UnhandledErrors &errors,
                      SweeperTick::Clock clock = {});

    // Shows the picture and runs the timer (every Send).
    void start();
    // Hides the picture and stops the timer (replies, cancels, failed sends).
    void stop();

    // Tick of SweeperTimer: the next frame of the run, cleared and drawn afresh.
    void SweeperTimer_Timer();
    // Click on SweeperPic: the timer stops, the last frame stays visible.
    void SweeperPic_Click();

    // Draws one frame on a picture box with its colours and font and updates SweeperState.
    void sweeper(SweeperPicture &o, float sweep, const QString &ms, qint16 qb_color_, qint16 clears);

    // Replaces the clock, for tests that time the frames themselves.
    void setClock(SweeperTick::Clock clock);

private:
    SweeperPicture &m_picture;
    SweeperState &m_state;
    SweeperTick m_tick;
};
