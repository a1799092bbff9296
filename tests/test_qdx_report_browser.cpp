// qdx run's HTML report in a real browser: a judged open-model run on the embedded gateway writes
// its report, headless chromium draws it, and every chart of the picture must hold drawn lines or
// bars, not just its empty frame. The picture stays in the test's output folder
// (report.png). Without chromium (an optional package of scripts/deps.sh) the test is skipped.
#include "tests/support/qdx_process_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>

class TestQdxReportBrowser final : public QdxProcessTest
{
    Q_OBJECT
public:
    TestQdxReportBrowser()
        : QdxProcessTest(QStringLiteral(QDX_BINARY))
    {
    }

private Q_SLOTS:
    void chartsDrawInABrowser();
};

namespace {
// A chart's frame in the picture: the report draws each chart's SVG inside a 1 px #ddd border.
struct Frame
{
    int left = 0, top = 0, right = 0, bottom = 0;
};

constexpr QRgb FrameColour = 0xffdddddd;

// Rows of the picture where a run of at least `length` frame-coloured pixels starts a frame whose
// two sides go down to a bottom edge of the same run.
QList<Frame> frames(const QImage &image, int length)
{
    QList<Frame> found;
    const auto inside = [&found](int x, int y) {
        return std::any_of(found.cbegin(), found.cend(), [x, y](const Frame &f) {
            return x >= f.left && x <= f.right && y >= f.top && y <= f.bottom;
        });
    };
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width();) {
            if (image.pixel(x, y) != FrameColour || inside(x, y)) {
                ++x;
                continue;
            }
            int end = x;
            while (end + 1 < image.width() && image.pixel(end + 1, y) == FrameColour)
                ++end;
            if (end - x + 1 >= length) {
                int bottom = y + 1;
                while (bottom < image.height() && image.pixel(x, bottom) == FrameColour
                       && image.pixel(end, bottom) == FrameColour)
                    ++bottom;
                --bottom;
                bool closed = bottom - y > 100;
                for (int bx = x; closed && bx <= end; ++bx)
                    closed = image.pixel(bx, bottom) == FrameColour;
                if (closed)
                    found.append({x, y, end, bottom});
            }
            x = end + 1;
        }
    }
    return found;
}

// Plot colours are saturated; the frame, grid, axes and text are grey (their channels differ by a
// few at most). A level stretch of a 1-pixel line between two pixel rows is drawn half as strong on
// each, so half-blended plot colours must count too (#1f77b4 half on white differs by 74).
bool coloured(QRgb pixel)
{
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    return std::max({r, g, b}) - std::min({r, g, b}) > 40;
}
} // namespace

void TestQdxReportBrowser::chartsDrawInABrowser()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (an optional package of scripts/deps.sh): the HTML report is not drawn here");

    // Three seconds at 200/s: every chart gets several points. One line fails its expectation and
    // one is an error, so the errors chart has bars of both kinds.
    const QString path = writeFile(QStringLiteral("ci.txt"), "QDX INFO !delay=0\n"
                                                             "ZEB VERSION !delay=5\n"
                                                             "  expect status 0\n"
                                                             "ZEB PING\n"
                                                             "  expect text equals \"PANG\"\n"
                                                             "ZEB PRIVATE NOPE X !delay=0\n");
    const QString html = m_dir.filePath(QStringLiteral("report.html"));
    const Result result =
        qdx({QStringLiteral("run"), QStringLiteral("--no-progress"), QStringLiteral("--arrival-rate"),
             QStringLiteral("200/s"), QStringLiteral("--duration"), QStringLiteral("3s"), QStringLiteral("--threshold"),
             QStringLiteral("p99<1s"), QStringLiteral("--threshold"), QStringLiteral("failed-expectations=0"),
             QStringLiteral("--report"), QStringLiteral("html=") + html, path});
    QCOMPARE(result.code, 6);
    QVERIFY(QFileInfo(html).size() > 0);

    const QDir output(QStringLiteral(TEST_OUTPUT_DIR));
    QVERIFY(output.mkpath(QStringLiteral(".")));
    const QString picture = output.filePath(QStringLiteral("report.png"));
    QFile::remove(picture);
    QTemporaryDir profile; // the browser's own state, not the user's
    QVERIFY(profile.isValid());
    QProcess browser;
    browser.setProcessChannelMode(QProcess::MergedChannels);
    browser.start(chromium,
                  {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                   QStringLiteral("--hide-scrollbars"), QStringLiteral("--user-data-dir=") + profile.path(),
                   QStringLiteral("--window-size=1200,1600"), QStringLiteral("--screenshot=") + picture,
                   QUrl::fromLocalFile(html).toString()});
    const bool ended = browser.waitForFinished(120000);
    if (!ended) {
        browser.kill();
        browser.waitForFinished();
    }
    QVERIFY2(ended, "chromium did not end within 2 minutes");
    QImage image;
    QVERIFY2(image.load(picture), browser.readAll().right(2000).constData());
    image = image.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(1200, 1600));

    // Five charts, each with lines or bars across most of its width.
    const QList<Frame> charts = frames(image, 300);
    QCOMPARE(charts.size(), 5);
    for (const Frame &chart : charts) {
        int pixels = 0;
        int columns = 0;
        for (int x = chart.left + 1; x < chart.right; ++x) {
            bool any = false;
            for (int y = chart.top + 1; y < chart.bottom; ++y) {
                if (coloured(image.pixel(x, y))) {
                    ++pixels;
                    any = true;
                }
            }
            columns += any ? 1 : 0;
        }
        const QString where = QStringLiteral("chart at %1,%2 (%3 x %4): %5 coloured pixels in %6 columns")
                                  .arg(chart.left)
                                  .arg(chart.top)
                                  .arg(chart.right - chart.left)
                                  .arg(chart.bottom - chart.top)
                                  .arg(pixels)
                                  .arg(columns);
        // The legend's swatches alone are a few dozen pixels in a few dozen columns.
        QVERIFY2(pixels >= 300 && columns >= (chart.right - chart.left) / 2, qPrintable(where));
    }
}

QTEST_MAIN(TestQdxReportBrowser)
#include "test_qdx_report_browser.moc"
