/*
 * Checks the sweeper gauge, a disc in a QImage whose filled wedge grows clockwise from 12 o'clock
 * as the sweep fraction rises, with a sweep of 0 drawing the whole disc. The rounding, geometry,
 * angle, palette, colour-choice and time-text helpers are tested through data rows. SweeperTick is
 * driven by FakeClock, so frame timing, pauses and counter wrap give exact readings. Drawing tests
 * call sweeper() and read pixels at points that clockPoint places from the geometry
 * sweeperGeometry returns. SweeperState carries the colour index, the revolution flag and the
 * frame ticks from call to call, so tests seed its fields and check them afterwards.
 */
#include "kelvo/control/sweeper.h"

#include <QFontMetricsF>
#include <QImage>
#include <QTest>

#include <cmath>

namespace {

// Used only by the test's own conversions between degrees and radians; the 1e-3 degree tolerance
// in angles() leaves room for its last digits.
constexpr double PiForTests = 3.14159265358979;

// The default 435 x 405 matches the first geometry row, so most pictures here have r = 162 centred
// at (218, 202); the white fill is what every unpainted pixel is compared against.
QImage blankPicture(int width = 435, int height = 405)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

// A point at a clock angle (degrees clockwise from 12 o'clock) and a fraction of the radius.
QPoint clockPoint(const SweeperGeometry &g, double clockDegrees, double fraction)
{
    // Screen y grows downward, hence the minus on the cosine; for the default picture, 90 degrees
    // at 0.6 gives (218 + 97.2, 202), rounded to (315, 202).
    const double radians = clockDegrees * PiForTests / 180.0;
    return QPoint(int(std::lround(g.cx + fraction * g.r * std::sin(radians))),
                  int(std::lround(g.cy - fraction * g.r * std::cos(radians))));
}

// The least green in the 3 x 3 pixels around p: a thin slanted line can pass between the pixels of
// a sampled ray, never between a pixel and all its neighbours.
int greenAround(const QImage &image, QPoint p)
{
    // Starting at 255 means a neighbourhood of only white or lime returns 255, since both have
    // full green; p must lie at least one pixel inside the image.
    int least = 255;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx)
            least = qMin(least, qGreen(image.pixel(p + QPoint(dx, dy))));
    }
    return least;
}

// A millisecond clock the test sets by hand; every reading may advance it by a fixed step.
struct FakeClock
{
    qint32 now = 0;
    qint32 stepPerRead = 0;
    int reads = 0;

    // The lambda holds this, so the FakeClock must outlive the SweeperTick built from it; each
    // call returns the current value, then advances it and counts the read.
    SweeperTick::Clock clock()
    {
        return [this] {
            const qint32 value = now;
            // Adding through unsigned 32-bit values wraps instead of overflowing a signed int, so
            // a reading past the largest qint32 continues from the smallest, as
            // counterWrapKeepsTheRun needs.
            now = static_cast<qint32>(static_cast<quint32>(now) + static_cast<quint32>(stepPerRead));
            ++reads;
            return value;
        };
    }
};

} // namespace

// Each private slot is a test function; a slot ending in _data fills the rows for the slot of the
// same name.
class TestSweeper final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundHalfEven_data();
    void roundHalfEven();
    void geometry_data();
    void geometry();
    void angles_data();
    void angles();
    void palette_data();
    void palette();
    void colorChoice_data();
    void colorChoice();
    void colourSequenceOverRevolutions();
    void gapRule_data();
    void gapRule();
    void elapsedUsesFreshReadings();
    void counterWrapKeepsTheRun();
    void fixedColourDoesNotConsumeNewRevolution();
    void renderedWedge_data();
    void renderedWedge();
    void outlineInForegroundColour();
    void clearingAtNewRevolution();
    void timeText_data();
    void timeText();
    void textIsCentred();
    void starPrintsTheTime();
    void surfaceWithoutArea();
    void sweepOutsideOneTurn_data();
    void sweepOutsideOneTurn();
};

