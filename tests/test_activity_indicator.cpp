/*
 * Drives the main window's activity indicator through its states: shown with its timer running
 * while a no-wait request awaits a reply, hidden and stopped by each way a request ends, and
 * frozen by a click. Most tests stop the real timer and install a clock that returns m_now. They
 * then call the timer slot by hand through tick(), so each frame's drawing and SweeperState fields
 * can be checked exactly. countFill sorts the pixels of one colour against the wedge a frame
 * should show, and nonWhite counts whether anything was drawn. init builds a fresh window over a
 * scripted gateway before each test, and cleanup tears both down in reverse order.
 */
#include "kelvo/console/qdx_rpy_class.h"
#include "kelvo/control/activity_indicator.h"
#include "kelvo/control/sweeper.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <array>
#include <cmath>

namespace {

// Fill colours are compared with a pixel's RGB, alpha masked off. The first revolution draws Lime
// and the next one Aqua, and sweeperProcedure expects Maroon for the fixed colour 4.
const QRgb Lime = 0x00FF00;
const QRgb Aqua = 0x00FFFF;
const QRgb Maroon = 0x800000;

// Where the pixels of one fill colour lie against the wedge a frame should show: the wedge spans
// sweepDegrees clockwise from 12 o'clock (a full disc for 0). Pixels next to the centre or the rim
// are left out, as their angle or side is a matter of antialiasing.
struct WedgeCount
{
    // Fill pixels inside the disc and the wedge, where the wedge is widened by each pixel's own
    // angular margin.
    int inside = 0;
    // Fill pixels anywhere else; a correct frame leaves this at zero.
    int outside = 0;
    std::array<int, 4> quadrants{}; // inside pixels clear of the edges, per quarter from 12 o'clock
};

// Each matching pixel's angle is taken clockwise from 12 o'clock with atan2(dx, -dy), because
// image y grows downward. Its tolerance is asin(1/distance), the angle one pixel subtends at that
// distance: at distance 10 it is about 5.7 degrees, and at distance 2 the clamp to 1.0 gives 90.
// Pixels closer than 2 are skipped, since their angle says nothing.
WedgeCount countFill(const QImage &image, QRgb fill, double sweepDegrees)
{
    const SweeperGeometry g = sweeperGeometry(image.width(), image.height());
    WedgeCount count;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Masking off alpha compares only RGB, so antialiased blends of the fill never match
            // and are ignored rather than counted outside.
            if ((image.pixel(x, y) & 0xFFFFFF) != fill)
                continue;
            const double dx = x + 0.5 - g.cx;
            const double dy = y + 0.5 - g.cy;
            const double distance = std::hypot(dx, dy);
            if (distance < 2.0)
                continue;
            double angle = std::atan2(dx, -dy) * 180.0 / M_PI; // clockwise from 12 o'clock
            // atan2 yields -180 to 180; adding 360 to negatives gives 0 to 360, so 9 o'clock reads
            // 270.
            if (angle < 0)
                angle += 360.0;
            const double margin = std::asin(std::min(1.0, 1.0 / distance)) * 180.0 / M_PI;
            // One pixel of slack past the rim absorbs antialiasing.
            const bool inDisc = distance <= g.r + 1.0;
            // The wedge also reaches margin degrees anticlockwise of 12 o'clock (angles near 360),
            // because its starting edge lies on that axis. A sweep of 0 accepts every angle, which
            // is the full disc.
            const bool inWedge = sweepDegrees == 0.0 || angle <= sweepDegrees + margin || angle >= 360.0 - margin;
            if (inDisc && inWedge) {
                ++count.inside;
                // Quarters are told only by pixels clear of the wedge's edges.
                const bool clear = sweepDegrees == 0.0 || (angle > margin && angle < sweepDegrees - margin);
                // For a 36-degree sweep every clear angle falls between margin and 36 - margin, so
                // only quarter 0 can count. The checks on quarters 1 to 3 rely on this.
                if (clear)
                    ++count.quadrants[size_t(std::min(3, int(angle / 90.0)))];
            } else {
                ++count.outside;
            }
        }
    }
    return count;
}

// Counts pixels whose RGB is anything but pure white, alpha ignored; here it shows that something
// was drawn at all.
int nonWhite(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
    return n;
}

} // namespace

// QtTest runs init before and cleanup after each slot, so every test gets its own window, gateway
// and clock value.
class TestActivityIndicator final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void initialState();
    void firstTickAfterSendDrawsFirstWedge();
    void timerDrawsWhileReplyAwaited();
    void revolutionsChangeColour();
    void runGapRule();
    void clickFreezes();
    void hiddenAndStopped_data();
    void hiddenAndStopped();
    void sweeperProcedure_data();
    void sweeperProcedure();
    void advancesDuringWaitedRequest();

