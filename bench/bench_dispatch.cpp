// Kelvo's Send dispatcher against the library's own round trip, and showing a 10 MiB reply against a
// bare QPlainTextEdit::setPlainText, both measured in the same run.
#include "bench/bench_console.h"
#include "bench/bench_timing.h"
#include "gateway/api/gateway_client.h"
#include "gateway/client/gateway_factory.h"
#include "kelvo/console/qdx_rpy_class.h"
#include "kelvo/console/send_controller.h"
#include "kelvo/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <cstdio>

namespace {
class Counter final : public QObject
{
    Q_OBJECT
public:
    int replies = 0;
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, const QString &, const QString &, const QString &)
    {
        ++replies;
        return 0;
    }
};

// Library alone: no-wait QDX sends and their callbacks, one at a time, as the console sends them.
double libraryRoundTrips(int count)
{
    auto client = GatewayFactory::createClient();
    Counter counter;
    return BenchTiming::perSecond(count, BenchTiming::nanoseconds([&] {
                                      for (int i = 0; i < count; ++i) {
                                          QObject *callback = &counter;
                                          QString context = QStringLiteral("bench.1");
                                          QString request = QStringLiteral("INFO !delay=0");
                                          QVariant name, optional, id;
                                          client->QDXSend(callback, context, request, name, optional, id);
                                          while (counter.replies <= i)
                                              QCoreApplication::processEvents(QEventLoop::AllEvents);
                                      }
                                  }));
}

// The console: Send pressed, the reply block shown in the reply box.
double dispatcherRoundTrips(MainWindow &window, int count)
{
    MainUi &ui = window.ui();
    ui.send_type[0]->setCurrentIndex(ui.send_type[0]->findText(QStringLiteral("QDX INFO")));
    ui.REQUEST->setPlainText(QStringLiteral("!delay=0"));
    ui.Waited->setChecked(false);
    const qint32 before = window.state().RepliesReceived();
    return BenchTiming::perSecond(count, BenchTiming::nanoseconds([&] {
                                      for (int i = 0; i < count; ++i) {
                                          window.ZEBSendOle_Click();
                                          while (window.state().RepliesReceived() - before <= i)
                                              QCoreApplication::processEvents(QEventLoop::AllEvents);
                                      }
                                  }));
}

double secondsPerShow(const std::function<void(int)> &show, int rounds)
{
    const qint64 ns = BenchTiming::nanoseconds([&] {
        for (int i = 0; i < rounds; ++i) {
            show(i);
            QCoreApplication::processEvents();
        }
    });
    return ns / 1e9 / rounds;
}
} // namespace

int main(int argc, char *argv[])
{
    BenchConsole::offscreenUnlessChosen();
    QApplication app(argc, argv);
    MainWindow window(BenchConsole::options());

    const int sends = argc > 1 ? QByteArray(argv[1]).toInt() : 5000;
    libraryRoundTrips(200); // warm up both paths
    dispatcherRoundTrips(window, 200);
    const double library = libraryRoundTrips(sends);
    const double console = dispatcherRoundTrips(window, sends);
    std::printf("no-wait round trips, %d each\n", sends);
    std::printf("  library alone      %10.0f /s\n", library);
    std::printf("  Kelvo Send->block  %10.0f /s\n", console);
    std::printf("  ratio console/library %.2f (target >= 0.50)\n", console / library);
    // The same with the window hidden: what the console costs without painting.
    window.hide();
    const double unpainted = dispatcherRoundTrips(window, sends);
    window.show();
    std::printf("  Kelvo, window hidden %8.0f /s, ratio %.2f\n", unpainted, unpainted / library);

    if (argc > 2 && QByteArray(argv[2]) == "sends-only")
        return 0;

    // Ten MiB of reply text in lines, shown through the reply callback and set bare.
    QString line(78, QLatin1Char('x'));
    line += QStringLiteral("\r\n");
    QString reply;
    reply.reserve(10 * 1024 * 1024);
    while (reply.size() < 10 * 1024 * 1024)
        reply += line;
    reply.truncate(10 * 1024 * 1024);
    const QString other = QString(reply).replace(QLatin1Char('x'), QLatin1Char('y'));

    QDXRPYClass *replyObj = window.sendController().replyObject();
    // The baseline is the bare call on the same box, so both pay for the same font and wrapping.
    QPlainTextEdit &bare = *window.ui().receive;
    const int rounds = 6;
    // Alternate two texts so every round replaces a full box, as a new reply does, and interleave the
    // two ways so neither profits from caches the other warmed.
    auto viaReply = [&](int i) { replyObj->QDXReply(0, 0, i % 2 ? other : reply, QString(), QString()); };
    auto plain = [&](int i) { bare.setPlainText(i % 2 ? other : reply); };
    viaReply(1);
    plain(0);
    double console10 = 0;
    double bare10 = 0;
    for (int i = 0; i < rounds; ++i) {
        console10 += secondsPerShow([&](int) { viaReply(i); }, 1);
        bare10 += secondsPerShow([&](int) { plain(i + 1); }, 1);
    }
    console10 /= rounds;
    bare10 /= rounds;
    std::printf("showing a 10 MiB reply, %d rounds\n", rounds);
    std::printf("  bare setPlainText  %8.1f ms\n", bare10 * 1000);
    std::printf("  Kelvo reply block  %8.1f ms\n", console10 * 1000);
    std::printf("  ratio %.2f (target <= 1.20)\n", console10 / bare10);
    return 0;
}

#include "bench_dispatch.moc"
