#pragma once

#include "kelvo/console/console_state.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QTime>

#include <functional>

class QPaintDevice;

// Rounds to the nearest integer, halves to the even neighbour, independent of the FPU's mode.
qint32 roundHalfEven(double value);

// Where the indicator's disc sits on a surface of W by H drawing units.
struct SweeperGeometry
{
    qint32 r = 0;
    qint32 cx = 0;
    qint32 cy = 0;
};
SweeperGeometry sweeperGeometry(double W, double H);

// Angles in radians, 0 at 3 o'clock, counter-clockwise positive: the full turn T, the quarter turn
// Q (12 o'clock) and the wedge's start angle c. The wedge runs from c counter-clockwise to Q.
struct SweeperAngles
{
    float T = 0;
    float Q = 0;
    float c = 0;
};
SweeperAngles sweeperAngles(float sweep);
// The wedge's extent counter-clockwise from c in radians; a full turn when c meets Q (sweep 0).
double sweeperSpan(const SweeperAngles &angles);

// The sixteen fill colours (black, navy, green, teal, maroon, purple, olive, silver, grey, blue, lime,
// aqua, red, fuchsia, yellow, white). Indexes outside 0..15 are taken modulo 16.
QColor sweeperPaletteColor(qint16 n);

// Picks the colour index of a frame (steps of the automatic colour mode included): consumes
// NewRevolution and fills an unset ColorIndex with 10 as the drawing does. clear tells whether the
// picture is to be cleared before this frame.
struct SweeperColorChoice
{
    qint16 n = 0;
    bool clear = false;
};
SweeperColorChoice sweeperChooseColor(SweeperState &state, qint16 qb_color_, qint16 clears);

// Records the frame just drawn: its colour index, and a new revolution after a full disc.
void sweeperFinishFrame(SweeperState &state, qint16 n, float sweep);

// The text printed in the middle: ms itself, nothing for "", the local time "h:mm:ss" for "*".
QString sweeperText(const QString &ms, const QTime &now);

// What the drawing takes from the picture it draws on.
struct SweeperStyle
{
    QColor background = Qt::white;
    QColor foreground = Qt::black;
    QFont font;
    std::function<void()> clear; // clears the picture; unset: the device is filled with background
    std::function<QTime()> now;  // the local time for "*"; unset: the current time
};

// Draws one frame of the indicator on o (a W by H surface in its own units) and updates state.
// sweep is the fraction of a turn to fill, 0 <= sweep < 1; any other value is taken as its fraction
// of a turn (a non-finite one as 0). qb_color_ 1..15 fixes the fill colour, 0 or less picks one per
// revolution; clears non-zero clears the picture at each new revolution in that automatic mode.
void sweeper(QPaintDevice &o, SweeperState &state, float sweep, const QString &ms, qint16 qb_color_, qint16 clears,
             const SweeperStyle &style);

// One frame of the indicator's timer as the picture needs it.
struct SweeperFrame
{
    float sweep = 0;
    QString elapsed; // milliseconds since the run started, in decimal
};

// The timer's side of the indicator: the frame count, the 600 ms gap that starts a new run and the
// elapsed time, on an injectable millisecond clock. Tick differences wrap like the 32-bit counter,
// so a counter wrap-round neither fails nor starts a run of its own.
class SweeperTick final
{
public:
    using Clock = std::function<qint32()>;
    static constexpr qint32 NewRunGap = 600;

    explicit SweeperTick(Clock clock);

    // Before drawing: reads the clock, advances the frame and gives its sweep and elapsed text.
    SweeperFrame begin(SweeperState &state) const;
    // After drawing: remembers when the frame was done.
    void finish(SweeperState &state) const;
    // begin, draw (which clears the picture and calls sweeper), finish.
    void run(SweeperState &state, const std::function<void(const SweeperFrame &)> &draw) const;

private:
    Clock m_clock;
};