private:
    MainUi &ui() { return m_window->ui(); }
    // SweeperPic dereferenced as the SweeperPicture whose canvas the tests inspect.
    SweeperPicture &picture() { return *m_window->ui().SweeperPic; }
    void sendNoWait();
    void tick(qint32 advanceMs);

    // Installed before the window is built; its per-operation scripts steer what ZEBSend returns
    // or raises.
    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
    // The value returned by the clock installed with setClock; init sets it to 5000000 and tick()
    // advances it.
    qint32 m_now = 0;
};

void TestActivityIndicator::init()
{
    // The gateway is installed before the window is constructed, which is the order the tests
    // expect it to see.
    m_gateway = ScriptedGateway::install();
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
    m_now = 5000000;
}

void TestActivityIndicator::cleanup()
{
    // The window goes first, while the gateway it may still call is installed; then the gateway is
    // uninstalled and the test's reference dropped.
    m_window.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

// Selects ZEB VARS on the first send line and clicks Send with Waited off; this shows the
// indicator and starts its timer.
void TestActivityIndicator::sendNoWait()
{
    ui().send_type[0]->setCurrentIndex(ui().send_type[0]->findText(QStringLiteral("ZEB VARS")));
    ui().Waited->setChecked(false);
    ui().ZEBSendOle->click();
}

// One timer tick on a clock the test moves; the real timer is kept out of the way.
void TestActivityIndicator::tick(qint32 advanceMs)
{
    m_now += advanceMs;
    // Calls the slot a SweeperTimer timeout would call, after the clock has moved by advanceMs.
    m_window->activityIndicator().SweeperTimer_Timer();
}

void TestActivityIndicator::initialState()
{
    // Before any send the picture is hidden without a border, the 100 ms timer is idle and the
    // sweep state is zero.
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperPic->borderVisible());
    QVERIFY(!ui().SweeperTimer->isActive());
    QCOMPARE(ui().SweeperTimer->interval(), 100);
    QCOMPARE(ui().SweeperTimer->objectName(), QStringLiteral("SweeperTimer"));
    const SweeperState &state = m_window->state().Sweeper();
    QCOMPARE(state.ColorIndex, qint16(0));
    QCOMPARE(state.FrameIndex, qint16(0));
    QCOMPARE(state.NewRevolution, qint16(0));
}

void TestActivityIndicator::firstTickAfterSendDrawsFirstWedge()
{
    sendNoWait();
    QVERIFY(ui().SweeperPic->isVisible());
    QVERIFY(ui().SweeperTimer->isActive());
    // Stopping the real timer before installing the clock leaves tick() as the only source of
    // frames.
    ui().SweeperTimer->stop();
    m_window->activityIndicator().setClock([this]() { return m_now; });

    // The first tick of a run stamps both SweepStartTick and LastFrameTick with the clock, moves
    // to frame 1 and sets ColorIndex 10, drawn as lime.
    tick(0);

    const SweeperState &state = m_window->state().Sweeper();
    QCOMPARE(state.FrameIndex, qint16(1));
    QCOMPARE(state.SweepStartTick, m_now);
    QCOMPARE(state.LastFrameTick, m_now);
    QCOMPARE(state.ColorIndex, qint16(10));
    // 36 degrees clockwise from 12 o'clock, in lime, and nothing of it anywhere else.
    const WedgeCount count = countFill(picture().canvas(), Lime, 36.0);
    QVERIFY2(count.inside >= 5, qPrintable(QString::number(count.inside)));
    QCOMPARE(count.outside, 0);
    QCOMPARE(count.quadrants[1] + count.quadrants[2] + count.quadrants[3], 0);
}

// Runs on the real timer and clock: QTRY spins the event loop for up to 10 s until two frames are
// drawn. The reply is then delivered through the window's reply object with its clientContext.
void TestActivityIndicator::timerDrawsWhileReplyAwaited()
{
    sendNoWait();
    QVERIFY(ui().SweeperTimer->isActive());
    // The real timer and clock: frames come in while the reply is awaited.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->state().Sweeper().FrameIndex >= 2, 10000);
    QVERIFY(nonWhite(picture().canvas()) > 0);
    QVERIFY(ui().SweeperPic->isVisible());
    // The reply ends it.
    qobject_cast<QDXRPYClass *>(m_window->state().ReplyObj())
        ->ZEBReply(0, 0, QStringLiteral("r"), QStringLiteral("*"), QStringLiteral("*"), m_window->clientContext(),
                   QStringLiteral("1"));
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());
}

