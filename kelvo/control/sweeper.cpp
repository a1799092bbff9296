/*
 * Draws the progress indicator, a filled wedge with an optional centred text, and keeps the
 * per-run state it needs. sweeper normalises the sweep, derives the disc, the angles and the
 * colour from the helpers above it, paints, then records the frame through sweeperFinishFrame.
 * SweeperTick feeds it, turning a millisecond clock into a frame index, a sweep fraction and an
 * elapsed text. Both sides read and write the same SweeperState, so for each frame begin, the
 * drawing and finish run in that order.
 */
#include "kelvo/control/sweeper.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The indicator's own value of pi; its angles are defined with it.
constexpr double Pi = 3.14159265;

// A modulo that is never negative, unlike %: -3 gives ((-3 % 16) + 16) % 16 = 13, and 17 gives 1.
qint16 mod16(int value)
{
    return static_cast<qint16>(((value % 16) + 16) % 16);
}

// Difference of two readings of a wrapping 32-bit millisecond counter.
qint32 tickDifference(qint32 later, qint32 earlier)
{
    // Subtracting as unsigned wraps instead of overflowing: an earlier reading of 2147483640 and a
    // later, wrapped one of -2147483646 differ by 10.
    return static_cast<qint32>(static_cast<quint32>(later) - static_cast<quint32>(earlier));
}

float normalisedSweep(float sweep)
{
    if (!std::isfinite(sweep))
        return 0.0f;
    if (sweep >= 0.0f && sweep < 1.0f)
        return sweep;
    // Outside 0..1 only the fraction is kept, so -0.25 becomes 0.75 and 1.5 becomes 0.5; a tiny
    // negative sweep whose fraction rounds up to 1.0f is taken as 0.
    const float fraction = sweep - std::floor(sweep);
    return fraction < 1.0f ? fraction : 0.0f;
}

int toSixteenthsOfDegree(double radians)
{
    // Qt's arc angles are in sixteenths of a degree, so a quarter turn, pi/2, becomes 1440.
    return static_cast<int>(std::lround(radians * 180.0 / Pi * 16.0));
}

} // namespace

qint32 roundHalfEven(double value)
{
    if (!std::isfinite(value))
        return 0;
    double rounded = std::floor(value);
    const double fraction = value - rounded;
    // Only a fraction of exactly 0.5 looks at parity: 2.5 keeps its floor 2, 3.5 goes up to 4, and
    // -2.5 has the odd floor -3 and so rounds to -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0))
        rounded += 1.0;
    constexpr double low = std::numeric_limits<qint32>::min();
    constexpr double high = std::numeric_limits<qint32>::max();
    // Results beyond the 32-bit range are pinned to its ends, since converting an out-of-range
    // double to an integer is undefined.
    return static_cast<qint32>(std::clamp(rounded, low, high));
}

SweeperGeometry sweeperGeometry(double W, double H)
{
    SweeperGeometry g;
    const qint32 rW = roundHalfEven(W / 2 - 0.1 * W);
    const qint32 rH = roundHalfEven(H / 2 - 0.1 * H);
    // The radius is 40% of the shorter side and the disc is centred: W=200, H=100 gives rW=80 and
    // rH=40, so r=40 at (100, 50).
    g.r = qMin(rW, rH);
    g.cx = roundHalfEven(W / 2);
    g.cy = roundHalfEven(H / 2);
    return g;
}

SweeperAngles sweeperAngles(float sweep)
{
    SweeperAngles a;
    a.T = static_cast<float>(2 * Pi);
    a.Q = static_cast<float>(Pi / 2);
    // The turned part is single precision, taken from the double quarter turn.
    const float turned = sweep * a.T;
    // c lies the turned part back from 12 o'clock: sweep 0.25 gives c = 0 (3 o'clock), and sweep
    // 0.5 gives -pi/2, which the wrap below turns into 3pi/2.
    a.c = static_cast<float>(Pi / 2 - static_cast<double>(turned));
    if (a.c < 0)
        a.c = a.c + a.T;
    return a;
}

double sweeperSpan(const SweeperAngles &angles)
{
    double span = static_cast<double>(angles.Q) - static_cast<double>(angles.c);
    // Sweep 0.5 gives pi/2 - 3pi/2 = -pi, plus 2pi is pi; sweep 0 gives 0, which becomes a whole
    // turn, which is why the test includes 0.
    if (span <= 0)
        span += static_cast<double>(angles.T);
    return span;
}

QColor sweeperPaletteColor(qint16 n)
{
    static const std::array<QRgb, 16> palette = {
        0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
        0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
    };
    return QColor::fromRgb(palette[mod16(n)]);
}