void TestSweeper::roundHalfEven_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("0.5") << 0.5 << 0;
    QTest::newRow("1.5") << 1.5 << 2;
    QTest::newRow("2.5") << 2.5 << 2;
    QTest::newRow("217.5") << 217.5 << 218;
    QTest::newRow("202.5") << 202.5 << 202;
    QTest::newRow("2.4999") << 2.4999 << 2;
    QTest::newRow("2.5001") << 2.5001 << 3;
    QTest::newRow("-0.5") << -0.5 << 0;
    QTest::newRow("-1.5") << -1.5 << -2;
    QTest::newRow("-2.6") << -2.6 << -3;
    QTest::newRow("huge") << 1e12 << std::numeric_limits<qint32>::max();
    QTest::newRow("nan") << std::nan("") << 0;
}

void TestSweeper::roundHalfEven()
{
    QFETCH(double, value);
    QFETCH(int, expected);
    QCOMPARE(::roundHalfEven(value), expected);
}

// Every row fits r = 0.4 x the shorter side and a centre at half of each side, all rounded half to
// even: 29 x 27 gives r = round(10.8) = 11, cx = 14.5 -> 14, cy = 13.5 -> 14, and a width of 437
// gives cx = 218.5 -> 218.
void TestSweeper::geometry_data()
{
    QTest::addColumn<double>("W");
    QTest::addColumn<double>("H");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("cx");
    QTest::addColumn<int>("cy");

    QTest::newRow("435 x 405 twips") << 435.0 << 405.0 << 162 << 218 << 202;
    QTest::newRow("square") << 100.0 << 100.0 << 40 << 50 << 50;
    QTest::newRow("pixels of the picture") << 29.0 << 27.0 << 11 << 14 << 14;
    QTest::newRow("odd width, even centre") << 437.0 << 405.0 << 162 << 218 << 202;
    QTest::newRow("tall") << 50.0 << 300.0 << 20 << 25 << 150;
    QTest::newRow("tiny") << 1.0 << 1.0 << 0 << 0 << 0;
    QTest::newRow("empty") << 0.0 << 0.0 << 0 << 0 << 0;
}

void TestSweeper::geometry()
{
    QFETCH(double, W);
    QFETCH(double, H);
    QFETCH(int, r);
    QFETCH(int, cx);
    QFETCH(int, cy);
    const SweeperGeometry g = sweeperGeometry(W, H);
    QCOMPARE(g.r, r);
    QCOMPARE(g.cx, cx);
    QCOMPARE(g.cy, cy);
}

// Start and span are radians counter-clockwise from 3 o'clock, so a wedge running clockwise from
// 12 o'clock by 360 x sweep degrees starts at 90 minus that: 0.1 gives 90 - 36 = 54, and 0.9 gives
// 90 - 324 = -234, moved up a full turn to 126. A sweep of 0 spans all 360.
void TestSweeper::angles_data()
{
    QTest::addColumn<float>("sweep");
    QTest::addColumn<double>("startDegrees"); // counter-clockwise from 3 o'clock
    QTest::addColumn<double>("spanDegrees");

    QTest::newRow("0") << 0.0f << 90.0 << 360.0;
    QTest::newRow("0.1") << 0.1f << 54.0 << 36.0;
    QTest::newRow("0.25") << 0.25f << 360.0 << 90.0; // just below a full turn, after the wrap
    QTest::newRow("0.5") << 0.5f << 270.0 << 180.0;
    QTest::newRow("0.75") << 0.75f << 180.0 << 270.0;
    QTest::newRow("0.9") << 0.9f << 126.0 << 324.0;
}

void TestSweeper::angles()
{
    QFETCH(float, sweep);
    QFETCH(double, startDegrees);
    QFETCH(double, spanDegrees);
    const SweeperAngles a = sweeperAngles(sweep);
    QCOMPARE(a.T, 6.2831854820251465f);
    QCOMPARE(a.Q, 1.5707964f);
    // c must stay within [0, T] for every row, so negative starts such as 90 - 180 are lifted by a
    // full turn to 270.
    QVERIFY(a.c >= 0.0f);
    QVERIFY(a.c <= a.T);
    const double toDegrees = 180.0 / PiForTests;
    QVERIFY2(std::abs(a.c * toDegrees - startDegrees) < 1e-3, qPrintable(QString::number(a.c * toDegrees)));
    QVERIFY2(std::abs(sweeperSpan(a) * toDegrees - spanDegrees) < 1e-3,
             qPrintable(QString::number(sweeperSpan(a) * toDegrees)));
}

