/*
 * Qt Test checks for AboutWindow, the timed start-up banner, run through the window's public calls
 * and its ui() widgets rather than through private state. The Banner helper makes each window with
 * a fixed colour-depth answer, and it deletes the window at scope end unless the window has
 * already deleted itself after unloading. Most tests show the banner and then read label texts,
 * window flags, geometry and the unload timer. Settings such as setDepthQuery and
 * setExecutablePath are applied before show(), because the show path is what reads them. The
 * static helpers versionLine, ShowCentered, drawBackground and drawLogo are tested directly,
 * without a banner.
 */
#include "kelvo/about_window.h"
#include "tests/support/text_fit.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Fixed product name and comments, which the heading and product-line checks expect verbatim; only
// the three version numbers vary per test.
VersionInfo testVersion(int major, int minor, int revision)
{
    VersionInfo version;
    version.major = major;
    version.minor = minor;
    version.revision = revision;
    version.productName = QStringLiteral("Kelvo");
    version.comments = QStringLiteral("Gateway test console");
    return version;
}

// Horizontal centre in parent coordinates, halved with integer division: x 10 and width 101 give
// 60, not 60.5, which is why callers allow 1 pixel of slack.
int centreOf(const QWidget *widget)
{
    return widget->x() + widget->width() / 2;
}

// A banner that tests may drop at any time; it deletes itself when it closes.
struct Banner
{
    // The QPointer turns null once the window deletes itself after unloading, so the destructor
    // then deletes nullptr, which does nothing, instead of freeing the window twice.
    QPointer<AboutWindow> window;
    // The default depth of 24 is above 8, so the banner picks the full-colour background unless a
    // test passes a lower depth.
    explicit Banner(const VersionInfo &version = testVersion(2, 2, 8), int depth = 24)
        : window(new AboutWindow(version))
    {
        window->setDepthQuery([depth]() { return depth; });
    }
    ~Banner() { delete window.data(); }
    AboutWindow *operator->() const { return window.data(); }
    // With false the texts are still filled but the window stays hidden and its timer idle, as
    // withoutTimerNothingIsShown checks.
    void show(bool withTimer = true) { window->ShowIt(withTimer); }
};

} // namespace

class TestAboutWindow final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void versionLine_data();
    void versionLine();
    void showItFillsTheTexts();
    void bannerWindowHasNoTitleNorButtons();
    void linesAreCentredAndStacked();
    void textsFitTheirRoom();
    void backgroundFollowsColourDepth_data();
    void backgroundFollowsColourDepth();
    void failedStepsAreSkipped();
    void unreadableDateKeepsDesignText();
    void anyKeyClosesAtOnce_data();
    void anyKeyClosesAtOnce();
    void timerClosesTheBanner();
    void withoutTimerNothingIsShown();
    void showCenteredCentresOnTheScreen();
    void picturesAreDrawn();
};

void TestAboutWindow::versionLine_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("revision");
    QTest::addColumn<QString>("line");
    QTest::newRow("2.2.8") << 2 << 2 << 8 << "Version: 2.2.8";
    QTest::newRow("minor 0 shows 0, not 00") << 3 << 0 << 1 << "Version: 3.0.1";
    QTest::newRow("two-digit numbers") << 10 << 0 << 12 << "Version: 10.0.12";
}

// The static formatter and the label shown on screen are both compared, so the two paths cannot
// drift apart.
void TestAboutWindow::versionLine()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, revision);
    QFETCH(QString, line);
    QCOMPARE(AboutWindow::versionLine(testVersion(major, minor, revision)), line);

    Banner banner(testVersion(major, minor, revision));
    banner.show();
    QCOMPARE(banner->ui().lblVersionInfo->text(), line);
}

void TestAboutWindow::showItFillsTheTexts()
{
    Banner banner(testVersion(2, 0, 7));
    banner.show();
    const AboutUi &ui = banner->ui();
    QCOMPARE(ui.lblHeading[0]->text(), QStringLiteral("Kelvo"));
    QCOMPARE(ui.lblHeading[1]->text(), QStringLiteral("for Win32®"));
    QCOMPARE(ui.lblProductID->text(), QStringLiteral("Gateway test console"));
    QCOMPARE(ui.lblVersionInfo->text(), QStringLiteral("Version: 2.0.7"));
    // The expected date is the running test binary's modification time, since that is the
    // application file path the banner reads by default.
    const QDateTime changed = QFileInfo(QCoreApplication::applicationFilePath()).lastModified();
    QVERIFY(changed.isValid());
    QCOMPARE(ui.lblVersionDate->text(), QLocale::system().toString(changed, QLocale::ShortFormat));
    QVERIFY(!ui.lblCopyright->text().isEmpty());
    QVERIFY(!ui.lblLegal[0]->text().isEmpty());
    QVERIFY(!ui.lblLegal[1]->text().isEmpty());
    // Labels sized to their text show all of it.
    for (QLabel *label : {ui.lblHeading[0], ui.lblProductID, ui.lblVersionInfo, ui.lblVersionDate})
        QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
    QVERIFY(banner->isVisible());
    QVERIFY(ui.tmrUnload->isActive());
    QCOMPARE(ui.tmrUnload->interval(), 4000);
}

