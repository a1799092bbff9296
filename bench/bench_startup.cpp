// Kelvo's start-up against a bare QMainWindow with one button, in the same run, offscreen: the time
// from constructing the window until it is shown and ready, and the memory that takes.
//
// Each measurement runs in a child process of its own (this program started again with --child), so
// that peak memory (VmHWM) belongs to one window and one-time costs (fonts, style) are paid the same
// way by both. The figures are medians over several children.
#include "bench/bench_timing.h"
#include "kelvo/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A field of /proc/self/status in KiB; 0 where it cannot be read.
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Shown and ready: exposed on the screen and painted once.
void waitReady(QWidget &window)
{
    QElapsedTimer guard;
    guard.start();
    while ((!window.windowHandle() || !window.windowHandle()->isExposed()) && guard.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    window.repaint();
    QCoreApplication::processEvents();
}

std::unique_ptr<QWidget> makeWindow(const QByteArray &kind)
{
    if (kind == "bare") {
        auto window = std::make_unique<QMainWindow>();
        window->setCentralWidget(new QPushButton(QStringLiteral("Send")));
        window->show();
        return window;
    }
    MainWindow::Options options;
    options.showBanner = kind == "kelvo";
    auto window = std::make_unique<MainWindow>(options); // shows itself and selects "QDX INFO"
    if (window->ui().send_type[0]->currentText() != QLatin1String("QDX INFO"))
        std::fprintf(stderr, "start-up did not select QDX INFO\n");
    return window;
}

int runChild(int argc, char *argv[], const QByteArray &kind)
{
    QApplication app(argc, argv);
    const long rssBefore = statusKiB("VmRSS");

    std::unique_ptr<QWidget> first;
    const double coldMs = BenchTiming::nanoseconds([&] {
                              first = makeWindow(kind);
                              waitReady(*first);
                          })
                          / 1e6;
    const long growthKiB = statusKiB("VmHWM") - rssBefore;

    // Later windows show the cost of the window itself, once fonts and style are loaded.
    std::vector<double> warm;
    for (int i = 0; i < 15; ++i) {
        std::unique_ptr<QWidget> window;
        warm.push_back(BenchTiming::nanoseconds([&] {
                           window = makeWindow(kind);
                           waitReady(*window);
                       })
                       / 1e6);
        window.reset();
        QCoreApplication::processEvents();
    }
    std::printf("%.3f %.3f %ld\n", coldMs, BenchTiming::median(warm), growthKiB);
    return 0;
}

struct Figures
{
    double coldMs = 0;
    double warmMs = 0;
    double growthMiB = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QByteArray(argv[2]));

    QCoreApplication app(argc, argv);
    const QStringList kinds = {QStringLiteral("bare"), QStringLiteral("kelvo"), QStringLiteral("kelvo-nobanner")};
    const int runs = 5;
    QHash<QString, std::vector<double>> cold, warm, growth;
    // Interleaved, so that a busy moment of the machine falls on all kinds alike.
    for (int run = 0; run < runs; ++run) {
        for (const QString &kind : kinds) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), kind});
            if (!child.waitForFinished(60000) || child.exitCode() != 0) {
                std::fprintf(stderr, "child %s failed: %s\n", qPrintable(kind),
                             child.readAllStandardError().constData());
                return 1;
            }
            const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
            if (fields.size() != 3) {
                std::fprintf(stderr, "child %s gave no figures\n", qPrintable(kind));
                return 1;
            }
            cold[kind].push_back(fields[0].toDouble());
            warm[kind].push_back(fields[1].toDouble());
            growth[kind].push_back(fields[2].toDouble() / 1024.0);
        }
    }

    QHash<QString, Figures> figures;
    for (const QString &kind : kinds)
        figures[kind] = {BenchTiming::median(cold[kind]), BenchTiming::median(warm[kind]),
                         BenchTiming::median(growth[kind])};
    const Figures &bare = figures[QStringLiteral("bare")];

    std::printf("Start-up, offscreen, median of %d child processes each\n", runs);
    std::printf("%-28s %14s %14s %16s\n", "window", "first (ms)", "again (ms)", "peak growth (MiB)");
    const char *labels[] = {"bare QMainWindow + button", "Kelvo MAIN with banner", "Kelvo MAIN without banner"};
    for (int i = 0; i < kinds.size(); ++i) {
        const Figures &f = figures[kinds[i]];
        std::printf("%-28s %14.2f %14.2f %16.2f\n", labels[i], f.coldMs, f.warmMs, f.growthMiB);
    }
    std::printf("\n");
    bool met = true;
    for (int i = 1; i < kinds.size(); ++i) {
        const Figures &f = figures[kinds[i]];
        const double coldRatio = f.coldMs / bare.coldMs;
        const double warmRatio = f.warmMs / bare.warmMs;
        const double extraMiB = f.growthMiB - bare.growthMiB;
        std::printf("%s: first-window time ratio %.2fx (target <= 1.5x: %s), repeat ratio %.2fx, "
                    "extra memory %.2f MiB (target <= 10 MiB: %s)\n",
                    labels[i], coldRatio, coldRatio <= 1.5 ? "met" : "NOT met", warmRatio, extraMiB,
                    extraMiB <= 10 ? "met" : "NOT met");
        if (i == 1)
            met = coldRatio <= 1.5 && extraMiB <= 10;
    }
    return met ? 0 : 2;
}