// Indices 0 to 15 map to the 16 listed colours in order; other values wrap modulo 16, negatives
// included: 20 - 16 = 4 is maroon, -1 + 16 = 15 is white.
void TestSweeper::palette_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("rgb");
    const char *names[] = {"#000000", "#000080", "#008000", "#008080", "#800000", "#800080", "#808000", "#c0c0c0",
                           "#808080", "#0000ff", "#00ff00", "#00ffff", "#ff0000", "#ff00ff", "#ffff00", "#ffffff"};
    for (int n = 0; n < 16; ++n)
        QTest::addRow("%d", n) << n << QString::fromLatin1(names[n]);
    QTest::newRow("16 wraps to black") << 16 << QStringLiteral("#000000");
    QTest::newRow("20 wraps to maroon") << 20 << QStringLiteral("#800000");
    QTest::newRow("-1 wraps to white") << -1 << QStringLiteral("#ffffff");
}

void TestSweeper::palette()
{
    QFETCH(int, n);
    QFETCH(QString, rgb);
    QCOMPARE(sweeperPaletteColor(qint16(n)).name(), rgb);
}

// A qbColor above 0 fixes the colour at qbColor modulo 16 (20 gives 4), never clears and leaves
// both state fields alone. Otherwise a zero NewRevolution keeps ColorIndex, except that 0 or below
// is reset to 10. Any non-zero flag is consumed to 0 and gives ColorIndex + 1, raised to 7 when
// the sum is below 7, while 15 + 1 wraps to 0; it clears only when clears is non-zero.
void TestSweeper::colorChoice_data()
{
    QTest::addColumn<int>("colorIndex");
    QTest::addColumn<int>("newRevolution");
    QTest::addColumn<int>("qbColor");
    QTest::addColumn<int>("clears");
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("clear");
    QTest::addColumn<int>("colorIndexAfter");
    QTest::addColumn<int>("newRevolutionAfter");

    QTest::newRow("zeroed state starts at 10") << 0 << 0 << -1 << 1 << 10 << false << 10 << 0;
    QTest::newRow("negative index starts at 10") << -3 << 0 << 0 << 1 << 10 << false << 10 << 0;
    QTest::newRow("same revolution keeps colour") << 12 << 0 << -1 << 1 << 12 << false << 12 << 0;
    QTest::newRow("new revolution, clears") << 10 << -1 << -1 << 1 << 11 << true << 10 << 0;
    QTest::newRow("new revolution, no clears") << 10 << -1 << -1 << 0 << 11 << false << 10 << 0;
    QTest::newRow("any non-zero flag counts") << 13 << 1 << -1 << 1 << 14 << true << 13 << 0;
    QTest::newRow("after white comes black") << 15 << -1 << -1 << 1 << 0 << true << 15 << 0;
    for (int index = 0; index <= 5; ++index)
        QTest::addRow("lift %d+1 to silver", index) << index << -1 << -1 << 1 << 7 << true << index << 0;
    QTest::newRow("6+1 is silver anyway") << 6 << -1 << -1 << 1 << 7 << true << 6 << 0;
    QTest::newRow("7+1 is grey") << 7 << -1 << -1 << 1 << 8 << true << 7 << 0;
    QTest::newRow("fixed maroon keeps the flag") << 2 << -1 << 4 << 1 << 4 << false << 2 << -1;
    QTest::newRow("fixed navy is not lifted") << 0 << 0 << 1 << 1 << 1 << false << 0 << 0;
    QTest::newRow("fixed white") << 10 << 0 << 15 << 1 << 15 << false << 10 << 0;
    QTest::newRow("fixed beyond palette wraps") << 10 << -1 << 20 << 1 << 4 << false << 10 << -1;
}

