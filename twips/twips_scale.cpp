/*
 * Converts between twips and pixels with separate horizontal and vertical pixels-per-twip scales.
 * A scale comes either from a resolution alone, at 1440 twips per inch, or from a font. A font
 * scale grows past the resolution's when the font's average letter width or line height exceeds
 * the design's. It is measured on the given paint device, or without one on the primary screen.
 * Conversions to pixels round to whole pixels, and conversions back give fractional twips.
 */
#include "twips/twips_scale.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintDevice>
#include <QScreen>
#include <QWidget>
#include <QtMath>

#include <cmath>

namespace {

constexpr double TwipsPerInch = 1440.0;
// The average width is taken over all 52 letters, so no single narrow or wide glyph sets it.
const QString Letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

QFontMetricsF metricsFor(const QFont &font, const QPaintDevice *device)
{
    return device ? QFontMetricsF(font, device) : QFontMetricsF(font);
}

double dpiX(const QPaintDevice *device)
{
    if (device)
        return device->logicalDpiX();
    const QScreen *screen = QGuiApplication::primaryScreen();
    // With neither a device nor a screen, this falls back to 96 dots per inch.
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

double dpiY(const QPaintDevice *device)
{
    if (device)
        return device->logicalDpiY();
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

} // namespace

TwipsScale::TwipsScale(double pixelsPerTwipX, double pixelsPerTwipY)
{
    // A scale that is no positive number keeps the design's.
    if (std::isfinite(pixelsPerTwipX) && pixelsPerTwipX > 0)
        m_pixelsPerTwipX = pixelsPerTwipX;
    if (std::isfinite(pixelsPerTwipY) && pixelsPerTwipY > 0)
        m_pixelsPerTwipY = pixelsPerTwipY;
}

double TwipsScale::averageCharWidth(const QFont &font, const QPaintDevice *device)
{
    return metricsFor(font, device).horizontalAdvance(Letters) / double(Letters.size());
}

double TwipsScale::charHeight(const QFont &font, const QPaintDevice *device)
{
    return metricsFor(font, device).height();
}

TwipsScale TwipsScale::forResolution(double logicalDpiX, double logicalDpiY)
{
    return TwipsScale(logicalDpiX / TwipsPerInch, logicalDpiY / TwipsPerInch);
}

TwipsScale TwipsScale::forFont(const QFont &font, const QPaintDevice *device)
{
    const TwipsScale screen = forResolution(dpiX(device), dpiY(device));
    // qMax stops a font smaller than the design's from shrinking the scale below the resolution's.
    // At 96 dpi each axis stays at least 96 / 1440, about 0.0667 pixels per twip.
    return TwipsScale(qMax(screen.pixelsPerTwipX(), averageCharWidth(font, device) / DesignAverageCharWidthTwips),
                      qMax(screen.pixelsPerTwipY(), charHeight(font, device) / DesignCharHeightTwips));
}

TwipsScale TwipsScale::forWidget(const QWidget &widget)
{
    return forFont(widget.font(), &widget);
}

int TwipsScale::toPixelsX(double twips) const
{
    return qRound(twips * m_pixelsPerTwipX);
}

int TwipsScale::toPixelsY(double twips) const
{
    return qRound(twips * m_pixelsPerTwipY);
}

double TwipsScale::fromPixelsX(int pixels) const
{
    return pixels / m_pixelsPerTwipX;
}

double TwipsScale::fromPixelsY(int pixels) const
{
    return pixels / m_pixelsPerTwipY;
}

QRect TwipsScale::toPixels(double left, double top, double width, double height) const
{
    // Each value is rounded on its own, so the right edge can differ by a pixel from rounding left
    // plus width in one step.
    return QRect(toPixelsX(left), toPixelsY(top), toPixelsX(width), toPixelsY(height));
}

QSize TwipsScale::toPixels(double width, double height) const
{
    return QSize(toPixelsX(width), toPixelsY(height));
}
