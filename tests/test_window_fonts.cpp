// Every window of the suite with nothing but the DejaVu fonts, as on a freshly installed machine:
// the test gives fontconfig a configuration of its own before the application starts.
#include "kelvo/about_window.h"
#include "kelvo/main_window.h"
#include "logonsim/logonsim_form.h"
#include "samples/example/example_window.h"
#include "samples/waitdemo/waitdemo_window.h"
#include "tests/support/scripted_gateway.h"
#include "tests/support/text_fit.h"
#include "tests/support/widest_counters.h"
#include "twips/twips_scale.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace {

// Where Debian keeps the DejaVu fonts that Qt's packages pull in.
const QStringList DejaVuFolders = {QStringLiteral("/usr/share/fonts/truetype/dejavu"),
                                   QStringLiteral("/usr/share/fonts/dejavu"), QStringLiteral("/usr/share/fonts/TTF")};

QString dejaVuFolder()
{
    for (const QString &folder : DejaVuFolders) {
        if (QFile::exists(folder + QStringLiteral("/DejaVuSans.ttf")))
            return folder;
    }
    return QString();
}

// Points fontconfig at the DejaVu folder alone; false when the machine has no DejaVu fonts.
bool useDejaVuAlone(const QTemporaryDir &dir)
{
    const QString folder = dejaVuFolder();
    if (folder.isEmpty() || !dir.isValid())
        return false;
    QFile config(dir.filePath(QStringLiteral("fonts.conf")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    config.write(QStringLiteral("<?xml version=\"1.0\"?>\n"
                                "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                "<fontconfig>\n"
                                "  <dir>%1</dir>\n"
                                "  <cachedir>%2</cachedir>\n"
                                "</fontconfig>\n")
                     .arg(folder.toHtmlEscaped(), dir.filePath(QStringLiteral("cache")).toHtmlEscaped())
                     .toUtf8());
    config.close();
    qputenv("FONTCONFIG_FILE", QFile::encodeName(config.fileName()));
    return true;
}

bool g_dejaVuAlone = false;

QString listed(const QStringList &problems)
{
    return problems.join(QStringLiteral("; "));
}

} // namespace

class TestWindowFonts final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void onlyDejaVuIsThere();
    void consoleGrowsWithItsFont();
    void consoleTextsFit();
    void widenedConsoleTextsFit();
    void bannerTextsFit();
    void sampleTextsFit();
    void logonsimTextsFit();

private:
    std::shared_ptr<ScriptedGateway> m_gateway;
};

void TestWindowFonts::initTestCase()
{
    if (!g_dejaVuAlone)
        QSKIP("No DejaVu fonts on this machine");
}

void TestWindowFonts::init()
{
    m_gateway = ScriptedGateway::install();
}

void TestWindowFonts::cleanup()
{
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestWindowFonts::onlyDejaVuIsThere()
{
    const QStringList families = QFontDatabase::families();
    QVERIFY(!families.isEmpty());
    // Every family, the generic names included, comes down to a DejaVu font.
    for (const QString &family : families)
        QVERIFY2(QFontInfo(QFont(family)).family().startsWith(QStringLiteral("DejaVu")), qPrintable(family));
    MainWindow::Options options;
    options.showBanner = false;
    MainWindow console(options);
    QCOMPARE(QFontInfo(console.font()).family(), QStringLiteral("DejaVu Sans"));
}

void TestWindowFonts::consoleGrowsWithItsFont()
{
    MainWindow::Options options;
    options.showBanner = false;
    MainWindow console(options);
    // DejaVu Sans is wider than the design font: the window is wider than the resolution alone
    // makes it, and still measures its design width in its own twips.
    const TwipsScale resolution = TwipsScale::forResolution(console.logicalDpiX(), console.logicalDpiY());
    QVERIFY(console.twips().pixelsPerTwipX() > resolution.pixelsPerTwipX());
    QVERIFY(console.width() > resolution.toPixelsX(MainWindow::DesignWidthTwips));
    QVERIFY(qAbs(console.outerWidthTwips() - MainWindow::DesignWidthTwips) <= console.twips().fromPixelsX(1));
    QCOMPARE(console.twips(), TwipsScale::forFont(console.font(), &console));
}

void TestWindowFonts::consoleTextsFit()
{
    MainWindow::Options options;
    options.showBanner = false;
    MainWindow console(options);
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    QStringList problems = TextFit::problems(console);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
    // The counters at the widest values they can show still fit in the wider font.
    QVERIFY(showWidestCounters(console, *m_gateway));
    problems = TextFit::problems(console);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
}

void TestWindowFonts::widenedConsoleTextsFit()
{
    MainWindow::Options options;
    options.showBanner = false;
    MainWindow console(options);
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    QTest::mouseClick(console.ui().Custom_Btn, Qt::LeftButton);
    QCOMPARE(console.ui().Custom_Btn->text(), QStringLiteral("<<"));
    // The right-hand column is in view now, every text of it whole.
    const QRect column(console.ui().fraControl->mapTo(&console, QPoint(0, 0)), console.ui().fraControl->size());
    QVERIFY(console.rect().contains(column));
    const QStringList problems = TextFit::problems(console);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
}

void TestWindowFonts::bannerTextsFit()
{
    auto *banner = new AboutWindow(VersionInfo::fromBuild());
    const QPointer<AboutWindow> guard(banner);
    bool withTimer = true;
    banner->ShowIt(withTimer);
    QVERIFY(QTest::qWaitForWindowExposed(banner));
    const QStringList problems = TextFit::problems(*banner);
    // The copyright line stays on one line, above the first legal line.
    const AboutUi &ui = banner->ui();
    QVERIFY(ui.lblCopyright->y() + ui.lblCopyright->height() <= ui.lblLegal[0]->y());
    QVERIFY(ui.lblCopyright->height() < 2 * ui.lblCopyright->fontMetrics().lineSpacing());
    delete guard.data();
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
}

void TestWindowFonts::sampleTextsFit()
{
    ExampleWindow example;
    example.show();
    QVERIFY(QTest::qWaitForWindowExposed(&example));
    QStringList problems = TextFit::problems(example);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));

    WaitdemoWindow waitdemo;
    waitdemo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&waitdemo));
    problems = TextFit::problems(waitdemo);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
}

void TestWindowFonts::logonsimTextsFit()
{
    LogonsimForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QStringList problems = TextFit::problems(form);
    QVERIFY2(problems.isEmpty(), qPrintable(listed(problems)));
}

int main(int argc, char *argv[])
{
    // fontconfig reads its configuration once, when the application's font database starts.
    QTemporaryDir fonts;
    g_dejaVuAlone = useDejaVuAlone(fonts);
    QApplication app(argc, argv);
    TestWindowFonts test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_fonts.moc"