void TestSweeper::colorChoice()
{
    QFETCH(int, colorIndex);
    QFETCH(int, newRevolution);
    QFETCH(int, qbColor);
    QFETCH(int, clears);
    QFETCH(int, n);
    QFETCH(bool, clear);
    QFETCH(int, colorIndexAfter);
    QFETCH(int, newRevolutionAfter);

    SweeperState state;
    state.ColorIndex = qint16(colorIndex);
    state.NewRevolution = qint16(newRevolution);
    // sweeperChooseColor updates state in place and returns the colour to draw plus whether to
    // clear first.
    const SweeperColorChoice choice = sweeperChooseColor(state, qint16(qbColor), qint16(clears));
    QCOMPARE(int(choice.n), n);
    QCOMPARE(choice.clear, clear);
    QCOMPARE(int(state.ColorIndex), colorIndexAfter);
    QCOMPARE(int(state.NewRevolution), newRevolutionAfter);
}

// Ten frames 100 ms apart make one turn, the tenth with sweep 0; that full-disc frame flags a new
// revolution, so the next turn's first frame clears and steps the colour. Turn 6 steps 15 + 1 to
// black (0); its next frame sees index 0 with no pending revolution and resets to 10, so turn 7
// opens with 11.
void TestSweeper::colourSequenceOverRevolutions()
{
    // Eight revolutions of the timer from a zeroed state, drawn as the picture does.
    FakeClock fake;
    fake.now = 100000;
    const SweeperTick tick(fake.clock());
    SweeperState state;
    QImage picture = blankPicture(29, 27);
    int clearsCalled = 0;
    SweeperStyle style;
    // This callback takes the place of the default clear, as clearingAtNewRevolution shows, so it
    // counts exactly the frames that asked to clear.
    style.clear = [&] { ++clearsCalled; };

    QList<float> sweeps;
    QList<int> colours;
    for (int frame = 0; frame < 80; ++frame) {
        // run() reads the clock, calls the lambda with the frame's sweep and elapsed text, then
        // records the frame's end; the picture is refilled white before each draw.
        tick.run(state, [&](const SweeperFrame &f) {
            picture.fill(Qt::white);
            sweeper(picture, state, f.sweep, f.elapsed, -1, 1, style);
            sweeps.append(f.sweep);
        });
        colours.append(state.ColorIndex);
        fake.now += 100;
    }

    QList<float> expectedSweeps;
    QList<int> expectedColours;
    const int firstFrameColour[] = {10, 11, 12, 13, 14, 15, 0, 11};
    const int otherFramesColour[] = {10, 11, 12, 13, 14, 15, 10, 11};
    for (int revolution = 0; revolution < 8; ++revolution) {
        for (int frame = 1; frame <= 10; ++frame) {
            expectedSweeps.append(float(frame % 10) / 10.0f);
            expectedColours.append(frame == 1 ? firstFrameColour[revolution] : otherFramesColour[revolution]);
        }
    }
    QCOMPARE(sweeps, expectedSweeps);
    QCOMPARE(colours, expectedColours);
    QCOMPARE(clearsCalled, 7); // at the first frame of every revolution after the first
}

// The pause is measured from LastFrameTick; a gap larger than 600 ms in either direction starts a
// new run, while exactly 600 or a 400 ms step backward continues the old one.
void TestSweeper::gapRule_data()
{
    QTest::addColumn<qint32>("pause"); // ms between the last frame and the next tick
    QTest::addColumn<bool>("newRun");

    QTest::newRow("next tick") << qint32(100) << false;
    QTest::newRow("restart after 300 ms") << qint32(300) << false;
    QTest::newRow("exactly 600 ms") << qint32(600) << false;
    QTest::newRow("601 ms") << qint32(601) << true;
    QTest::newRow("long pause") << qint32(5000) << true;
    QTest::newRow("clock went back a little") << qint32(-400) << false;
    QTest::newRow("clock went back far") << qint32(-5000) << true;
}