void TestAboutWindow::bannerWindowHasNoTitleNorButtons()
{
    Banner banner;
    banner.show();
    QVERIFY(banner->windowTitle().isEmpty());
    const Qt::WindowFlags flags = banner->windowFlags();
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    // Masking keeps only the window type; comparing it to Qt::Tool also rules out types such as
    // Qt::Window or Qt::Dialog.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool); // kept out of the task bar
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    // Array labels are found by names ending in _0 and _1, so renaming any widget's objectName
    // fails this lookup.
    for (const char *name :
         {"lblHeading_0", "lblHeading_1", "lblProductID", "lblVersionInfo", "lblVersionDate", "lblCopyright",
          "lblLegal_0", "lblLegal_1", "imgCorvane", "imgBackground", "imgBackground256"})
        QVERIFY2(banner->findChild<QLabel *>(QLatin1String(name)), name);
    QVERIFY(banner->findChild<QTimer *>(QStringLiteral("tmrUnload")));
}

void TestAboutWindow::linesAreCentredAndStacked()
{
    Banner banner;
    banner.show();
    const AboutUi &ui = banner->ui();
    // The other lines are measured against the first heading's centre, within the same 1-pixel
    // rounding slack.
    const int centre = centreOf(ui.lblHeading[0]);
    for (QLabel *label : {ui.lblHeading[1], ui.lblProductID, ui.lblVersionInfo, ui.lblVersionDate})
        QVERIFY2(qAbs(centreOf(label) - centre) <= 1, qPrintable(label->objectName()));
    // The heading's design box is centred on the window, so the text block is too.
    QVERIFY(qAbs(centre - banner->width() / 2) <= 1);
    // Tops stay where they were designed, in order.
    QVERIFY(ui.lblHeading[0]->y() < ui.lblHeading[1]->y());
    QVERIFY(ui.lblHeading[1]->y() < ui.lblProductID->y());
    QVERIFY(ui.lblProductID->y() < ui.lblVersionInfo->y());
    QVERIFY(ui.lblVersionInfo->y() < ui.lblVersionDate->y());

    QCOMPARE(ui.imgCorvane->y() + ui.imgCorvane->height(), ui.lblCopyright->y());
    QVERIFY(qAbs(centreOf(ui.imgCorvane) - banner->width() / 2) <= 1);
    QVERIFY(qAbs(centreOf(ui.lblCopyright) - banner->width() / 2) <= 1);
    for (QLabel *legal : ui.lblLegal) {
        QCOMPARE(legal->x(), ui.lblCopyright->x());
        QCOMPARE(legal->width(), ui.lblCopyright->width());
        QVERIFY(legal->y() + legal->height() <= banner->height());
    }
}

void TestAboutWindow::textsFitTheirRoom()
{
    Banner banner;
    banner.show();
    // Waits until the window is exposed, so font metrics and sizes are final before TextFit
    // measures the labels.
    QVERIFY(QTest::qWaitForWindowExposed(banner.window.data()));
    const QStringList problems = TextFit::problems(*banner.window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    // The copyright line keeps to one line above the legal lines, in the font the banner got.
    const AboutUi &ui = banner->ui();
    QVERIFY(ui.lblCopyright->height() < 2 * ui.lblCopyright->fontMetrics().lineSpacing());
    QVERIFY(ui.lblCopyright->y() + ui.lblCopyright->height() <= ui.lblLegal[0]->y());
    QVERIFY(ui.lblLegal[0]->y() + ui.lblLegal[0]->height() <= ui.lblLegal[1]->y());
    // 6450 by 5190 are design twips; the banner's size must be exactly that area converted by its
    // own scale, and that scale must be the one computed for its screen.
    QCOMPARE(banner->size(), banner->twips().toPixels(6450, 5190));
    QCOMPARE(banner->twips(), TwipsScale::forWidget(*banner.window));
}

void TestAboutWindow::backgroundFollowsColourDepth_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("shown");
    QTest::newRow("32 bits") << 32 << "imgBackground";
    QTest::newRow("24 bits") << 24 << "imgBackground";
    QTest::newRow("9 bits") << 9 << "imgBackground";
    // Boundary rows: a depth of 8 or less picks the 256-colour background, while 9 and up pick the
    // full-colour one.
    QTest::newRow("exactly 8 bits") << 8 << "imgBackground256";
    QTest::newRow("4 bits") << 4 << "imgBackground256";
    QTest::newRow("1 bit") << 1 << "imgBackground256";
}