SweeperColorChoice sweeperChooseColor(SweeperState &state, qint16 qb_color_, qint16 clears)
{
    SweeperColorChoice choice;
    if (qb_color_ > 0) {
        // Above 15 there is no such colour; wrap instead of failing in the middle of a frame.
        choice.n = mod16(qb_color_);
    } else if (state.NewRevolution != 0) {
        // At a new revolution the colour steps on by one, with 1 to 6 skipped to 7: from 0 the
        // next is 7, and from 15 the wrap gives 0.
        choice.n = mod16(state.ColorIndex + 1);
        if (choice.n >= 1 && choice.n <= 6)
            choice.n = 7;
        state.NewRevolution = 0;
        // The only place clear is set, so a fixed colour or a frame inside a revolution never
        // clears.
        choice.clear = clears != 0;
    } else {
        // An index of 0 or less, such as the 0 that wrap leaves, becomes 10 on a frame that starts
        // no revolution.
        if (state.ColorIndex <= 0)
            state.ColorIndex = 10;
        choice.n = mod16(state.ColorIndex);
    }
    return choice;
}

void sweeperFinishFrame(SweeperState &state, qint16 n, float sweep)
{
    state.ColorIndex = n;
    // A sweep of 0 draws the whole disc, so the next frame starts a revolution.
    if (sweep == 0.0f)
        state.NewRevolution = -1;
}

QString sweeperText(const QString &ms, const QTime &now)
{
    if (ms == QLatin1String("*"))
        return now.toString(QStringLiteral("h:mm:ss"));
    return ms;
}

void sweeper(QPaintDevice &o, SweeperState &state, float sweep, const QString &ms, qint16 qb_color_, qint16 clears,
             const SweeperStyle &style)
{
    sweep = normalisedSweep(sweep);
    const SweeperGeometry g = sweeperGeometry(o.width(), o.height());
    const SweeperAngles angles = sweeperAngles(sweep);
    // Chosen before the size check because the choice consumes NewRevolution, so a zero-size frame
    // still moves the colour cycle on.
    const SweeperColorChoice choice = sweeperChooseColor(state, qb_color_, clears);

    // Clearing comes first and outside the painter below: the picture's own clear paints on the same
    // surface, and a surface takes one painter at a time.
    // A surface without area (a hidden, never sized picture) gets no drawing, but the frame counts.
    if (o.width() <= 0 || o.height() <= 0) {
        sweeperFinishFrame(state, choice.n, sweep);
        return;
    }

    if (choice.clear) {
        if (style.clear) {
            style.clear();
        } else {
            QPainter eraser(&o);
            eraser.setCompositionMode(QPainter::CompositionMode_Source);
            eraser.fillRect(0, 0, o.width(), o.height(), style.background);
        }
    }

    {
        QPainter painter(&o);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(style.foreground, 1));
        painter.setBrush(QBrush(sweeperPaletteColor(choice.n), Qt::SolidPattern));
        const QRectF disc(g.cx - g.r, g.cy - g.r, 2.0 * g.r, 2.0 * g.r);
        const double span = sweeperSpan(angles);
        const int span16 = span >= static_cast<double>(angles.T) ? 360 * 16 : toSixteenthsOfDegree(span);
        painter.drawPie(disc, toSixteenthsOfDegree(angles.c), span16);

        const QString text = sweeperText(ms, style.now ? style.now() : QTime::currentTime());
        if (!text.isEmpty()) {
            painter.setFont(style.font);
            const QFontMetricsF metrics(style.font, &o);
            // Centred on the disc's centre; drawText takes a baseline, so the ascent is added to
            // the top edge.
            const QPointF topLeft(g.cx - metrics.horizontalAdvance(text) / 2, g.cy - metrics.height() / 2);
            painter.setPen(style.foreground);
            painter.drawText(topLeft + QPointF(0, metrics.ascent()), text);
        }
    }

    sweeperFinishFrame(state, choice.n, sweep);
}

SweeperTick::SweeperTick(Clock clock)
    : m_clock(std::move(clock))
{
}

SweeperFrame SweeperTick::begin(SweeperState &state) const
{
    state.CurrentTick = m_clock();
    // A gap above NewRunGap since the last finished frame starts a new run; widening to 64 bits
    // before abs keeps the most negative 32-bit difference from overflowing.
    if (std::abs(static_cast<qint64>(tickDifference(state.CurrentTick, state.LastFrameTick))) > NewRunGap) {
        state.FrameIndex = 0;
        state.SweepStartTick = state.CurrentTick;
    }
    // The index cycles 1..9 then 0, so a new run's first frame has sweep 0.1 and its tenth, sweep
    // 0, is the full disc.
    state.FrameIndex = static_cast<qint16>(((state.FrameIndex + 1) % 10 + 10) % 10);

    SweeperFrame frame;
    frame.sweep = static_cast<float>(state.FrameIndex) / 10.0f;
    frame.elapsed = QString::number(tickDifference(m_clock(), state.SweepStartTick));
    return frame;
}

void SweeperTick::finish(SweeperState &state) const
{
    // Read after drawing, so the time a frame takes to draw does not count toward the gap that
    // starts a new run.
    state.LastFrameTick = m_clock();
}

void SweeperTick::run(SweeperState &state, const std::function<void(const SweeperFrame &)> &draw) const
{
    const SweeperFrame frame = begin(state);
    if (draw)
        draw(frame);
    finish(state);
}