void TestSweeper::gapRule()
{
    QFETCH(qint32, pause);
    QFETCH(bool, newRun);

    FakeClock fake;
    fake.now = 20000;
    const SweeperTick tick(fake.clock());
    SweeperState state;

    // A first run of three frames, 100 ms apart.
    for (int frame = 0; frame < 3; ++frame) {
        const SweeperFrame f = tick.begin(state);
        tick.finish(state);
        if (frame == 0) {
            QCOMPARE(f.sweep, 0.1f);
            QCOMPARE(f.elapsed, QStringLiteral("0"));
        }
        fake.now += 100;
    }
    // Three frames at 20000, 20100 and 20200: the run started at the first, and the last frame
    // ended at the third, since this clock never advances on reading.
    QCOMPARE(state.FrameIndex, qint16(3));
    QCOMPARE(state.SweepStartTick, 20000);
    QCOMPARE(state.LastFrameTick, 20200);

    fake.now = state.LastFrameTick + pause;
    const SweeperFrame f = tick.begin(state);
    QCOMPARE(state.CurrentTick, 20200 + pause);
    // A new run restarts at the first frame (0.1) with elapsed 0 counted from the new tick; a
    // continued run takes the fourth frame (0.4) and reports time since 20000, so a 300 ms pause
    // gives 200 + 300 = 500.
    if (newRun) {
        QCOMPARE(f.sweep, 0.1f);
        QCOMPARE(state.SweepStartTick, 20200 + pause);
        QCOMPARE(f.elapsed, QStringLiteral("0"));
    } else {
        QCOMPARE(f.sweep, 0.4f);
        QCOMPARE(state.SweepStartTick, 20000);
        QCOMPARE(f.elapsed, QString::number(200 + pause));
    }
}

void TestSweeper::elapsedUsesFreshReadings()
{
    // Every reading advances the clock by 7 ms: the elapsed text and the last-frame tick come from
    // their own readings, not from the one taken at the start of the frame.
    FakeClock fake;
    fake.now = 5000;
    fake.stepPerRead = 7;
    const SweeperTick tick(fake.clock());
    SweeperState state;
    int drawn = 0;
    tick.run(state, [&](const SweeperFrame &f) {
        ++drawn;
        // The zeroed state's LastFrameTick of 0 lies 5000 ms back, so this frame starts a run at
        // the first reading.
        QCOMPARE(state.CurrentTick, 5000);
        QCOMPARE(state.SweepStartTick, 5000);
        QCOMPARE(f.elapsed, QStringLiteral("7"));
    });
    QCOMPARE(drawn, 1);
    // The readings, in order, are 5000 for the frame start, 5007 for the elapsed text (5007 - 5000
    // = 7) and 5014 for the frame's end.
    QCOMPARE(state.LastFrameTick, 5014);
    QCOMPARE(fake.reads, 3);
}

void TestSweeper::counterWrapKeepsTheRun()
{
    // The millisecond counter wraps from the largest to the smallest 32-bit value.
    FakeClock fake;
    fake.now = std::numeric_limits<qint32>::max() - 50;
    const SweeperTick tick(fake.clock());
    SweeperState state;
    state.LastFrameTick = fake.now - 5000; // a pause first: this starts a run
    // An empty draw callback is accepted; only the timing state advances.
    tick.run(state, {});
    QCOMPARE(state.FrameIndex, qint16(1));
    // LastFrameTick + 100 is computed unsigned and lands just above the smallest qint32; the gap
    // still comes out as 100 ms, so the run continues with the second frame.
    fake.now = static_cast<qint32>(static_cast<quint32>(state.LastFrameTick) + 100u); // wraps round
    QVERIFY(fake.now < 0);
    const SweeperFrame f = tick.begin(state);
    QCOMPARE(f.sweep, 0.2f);
    QCOMPARE(f.elapsed, QStringLiteral("100"));
}