// With ticks 100 ms apart, frame n covers n * 36 degrees, so frame 9 is 324 degrees and frame 10
// the full disc, after which NewRevolution reads -1. The eleventh tick clears the canvas, so no
// lime is left, and draws frame 1 of the next revolution in aqua with ColorIndex 11.
void TestActivityIndicator::revolutionsChangeColour()
{
    // Starts the indicator without any send; the timer is stopped at once so only tick() draws.
    m_window->startActivityIndicator();
    ui().SweeperTimer->stop();
    m_window->activityIndicator().setClock([this]() { return m_now; });

    for (int frame = 1; frame <= 9; ++frame) {
        tick(100);
        const WedgeCount count = countFill(picture().canvas(), Lime, frame * 36.0);
        QVERIFY2(count.inside > 0 && count.outside == 0, qPrintable(QStringLiteral("frame %1").arg(frame)));
    }
    // The tenth frame of a revolution is the full disc.
    tick(100);
    WedgeCount count = countFill(picture().canvas(), Lime, 0.0);
    for (int quadrant : count.quadrants)
        QVERIFY(quadrant > 0);
    QCOMPARE(m_window->state().Sweeper().NewRevolution, qint16(-1));

    // The next revolution starts in the next colour, on a cleared picture.
    tick(100);
    QCOMPARE(countFill(picture().canvas(), Lime, 0.0).inside, 0);
    count = countFill(picture().canvas(), Aqua, 36.0);
    QVERIFY(count.inside > 0);
    QCOMPARE(count.outside, 0);
    QCOMPARE(m_window->state().Sweeper().ColorIndex, qint16(11));
}

// Three ticks give frames 1 to 3, the last one 200 ms after the start. After a stop and a start, a
// tick 300 ms later (within 600 ms) continues at frame 4 with the same SweepStartTick. The
// following tick comes 601 ms after that frame, one past the limit, and begins a new run at frame
// 1 stamped with the current clock.
void TestActivityIndicator::runGapRule()
{
    m_window->startActivityIndicator();
    ui().SweeperTimer->stop();
    m_window->activityIndicator().setClock([this]() { return m_now; });
    const SweeperState &state = m_window->state().Sweeper();

    tick(0);
    const qint32 start = state.SweepStartTick;
    tick(100);
    tick(100);
    QCOMPARE(state.FrameIndex, qint16(3));

    // Restarted within 600 ms of the last frame: the run goes on, with its elapsed time.
    m_window->stopActivityIndicator();
    m_window->startActivityIndicator();
    // startActivityIndicator starts the real timer again, so it is stopped before ticking by hand.
    ui().SweeperTimer->stop();
    tick(300);
    QCOMPARE(state.FrameIndex, qint16(4));
    QCOMPARE(state.SweepStartTick, start);

    // After a longer pause a new run starts at its first frame.
    tick(601);
    QCOMPARE(state.FrameIndex, qint16(1));
    QCOMPARE(state.SweepStartTick, m_now);
}

// After two hand-driven frames the real timer is restarted, so the click has a running timer to
// stop. The click must stop it, keep the picture visible and leave the canvas and FrameIndex (2)
// untouched.
void TestActivityIndicator::clickFreezes()
{
    sendNoWait();
    ui().SweeperTimer->stop();
    m_window->activityIndicator().setClock([this]() { return m_now; });
    tick(0);
    tick(100);
    ui().SweeperTimer->start();
    // copy() takes a deep copy, so later drawing on the canvas cannot change the reference image.
    const QImage frame = picture().canvas().copy();

    QTest::mouseClick(ui().SweeperPic, Qt::LeftButton, {}, QPoint(5, 5));

    QVERIFY(!ui().SweeperTimer->isActive());
    QVERIFY(ui().SweeperPic->isVisible());
    QCOMPARE(picture().canvas(), frame);
    QCOMPARE(m_window->state().Sweeper().FrameIndex, qint16(2));

    // The next Send sets it going again.
    sendNoWait();
    QVERIFY(ui().SweeperTimer->isActive());
    QVERIFY(ui().SweeperPic->isVisible());
}

// Each row is one way a request ends; every row must leave the indicator hidden and its timer
// stopped.
void TestActivityIndicator::hiddenAndStopped_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("DecodeReplyStatus, success") << "decode0";
    QTest::newRow("DecodeReplyStatus, error") << "decode3";
    QTest::newRow("waited send") << "waited";
    QTest::newRow("no-wait send failing at once") << "nowaitFailure";
    QTest::newRow("no-wait reply") << "reply";
    QTest::newRow("gateway raising") << "raise";
    QTest::newRow("unknown request kind") << "unknown";
    QTest::newRow("cancel") << "cancel";
}