void TestAboutWindow::backgroundFollowsColourDepth()
{
    QFETCH(int, depth);
    QFETCH(QString, shown);
    Banner banner(testVersion(2, 2, 8), depth);
    banner.show();
    QLabel *visible = banner->findChild<QLabel *>(shown);
    // The other background is whichever one was not expected, and it must stay hidden.
    QLabel *other =
        shown == QLatin1String("imgBackground") ? banner->ui().imgBackground256 : banner->ui().imgBackground;
    QVERIFY(visible->isVisible());
    QVERIFY(!other->isVisible());
    QCOMPARE(visible->width(), banner->width());
    QVERIFY(visible->hasScaledContents());
    QVERIFY(visible->height() < banner->height()); // design height kept
    // Behind every label and the logo.
    const QObjectList stack = banner->children();
    const auto behind = stack.indexOf(visible);
    for (QObject *child : stack) {
        if (qobject_cast<QLabel *>(child) && child != visible && child != other)
            QVERIFY2(stack.indexOf(child) > behind, qPrintable(child->objectName()));
    }
}

void TestAboutWindow::failedStepsAreSkipped()
{
    // No product name, no comments and a display that cannot tell its depth: those steps keep the
    // design state and every other step still runs.
    VersionInfo version = testVersion(4, 0, 2);
    version.productName.clear();
    version.comments.clear();
    // A depth of 0 is treated as unknown, so neither background is shown while every other step
    // still completes.
    Banner banner(version, 0);
    banner.show();
    const AboutUi &ui = banner->ui();
    QCOMPARE(ui.lblHeading[0]->text(), QStringLiteral("Product Name"));
    QCOMPARE(ui.lblProductID->text(), QStringLiteral("Product Description"));
    QCOMPARE(ui.lblVersionInfo->text(), QStringLiteral("Version: 4.0.2"));
    QVERIFY(!ui.imgBackground->isVisible());
    QVERIFY(!ui.imgBackground256->isVisible());
    QCOMPARE(ui.imgCorvane->y() + ui.imgCorvane->height(), ui.lblCopyright->y());
    QVERIFY(banner->isVisible());

    Banner throwing;
    // A depth query that throws must not stop the banner from showing; only the background step is
    // skipped.
    throwing->setDepthQuery([]() -> int { throw std::runtime_error("no display"); });
    throwing.show();
    QVERIFY(!throwing->ui().imgBackground->isVisible());
    QVERIFY(throwing->isVisible());
}

void TestAboutWindow::unreadableDateKeepsDesignText()
{
    Banner banner;
    banner->setExecutablePath(QStringLiteral("/nonexistent/Kelvo"));
    banner.show();
    // When the file date cannot be read, the label keeps the placeholder text from its design.
    QCOMPARE(banner->ui().lblVersionDate->text(), QStringLiteral("99 XXX 1999, 99:99PM"));
    QCOMPARE(banner->ui().lblVersionInfo->text(), QStringLiteral("Version: 2.2.8"));
}

void TestAboutWindow::anyKeyClosesAtOnce_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("target");
    QTest::newRow("letter on the window") << int(Qt::Key_A) << QString();
    QTest::newRow("Escape on a label") << int(Qt::Key_Escape) << "lblVersionInfo";
    QTest::newRow("Enter on the logo") << int(Qt::Key_Return) << "imgCorvane";
}