// The fixed colour (qbColor 4) is drawn and stored in ColorIndex on every frame while the pending
// revolution flag stays -1; the middle of each wedge, at half its clock angle, is maroon.
void TestSweeper::fixedColourDoesNotConsumeNewRevolution()
{
    SweeperState state;
    state.ColorIndex = 2;
    state.NewRevolution = -1;
    QImage picture = blankPicture();
    const SweeperGeometry g = sweeperGeometry(picture.width(), picture.height());
    for (float sweep : {0.1f, 0.2f, 0.5f}) {
        picture.fill(Qt::white);
        sweeper(picture, state, sweep, QString(), 4, 1, SweeperStyle{});
        QCOMPARE(state.NewRevolution, qint16(-1));
        QCOMPARE(state.ColorIndex, qint16(4));
        QCOMPARE(QColor(picture.pixel(clockPoint(g, 360.0 * sweep / 2, 0.6))).name(), QStringLiteral("#800000"));
    }
    // Back in automatic mode the pending revolution is taken: 4 + 1 = 5 lifts to silver.
    sweeper(picture, state, 0.1f, QString(), -1, 0, SweeperStyle{});
    QCOMPARE(state.ColorIndex, qint16(7));
    QCOMPARE(state.NewRevolution, qint16(0));
}

// The sample angles sit near the wedge edges but not on them, which keeps antialiased boundaries
// out of the samples: 0.1 covers 0 to 36 degrees, and its samples are 5, 18 and 31.
void TestSweeper::renderedWedge_data()
{
    QTest::addColumn<float>("sweep");
    QTest::addColumn<QList<double>>("inside"); // clock angles, degrees from 12 o'clock clockwise
    QTest::addColumn<QList<double>>("outside");

    QTest::newRow("0.1") << 0.1f << QList<double>{5, 18, 31} << QList<double>{50, 90, 180, 270, 350};
    QTest::newRow("0.25") << 0.25f << QList<double>{10, 45, 80} << QList<double>{100, 180, 270, 350};
    QTest::newRow("0.5") << 0.5f << QList<double>{10, 90, 170} << QList<double>{190, 270, 350};
    QTest::newRow("0 is the whole disc") << 0.0f << QList<double>{30, 90, 150, 210, 270, 330} << QList<double>{};
}

void TestSweeper::renderedWedge()
{
    QFETCH(float, sweep);
    QFETCH(QList<double>, inside);
    QFETCH(QList<double>, outside);

    SweeperState state; // zeroed: the fill is lime
    QImage picture = blankPicture();
    sweeper(picture, state, sweep, QString(), -1, 1, SweeperStyle{});
    const SweeperGeometry g = sweeperGeometry(picture.width(), picture.height());
    const QString lime = QStringLiteral("#00ff00");
    const QString white = QStringLiteral("#ffffff");
    for (double angle : inside) {
        for (double fraction : {0.3, 0.6, 0.9}) {
            const QPoint p = clockPoint(g, angle, fraction);
            QVERIFY2(QColor(picture.pixel(p)).name() == lime,
                     qPrintable(QStringLiteral("%1 deg at %2").arg(angle).arg(fraction)));
        }
    }
    for (double angle : outside) {
        for (double fraction : {0.3, 0.6, 0.9}) {
            const QPoint p = clockPoint(g, angle, fraction);
            QVERIFY2(QColor(picture.pixel(p)).name() == white,
                     qPrintable(QStringLiteral("%1 deg at %2").arg(angle).arg(fraction)));
        }
    }
    // Nothing is drawn outside the disc.
    for (double angle : {0.0, 45.0, 135.0, 225.0, 315.0}) {
        QCOMPARE(QColor(picture.pixel(clockPoint(g, angle, 1.08))).name(), white);
    }
    QCOMPARE(QColor(picture.pixel(2, 2)).name(), white);
    // Only the full disc of a 0 sweep sets the revolution flag to -1; a partial wedge leaves it at
    // 0. The zeroed index has become 10, the colour just drawn.
    QCOMPARE(state.NewRevolution, sweep == 0.0f ? qint16(-1) : qint16(0));
    QCOMPARE(state.ColorIndex, qint16(10));
}

