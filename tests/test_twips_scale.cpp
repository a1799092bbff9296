/*
 * Tests TwipsScale, which converts between twips and pixels separately on the x and y axes. The
 * default scale is the design one of 15 twips to a pixel, and forResolution maps 1440 twips to one
 * inch at the given dots per inch. forFont derives the scale from a font's average letter width
 * and line height but never goes below the primary screen's resolution, and forWidget uses the
 * widget's own font. Factors that cannot form a scale fall back to the design.
 */
#include "twips/twips_scale.h"

#include <QApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cmath>

class TestTwipsScale final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void designScaleIsFifteenTwipsToThePixel();
    void resolution_data();
    void resolution();
    void averageIsOverTheFiftyTwoLetters();
    void followsTheFont_data();
    void followsTheFont();
    void neverBelowTheResolution();
    void roundTripKeepsThePixel_data();
    void roundTripKeepsThePixel();
    void widgetUsesItsOwnFont();
    void nonsenseFallsBackToTheDesign();
};

// Traced: 1440 / 15 = 96. The rectangle's 150, 870, 6075 and 615 twips divide by 15 into 10, 58,
// 405 and 41 pixels. Going back, 426 pixels times 15 is 6390 twips.
void TestTwipsScale::designScaleIsFifteenTwipsToThePixel()
{
    const TwipsScale design;
    QCOMPARE(design.toPixelsX(1440), 96);
    QCOMPARE(design.toPixelsY(1440), 96);
    QCOMPARE(design.toPixels(150, 870, 6075, 615), QRect(10, 58, 405, 41));
    QCOMPARE(design.fromPixelsX(426), 6390.0);
}

void TestTwipsScale::resolution_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("pixels"); // of 1440 twips
    QTest::newRow("96") << 96.0 << 96;
    QTest::newRow("120") << 120.0 << 120;
    QTest::newRow("144") << 144.0 << 144;
}

// 1440 twips is one inch, so at any resolution it comes out as the dpi value itself.
void TestTwipsScale::resolution()
{
    QFETCH(double, dpi);
    QFETCH(int, pixels);
    const TwipsScale scale = TwipsScale::forResolution(dpi, dpi);
    QCOMPARE(scale.toPixelsX(1440), pixels);
    QCOMPARE(scale.toPixelsY(1440), pixels);
}

// The average width is the advance of all 52 ASCII letters divided by 52, and the height is the
// metrics' line height. A wide letter such as W lies above that average.
void TestTwipsScale::averageIsOverTheFiftyTwoLetters()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    const QFontMetricsF metrics(font);
    const double expected =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    QCOMPARE(TwipsScale::averageCharWidth(font), expected);
    QCOMPARE(TwipsScale::charHeight(font), metrics.height());
    // A single wide letter is not the average.
    QVERIFY(TwipsScale::averageCharWidth(font) < metrics.horizontalAdvance(QLatin1Char('W')));
}

void TestTwipsScale::followsTheFont_data()
{
    QTest::addColumn<int>("pixelSize");
    QTest::newRow("20 px") << 20;
    QTest::newRow("30 px") << 30;
    QTest::newRow("60 px") << 60;
}

void TestTwipsScale::followsTheFont()
{
    QFETCH(int, pixelSize);
    QFont font;
    font.setPixelSize(pixelSize);
    const TwipsScale scale = TwipsScale::forFont(font);
    // Large fonts, well above the resolution's floor: a design letter's width and a design line's
    // height become the font's own.
    QCOMPARE(scale.pixelsPerTwipX(), TwipsScale::averageCharWidth(font) / TwipsScale::DesignAverageCharWidthTwips);
    QCOMPARE(scale.pixelsPerTwipY(), TwipsScale::charHeight(font) / TwipsScale::DesignCharHeightTwips);
    QCOMPARE(scale.toPixelsY(TwipsScale::DesignCharHeightTwips), qRound(TwipsScale::charHeight(font)));

    // Twice the font, about twice the window.
    QFont twice = font;
    twice.setPixelSize(pixelSize * 2);
    const TwipsScale doubled = TwipsScale::forFont(twice);
    // Doubling the pixel size must double the 6390-twip width within a tenth of its original size
    // in pixels, and must grow the height by more than half.
    QVERIFY(qAbs(doubled.toPixelsX(6390) - 2 * scale.toPixelsX(6390)) <= 6390 * 0.1 * scale.pixelsPerTwipX());
    QVERIFY(doubled.toPixelsY(6300) > scale.toPixelsY(6300) * 3 / 2);
}

// At 3 pixels the font's scale falls below the floor, so forFont must return exactly the scale of
// the primary screen's logical resolution.
void TestTwipsScale::neverBelowTheResolution()
{
    QFont tiny;
    tiny.setPixelSize(3);
    const TwipsScale scale = TwipsScale::forFont(tiny);
    const QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const TwipsScale floor = TwipsScale::forResolution(screen->logicalDotsPerInchX(), screen->logicalDotsPerInchY());
    QCOMPARE(scale, floor);
}

void TestTwipsScale::roundTripKeepsThePixel_data()
{
    QTest::addColumn<double>("perTwipX");
    QTest::addColumn<double>("perTwipY");
    QTest::newRow("design") << 1.0 / 15 << 1.0 / 15;
    QTest::newRow("DejaVu-like") << 6.93 / 90 << 13.0 / 195;
    QTest::newRow("large") << 0.137 << 0.121;
}

void TestTwipsScale::roundTripKeepsThePixel()
{
    QFETCH(double, perTwipX);
    QFETCH(double, perTwipY);
    const TwipsScale scale(perTwipX, perTwipY);
    // The minimum-size rule keeps sizes in whole twips: pixels to twips and back is the same pixel.
    for (int pixels = 0; pixels < 2000; ++pixels) {
        QCOMPARE(scale.toPixelsX(qRound(scale.fromPixelsX(pixels))), pixels);
        QCOMPARE(scale.toPixelsY(qRound(scale.fromPixelsY(pixels))), pixels);
    }
}

// forWidget must equal forFont with the widget passed along, and the widget with the larger font
// must get a larger scale on both axes.
void TestTwipsScale::widgetUsesItsOwnFont()
{
    QWidget small;
    QFont smallFont;
    smallFont.setPixelSize(20);
    small.setFont(smallFont);
    QWidget large;
    QFont largeFont;
    largeFont.setPixelSize(40);
    large.setFont(largeFont);
    QCOMPARE(TwipsScale::forWidget(small), TwipsScale::forFont(smallFont, &small));
    QVERIFY(TwipsScale::forWidget(large).pixelsPerTwipX() > TwipsScale::forWidget(small).pixelsPerTwipX());
    QVERIFY(TwipsScale::forWidget(large).pixelsPerTwipY() > TwipsScale::forWidget(small).pixelsPerTwipY());
}

// Zero, negative, NaN and infinite factors all give the default design scale.
void TestTwipsScale::nonsenseFallsBackToTheDesign()
{
    QCOMPARE(TwipsScale(0, -1), TwipsScale());
    QCOMPARE(TwipsScale(std::nan(""), 1.0 / 15), TwipsScale());
    QCOMPARE(TwipsScale(HUGE_VAL, 1.0 / 15), TwipsScale());
}

// QTEST_MAIN creates the QApplication that font metrics, the primary screen and widgets need.
QTEST_MAIN(TestTwipsScale)
#include "test_twips_scale.moc"