void TestAboutWindow::anyKeyClosesAtOnce()
{
    QFETCH(int, key);
    QFETCH(QString, target);
    Banner banner;
    banner.show();
    QSignalSpy unloaded(banner.window.data(), &AboutWindow::unloaded);
    bool timerStoppedAtUnload = false;
    QTimer *timer = banner->ui().tmrUnload;
    // The lambda records the timer's state at the moment unloaded fires, which proves the timer
    // was stopped before the signal, not afterwards.
    connect(banner.window.data(), &AboutWindow::unloaded, this, [&]() { timerStoppedAtUnload = !timer->isActive(); });

    // An empty target sends the key to the window itself; otherwise the key goes to the named
    // child, which shows that keys on children also close the banner.
    QWidget *receiver =
        target.isEmpty() ? static_cast<QWidget *>(banner.window.data()) : banner->findChild<QWidget *>(target);
    QTest::keyClick(receiver, Qt::Key(key));
    QCOMPARE(unloaded.count(), 1);
    QVERIFY(timerStoppedAtUnload);
    QVERIFY(!banner->isVisible());
    // Unloading destroys the window, and its timer with it: nothing can fire later.
    QTRY_VERIFY(banner.window.isNull());
    // Still exactly one unloaded signal after deletion, so neither the key nor the timer unloaded
    // the window twice.
    QCOMPARE(unloaded.count(), 1);
}

void TestAboutWindow::timerClosesTheBanner()
{
    Banner banner;
    banner.show();
    QTimer *timer = banner->ui().tmrUnload;
    QCOMPARE(timer->interval(), AboutWindow::UnloadDelayMs);
    QVERIFY(timer->isActive());
    QSignalSpy unloaded(banner.window.data(), &AboutWindow::unloaded);
    timer->setInterval(20); // restarts it; the test need not wait four seconds
    // The 10-second limit only bounds a broken timer; with a 20 ms interval the signal normally
    // arrives at once.
    QVERIFY(unloaded.wait(10000));
    QCOMPARE(unloaded.count(), 1);
    QTRY_VERIFY(banner.window.isNull());
}

void TestAboutWindow::withoutTimerNothingIsShown()
{
    Banner banner;
    banner.show(false);
    QVERIFY(!banner->isVisible());
    QVERIFY(!banner->ui().tmrUnload->isActive());
    QCOMPARE(banner->ui().lblVersionInfo->text(), QStringLiteral("Version: 2.2.8")); // still filled
}

void TestAboutWindow::showCenteredCentresOnTheScreen()
{
    QWidget window;
    window.resize(200, 100);
    // A mode of 0 must leave the widget non-modal.
    qint16 modeless = 0;
    AboutWindow::ShowCentered(&window, modeless);
    QVERIFY(window.isVisible());
    QCOMPARE(window.windowModality(), Qt::NonModal);
    const QRect screen = window.screen()->geometry();
    // The frame rectangle, title bar included, is centred on the screen's geometry within 1 pixel
    // on each axis.
    QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(window.frameGeometry().center().y() - screen.center().y()) <= 1);
    // A null widget must be ignored without crashing.
    AboutWindow::ShowCentered(nullptr, modeless); // nothing to show, nothing happens
}

void TestAboutWindow::picturesAreDrawn()
{
    const QSize size(430, 300);
    const QImage deep = AboutWindow::drawBackground(size, true).toImage();
    const QImage flat = AboutWindow::drawBackground(size, false).toImage();
    QCOMPARE(deep.size(), size);
    QCOMPARE(flat.size(), size);
    // Counts distinct colours on every third pixel of each row and column; for 430 by 300 that is
    // 144 by 100, or 14,400 samples.
    auto colours = [](const QImage &image) {
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                seen.insert(image.pixel(x, y));
        return seen.size();
    };
    // The deep picture shades; the 8-bit one keeps to a handful of flat colours.
    QVERIFY(colours(deep) > 32);
    QVERIFY(colours(flat) <= 8);
    // Text sits on the upper half, so it must stay light there.
    const QColor behindText = deep.pixelColor(size.width() / 2, size.height() / 4);
    QVERIFY(behindText.lightness() > 200);
    const QColor behindFlatText = flat.pixelColor(size.width() / 2, size.height() / 4);
    QVERIFY(behindFlatText.lightness() > 200);

    const QImage logo = AboutWindow::drawLogo(40).toImage();
    QCOMPARE(logo.size(), QSize(40, 40));
    // A pixel near the top middle of the 40-pixel logo must be fully opaque, while the corner
    // pixel stays transparent.
    QVERIFY(qAlpha(logo.pixel(20, 8)) == 255);
    QCOMPARE(qAlpha(logo.pixel(0, 0)), 0); // rounded corner stays clear
}

// QTEST_MAIN supplies main() and the application object; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestAboutWindow)
#include "test_about_window.moc"