// Green is the channel to watch: lime and white both carry 255 of it, so only the black outline
// can lower it. The scan from 0.97 to 1.03 of the radius crosses the arc at the wedge's middle
// angle.
void TestSweeper::outlineInForegroundColour()
{
    SweeperState state;
    QImage picture = blankPicture();
    SweeperStyle style;
    style.foreground = Qt::black;
    sweeper(picture, state, 0.25f, QString(), -1, 1, style);
    const SweeperGeometry g = sweeperGeometry(picture.width(), picture.height());
    // Along the wedge's middle, the arc is dark between the lime inside and the white outside.
    int darkest = 255;
    for (double fraction = 0.97; fraction <= 1.03; fraction += 0.002)
        darkest = qMin(darkest, greenAround(picture, clockPoint(g, 45, fraction)));
    QVERIFY2(darkest < 200, qPrintable(QString::number(darkest)));
    // The arc is not drawn where there is no wedge.
    int lightest = 255;
    for (double fraction = 0.97; fraction <= 1.03; fraction += 0.002)
        lightest = qMin(lightest, greenAround(picture, clockPoint(g, 225, fraction)));
    // At 225 degrees, opposite the 0-to-90 wedge, every sample keeps full green, so no arc is
    // drawn there.
    QCOMPARE(lightest, 255);
}

// Each frame starts from a blue picture with a pending revolution, so pixel (2, 2), outside the
// disc, shows whether and how the clear ran: the default clear paints white, clears 0 leaves blue,
// and a grey background paints grey.
void TestSweeper::clearingAtNewRevolution()
{
    const QRgb blue = qRgb(0, 0, 255);
    auto frameAfterRevolution = [&](qint16 clears, const SweeperStyle &style) {
        SweeperState state;
        state.ColorIndex = 10;
        state.NewRevolution = -1;
        QImage picture = blankPicture();
        picture.fill(blue);
        sweeper(picture, state, 0.1f, QString(), -1, clears, style);
        return picture.pixel(2, 2);
    };
    QCOMPARE(frameAfterRevolution(1, SweeperStyle{}), qRgb(255, 255, 255));
    QCOMPARE(frameAfterRevolution(0, SweeperStyle{}), blue);

    SweeperStyle grey;
    grey.background = QColor(0x80, 0x80, 0x80);
    QCOMPARE(frameAfterRevolution(1, grey), qRgb(0x80, 0x80, 0x80));

    int called = 0;
    SweeperStyle own;
    own.clear = [&] { ++called; };
    QCOMPARE(frameAfterRevolution(1, own), blue); // the picture's own clear is used instead
    QCOMPARE(called, 1);
}

// An exact "*" becomes the given time with unpadded hours and padded minutes and seconds; any
// other text, including "**" and an empty string, is returned unchanged.
void TestSweeper::timeText_data()
{
    QTest::addColumn<QString>("ms");
    QTest::addColumn<QTime>("now");
    QTest::addColumn<QString>("expected");
    QTest::newRow("morning") << QStringLiteral("*") << QTime(9, 5, 7) << QStringLiteral("9:05:07");
    QTest::newRow("evening") << QStringLiteral("*") << QTime(23, 59, 0) << QStringLiteral("23:59:00");
    QTest::newRow("midnight") << QStringLiteral("*") << QTime(0, 0, 1) << QStringLiteral("0:00:01");
    QTest::newRow("noon") << QStringLiteral("*") << QTime(12, 30, 45) << QStringLiteral("12:30:45");
    QTest::newRow("empty") << QString() << QTime(9, 5, 7) << QString();
    QTest::newRow("milliseconds") << QStringLiteral("1234") << QTime(9, 5, 7) << QStringLiteral("1234");
    QTest::newRow("two stars are text") << QStringLiteral("**") << QTime(9, 5, 7) << QStringLiteral("**");
}

void TestSweeper::timeText()
{
    QFETCH(QString, ms);
    QFETCH(QTime, now);
    QFETCH(QString, expected);
    QCOMPARE(sweeperText(ms, now), expected);
}

