#pragma once

#include <QPaintDevice>
#include <QRect>
#include <QtMath>

// The windows are designed in twips (1/1440 inch). Converting through the device's logical DPI keeps
// the design's proportions on any screen.
namespace Twips {

inline double perPixelX(const QPaintDevice &device)
{
    return 1440.0 / device.logicalDpiX();
}
inline double perPixelY(const QPaintDevice &device)
{
    return 1440.0 / device.logicalDpiY();
}
inline int toPixelsX(const QPaintDevice &device, double twips)
{
    return qRound(twips / perPixelX(device));
}
inline int toPixelsY(const QPaintDevice &device, double twips)
{
    return qRound(twips / perPixelY(device));
}
inline double fromPixelsX(const QPaintDevice &device, int pixels)
{
    return pixels * perPixelX(device);
}
inline double fromPixelsY(const QPaintDevice &device, int pixels)
{
    return pixels * perPixelY(device);
}
inline QRect toPixels(const QPaintDevice &device, double left, double top, double width, double height)
{
    return QRect(toPixelsX(device, left), toPixelsY(device, top), toPixelsX(device, width),
                 toPixelsY(device, height));
}

} // namespace Twips
