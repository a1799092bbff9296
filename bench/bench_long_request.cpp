// A long request pasted as one line (a JSON or base64 payload) against the same text in 80-character
// lines: set into REQUEST, sent, and the gateway's refusal shown, both measured in the same run. The
// request box wraps, and wrapping must cost no more for one long line than for many short ones.
#include "bench/bench_console.h"
#include "bench/bench_timing.h"
#include "kelvo/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>

#include <cstdio>

namespace {

// Letters and digits, as in a hex or base64 payload: nothing anywhere that a line may break at
// (no blank, no hyphen, no slash), the worst case for wrapping at word boundaries.
QString payload(qsizetype size)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < size; ++i)
        text.append(alphabet.at((i * 7 + i / 64) % alphabet.size()));
    return text;
}

QString inLines(const QString &text, int width)
{
    QString result;
    result.reserve(text.size() + text.size() / width + 1);
    for (qsizetype at = 0; at < text.size(); at += width) {
        if (at > 0)
            result.append(QLatin1Char('\n'));
        result.append(QStringView(text).mid(at, width));
    }
    return result;
}

// Seconds from setting the text until the refusal is on screen.
double pasteAndSend(MainWindow &window, const QString &text)
{
    MainUi &ui = window.ui();
    ui.REQUEST->clear();
    ui.receive->clear();
    QCoreApplication::processEvents();
    const double seconds = BenchTiming::nanoseconds([&] {
                               ui.REQUEST->setPlainText(text);
                               QCoreApplication::processEvents(); // laid out and painted, as the operator sees it
                               window.ZEBSendOle_Click();
                               QCoreApplication::processEvents();
                           })
                           / 1e9;
    if (!ui.receive->toPlainText().contains(QStringLiteral(" Error Status = ")))
        std::printf("  (no refusal shown: %s)\n", qPrintable(ui.receive->toPlainText().left(80)));
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    BenchConsole::offscreenUnlessChosen();
    QApplication app(argc, argv);
    MainWindow window(BenchConsole::options());
    MainUi &ui = window.ui();
    ui.send_type[0]->setCurrentIndex(ui.send_type[0]->findText(QStringLiteral("QDX INFO")));
    ui.Waited->setChecked(false);

    const qsizetype size = argc > 1 ? QByteArray(argv[1]).toLongLong() * 1024 : 2 * 1024 * 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const QString single = payload(size);
    const QString lines = inLines(single, 80);

    pasteAndSend(window, lines); // warm up
    double oneLine = 0;
    double manyLines = 0;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so neither profits from caches the other warmed.
        oneLine += pasteAndSend(window, single);
        manyLines += pasteAndSend(window, lines);
    }
    oneLine /= rounds;
    manyLines /= rounds;
    std::printf("a %lld KiB request pasted into REQUEST and sent, refusal shown, %d rounds\n",
                static_cast<long long>(size / 1024), rounds);
    std::printf("  in 80-character lines %8.1f ms\n", manyLines * 1000);
    std::printf("  as one line           %8.1f ms\n", oneLine * 1000);
    std::printf("  ratio one line/lines %.2f (target <= 2.00)\n", oneLine / manyLines);

    // Why the box breaks anywhere: Qt's default wrapping at word boundaries, on a short line
    // without blanks, against breaking anywhere, on a box of the same size. Doubling the line
    // shows how each grows.
    std::printf("one line without blanks in a bare wrapping text box\n");
    for (const qsizetype kib : {64, 128}) {
        const QString line = payload(kib * 1024);
        double seconds[2] = {};
        for (const bool anywhere : {false, true}) {
            QPlainTextEdit box;
            box.resize(ui.REQUEST->size());
            if (anywhere)
                box.setWordWrapMode(QTextOption::WrapAnywhere);
            box.show();
            QCoreApplication::processEvents();
            seconds[anywhere ? 1 : 0] = BenchTiming::nanoseconds([&] {
                                            box.setPlainText(line);
                                            QCoreApplication::processEvents();
                                        })
                                        / 1e9;
        }
        std::printf("  %3lld KiB: at word boundaries %8.1f ms, anywhere %6.1f ms\n", static_cast<long long>(kib),
                    seconds[0] * 1000, seconds[1] * 1000);
    }
    return 0;
}
