#include "kelvo/control/activity_indicator.h"

#include "kelvo/console/system_tick.h"
#include "kelvo/control/console_handlers.h"
#include "kelvo/control/sweeper_picture.h"

#include <QTimer>

namespace {
SweeperTick::Clock orDefault(SweeperTick::Clock clock)
{
    if (clock)
        return clock;
    return &systemTick;
}
} // namespace

ActivityIndicator::ActivityIndicator(SweeperPicture &picture, SweeperState &state, UnhandledErrors &errors,
                                     SweeperTick::Clock clock)
    : m_picture(picture)
    , m_state(state)
    , m_tick(orDefault(std::move(clock)))
{
    setObjectName(QStringLiteral("activityIndicator"));
    connect(m_picture.timer(), &QTimer::timeout, this,
            [this, &errors]() { errors.guarded([this]() { SweeperTimer_Timer(); }); });
    connect(&m_picture, &SweeperPicture::clicked, this,
            [this, &errors]() { errors.guarded([this]() { SweeperPic_Click(); }); });
}

void ActivityIndicator::setClock(SweeperTick::Clock clock)
{
    m_tick = SweeperTick(orDefault(std::move(clock)));
}

void ActivityIndicator::start()
{
    m_picture.start();
}

void ActivityIndicator::stop()
{
    m_picture.stop();
}

void ActivityIndicator::SweeperTimer_Timer()
{
    m_tick.run(m_state, [this](const SweeperFrame &frame) {
        m_picture.clear();
        // Automatic colour per revolution, cleared at each new one.
        sweeper(m_picture, frame.sweep, frame.elapsed, -1, 1);
    });
}

void ActivityIndicator::SweeperPic_Click()
{
    m_picture.timer()->stop();
}

void ActivityIndicator::sweeper(SweeperPicture &o, float sweep, const QString &ms, qint16 qb_color_, qint16 clears)
{
    SweeperStyle style;
    style.background = o.backgroundColor();
    style.foreground = o.foregroundColor();
    // The picture's font as the screen shows it: the canvas, an image, has a resolution of its own.
    style.font = o.font();
    if (style.font.pointSizeF() > 0)
        style.font.setPixelSize(qMax(1, qRound(style.font.pointSizeF() * o.logicalDpiY() / 72.0)));
    style.clear = [&o]() { o.clear(); };
    // A picture that was never shown has had no resize event yet, so its canvas is not of its size;
    // drawing on a hidden picture must still land where the picture will show it.
    if (o.canvas().size() != o.size()) {
        QImage canvas(o.size(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(o.backgroundColor());
        o.canvas() = std::move(canvas);
    }
    ::sweeper(o.canvas(), m_state, sweep, ms, qb_color_, clears, style);
    o.update();
}