void TestActivityIndicator::hiddenAndStopped()
{
    QFETCH(QString, how);
    ui().send_type[0]->setCurrentIndex(ui().send_type[0]->findText(QStringLiteral("ZEB VARS")));
    // The indicator is started directly, so each row begins visible whether or not its path sends
    // anything.
    m_window->startActivityIndicator();
    QVERIFY(ui().SweeperPic->isVisible());

    if (how == QLatin1String("decode0")) {
        m_window->DecodeReplyStatus(0, 0);
    } else if (how == QLatin1String("decode3")) {
        m_window->DecodeReplyStatus(3, 19);
    } else if (how == QLatin1String("waited")) {
        ui().Waited->setChecked(true);
        ui().ZEBSendOle->click();
    } else if (how == QLatin1String("nowaitFailure")) {
        // A scripted result of 3 makes the no-wait ZEBSend fail at once instead of awaiting a
        // reply.
        m_gateway->scripts[QStringLiteral("ZEBSend")].result = 3;
        ui().ZEBSendOle->click();
    } else if (how == QLatin1String("reply")) {
        ui().ZEBSendOle->click();
        QVERIFY(ui().SweeperTimer->isActive());
        qobject_cast<QDXRPYClass *>(m_window->state().ReplyObj())
            ->ZEBReply(5, 1, QString(), QString(), QString(), QString(), QString());
    } else if (how == QLatin1String("raise")) {
        // The scripted ZEBSend raises with error number 429 instead of returning.
        m_gateway->scripts[QStringLiteral("ZEBSend")].raiseNumber = 429;
        ui().ZEBSendOle->click();
    } else if (how == QLatin1String("unknown")) {
        // A request kind the window has no handling for.
        m_window->state().setRequestKind(QStringLiteral("FOO"));
        ui().ZEBSendOle->click();
    } else if (how == QLatin1String("cancel")) {
        // A disabled QPushButton ignores click(), so the button is enabled first.
        ui().cmdCancel->setEnabled(true);
        ui().cmdCancel->click();
    }

    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());
}

// sweep is the fraction of a turn handed to sweeper(); degrees is sweep * 360, except that 0
// stands for the whole disc.
void TestActivityIndicator::sweeperProcedure_data()
{
    QTest::addColumn<float>("sweep");
    QTest::addColumn<double>("degrees");

    QTest::newRow("0.1") << 0.1f << 36.0;
    QTest::newRow("0.25, the quarter to 3 o'clock") << 0.25f << 90.0;
    QTest::newRow("0.5, the right half") << 0.5f << 180.0;
    QTest::newRow("0, the whole disc") << 0.0f << 0.0;
}

void TestActivityIndicator::sweeperProcedure()
{
    QFETCH(float, sweep);
    QFETCH(double, degrees);

    // ColorIndex 12 and NewRevolution -1 are set first, so the checks show that sweeper()
    // overwrote the first with 4 and left the second alone.
    SweeperState &state = m_window->state().Sweeper();
    state.ColorIndex = 12;
    state.NewRevolution = -1;
    picture().clear();

    // A fixed colour: maroon on any frame, the new revolution left for the automatic mode.
    m_window->sweeper(picture(), sweep, QString(), 4, 1);

    const WedgeCount count = countFill(picture().canvas(), Maroon, degrees);
    QVERIFY(count.inside > 0);
    QCOMPARE(count.outside, 0);
    // Quarters that must hold clear pixels: ceil(degrees / 90), so 36 and 90 give 1, 180 gives 2,
    // and the full disc gives 4.
    const int quarters = degrees == 0.0 ? 4 : int(std::ceil(degrees / 90.0));
    for (int q = 0; q < 4; ++q)
        QCOMPARE(count.quadrants[size_t(q)] > 0, q < quarters);
    QCOMPARE(state.ColorIndex, qint16(4));
    QCOMPARE(state.NewRevolution, qint16(-1));
}

void TestActivityIndicator::advancesDuringWaitedRequest()
{
    // The embedded library keeps timers running while a waited request waits, so the indicator
    // moves during it and is hidden when the reply is in.
    ScriptedGateway::uninstall();
    // A fresh random QDX name for each run.
    ui().QDXName->setText(QStringLiteral("ind") + QUuid::createUuid().toString(QUuid::Id128).left(12));
    ui().send_type[0]->setCurrentIndex(ui().send_type[0]->findText(QStringLiteral("ZEB VARS")));
    ui().REQUEST->setPlainText(QStringLiteral("!delay=1000"));
    ui().Waited->setChecked(true);
    // Read before the send; any frame drawn during the wait changes LastFrameTick.
    const qint32 before = m_window->state().Sweeper().LastFrameTick;

    ui().ZEBSendOle->click();

    // The waited click returns only once the reply is in, with status 0.
    QCOMPARE(ui().pnlStatus->text(), QStringLiteral("0"));
    // Frames were drawn while it waited (how many depends on the machine's load).
    QVERIFY(m_window->state().Sweeper().LastFrameTick != before);
    QVERIFY(ui().SweeperPic->isHidden());
    QVERIFY(!ui().SweeperTimer->isActive());
}

QTEST_MAIN(TestActivityIndicator)
#include "test_activity_indicator.moc"
