#include "kelvo/control/activity_indicator.h"

#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"

#include <QTimer>

namespace {
SweeperTick::Clock orDefault(SweeperTick::Clock clock)
{
    if (clock)
        return clock;
    return []() { return MainWindow::GetElapsedTime(); };
}
} // namespace

ActivityIndicator::ActivityIndicator(MainWindow &window, SweeperTick::Clock clock)
    : m_window(window)
    , m_tick(orDefault(std::move(clock)))
{
    setObjectName(QStringLiteral("activityIndicator"));
    MainUi &ui = m_window.ui();
    connect(ui.SweeperTimer, &QTimer::timeout, this,
            [this]() { m_window.guarded([this]() { SweeperTimer_Timer(); }); });
    connect(ui.SweeperPic, &SweeperPicture::clicked, this,
            [this]() { m_window.guarded([this]() { SweeperPic_Click(); }); });
}

void ActivityIndicator::setClock(SweeperTick::Clock clock)
{
    m_tick = SweeperTick(orDefault(std::move(clock)));
}

void ActivityIndicator::start()
{
    MainUi &ui = m_window.ui();
    ui.SweeperPic->show();
    // Above the request box it sits on.
    ui.SweeperPic->raise();
    ui.SweeperTimer->start();
}

void ActivityIndicator::stop()
{
    MainUi &ui = m_window.ui();
    ui.SweeperPic->hide();
    ui.SweeperTimer->stop();
}

void ActivityIndicator::SweeperTimer_Timer()
{
    SweeperPicture &picture = *m_window.ui().SweeperPic;
    m_tick.run(m_window.state().Sweeper, [&](const SweeperFrame &frame) {
        picture.clear();
        // Automatic colour per revolution, cleared at each new one.
        sweeper(picture, frame.sweep, frame.elapsed, -1, 1);
    });
}

void ActivityIndicator::SweeperPic_Click()
{
    m_window.ui().SweeperTimer->stop();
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
    ::sweeper(o.canvas(), m_window.state().Sweeper, sweep, ms, qb_color_, clears, style);
    o.update();
}