// Compares a full-disc picture with and without text. Every pixel that differs must fall inside
// the text's metric box centred on (cx, cy), widened by 2 pixels, and the changed area's centre
// must lie within 3 pixels of cx and within half the text height of cy.
void TestSweeper::textIsCentred()
{
    SweeperStyle style;
    style.font.setPixelSize(24);
    SweeperState plainState;
    SweeperState textState;
    QImage plain = blankPicture();
    QImage withText = blankPicture();
    sweeper(plain, plainState, 0.0f, QString(), -1, 1, style);
    sweeper(withText, textState, 0.0f, QStringLiteral("12345"), -1, 1, style);

    const SweeperGeometry g = sweeperGeometry(plain.width(), plain.height());
    // The metrics are taken on the image, so they use the same resolution that sweeper paints
    // with.
    const QFontMetricsF metrics(style.font, &withText);
    const QRectF textBox(g.cx - metrics.horizontalAdvance(QStringLiteral("12345")) / 2, g.cy - metrics.height() / 2,
                         metrics.horizontalAdvance(QStringLiteral("12345")), metrics.height());
    const QRectF allowed = textBox.adjusted(-2, -2, 2, 2);
    QRect changed;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            if (plain.pixel(x, y) != withText.pixel(x, y)) {
                QVERIFY2(allowed.contains(QPointF(x, y)), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                changed |= QRect(x, y, 1, 1);
            }
        }
    }
    QVERIFY(!changed.isEmpty());
    QVERIFY2(std::abs(changed.center().x() - g.cx) <= 3, qPrintable(QString::number(changed.center().x())));
    QVERIFY(std::abs(changed.center().y() - g.cy) <= metrics.height() / 2);
}

// style.now fixes the time, so "*" must paint the same pixels as the literal "9:05:07", and
// different pixels from a picture with no text.
void TestSweeper::starPrintsTheTime()
{
    SweeperStyle style;
    style.now = [] { return QTime(9, 5, 7); };
    SweeperState a;
    SweeperState b;
    QImage star = blankPicture();
    QImage literal = blankPicture();
    QImage plain = blankPicture();
    sweeper(star, a, 0.5f, QStringLiteral("*"), -1, 1, style);
    sweeper(literal, b, 0.5f, QStringLiteral("9:05:07"), -1, 1, style);
    SweeperState c;
    sweeper(plain, c, 0.5f, QString(), -1, 1, style);
    QCOMPARE(star, literal);
    QVERIFY(star != plain);
}

// A null QImage has no area to paint, yet ColorIndex still steps 11 -> 12, so the colour choice
// runs regardless; the flag ends at -1, as after any 0 sweep in renderedWedge.
void TestSweeper::surfaceWithoutArea()
{
    SweeperState state;
    state.NewRevolution = -1;
    state.ColorIndex = 11;
    QImage nothing;
    sweeper(nothing, state, 0.0f, QStringLiteral("*"), -1, 1, SweeperStyle{});
    QCOMPARE(state.ColorIndex, qint16(12));
    QCOMPARE(state.NewRevolution, qint16(-1));
}

void TestSweeper::sweepOutsideOneTurn_data()
{
    QTest::addColumn<float>("sweep");
    QTest::addColumn<bool>("fullDisc");
    QTest::newRow("one turn") << 1.0f << true;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << true;
    QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << true;
    QTest::newRow("one and a half") << 1.5f << false;
    QTest::newRow("minus a half") << -0.5f << false;
}

void TestSweeper::sweepOutsideOneTurn()
{
    QFETCH(float, sweep);
    QFETCH(bool, fullDisc);
    SweeperState state;
    QImage picture = blankPicture();
    sweeper(picture, state, sweep, QString(), -1, 1, SweeperStyle{});
    const SweeperGeometry g = sweeperGeometry(picture.width(), picture.height());
    QCOMPARE(QColor(picture.pixel(clockPoint(g, 90, 0.6))).name(), QStringLiteral("#00ff00"));
    QCOMPARE(QColor(picture.pixel(clockPoint(g, 270, 0.6))).name(),
             fullDisc ? QStringLiteral("#00ff00") : QStringLiteral("#ffffff"));
    QCOMPARE(state.NewRevolution, fullDisc ? qint16(-1) : qint16(0));
}

// QTEST_MAIN supplies main(); the .moc include is needed for the Q_OBJECT class declared in this
// file.
QTEST_MAIN(TestSweeper)
#include "test_sweeper.moc"
