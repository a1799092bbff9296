#pragma once

#include <QRect>
#include <QSize>

class QFont;
class QPaintDevice;
class QWidget;

// The windows of the suite are laid out in twips (1/1440 inch) for a small 8.25-point sans-serif
// design font. A twip turns into as many pixels as the font in use needs: the design's average letter
// is 90 twips wide and its line 195 twips high (6 by 13 pixels at 96 dots per inch), and the scale
// is the real font's average letter width and line height against those, the way desktop systems
// size dialogs in dialog units. A wider or taller font grows the whole window in proportion, so every
// text that fits the design font fits its font too. The scale never falls below the screen's own
// twips-per-pixel, so a narrow font does not shrink the controls' frames, boxes and arrows.
class TwipsScale final
{
public:
    static constexpr double DesignAverageCharWidthTwips = 90.0;
    static constexpr double DesignCharHeightTwips = 195.0;

    // 15 twips to the pixel on both axes: the design font on a 96 DPI screen.
    TwipsScale() = default;
    TwipsScale(double pixelsPerTwipX, double pixelsPerTwipY);

    // The scale for a font drawn on a device (nullptr: the primary screen).
    static TwipsScale forFont(const QFont &font, const QPaintDevice *device = nullptr);
    // The scale for a window's own font on the screen it is shown on.
    static TwipsScale forWidget(const QWidget &widget);
    // The scale of the screen's resolution alone, whatever the font.
    static TwipsScale forResolution(double logicalDpiX, double logicalDpiY);

    // The average width of the 52 letters A-Z and a-z, and the line height, in pixels.
    static double averageCharWidth(const QFont &font, const QPaintDevice *device = nullptr);
    static double charHeight(const QFont &font, const QPaintDevice *device = nullptr);

    double pixelsPerTwipX() const { return m_pixelsPerTwipX; }
    double pixelsPerTwipY() const { return m_pixelsPerTwipY; }

    int toPixelsX(double twips) const;
    int toPixelsY(double twips) const;
    double fromPixelsX(int pixels) const;
    double fromPixelsY(int pixels) const;
    QRect toPixels(double left, double top, double width, double height) const;
    QSize toPixels(double width, double height) const;

    bool operator==(const TwipsScale &other) const = default;

private:
    double m_pixelsPerTwipX = 1.0 / 15.0;
    double m_pixelsPerTwipY = 1.0 / 15.0;
};
