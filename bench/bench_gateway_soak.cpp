// Soak: a long run of no-wait sends through one callback object, one in ten cancelled at once, to
// show that the library's memory stays flat and that its statistics balance exactly at the end.
//
//   bench_gateway_soak [sends, default 1000000] [time limit in seconds, default 900]
//
// Sends go out in batches; between batches the program runs its event loop until the batch is
// settled, as a program that keeps a few thousand requests in flight would. Resident memory is taken
// after a warm-up (the baseline, same run) and at the end; the target is a growth of at most 5 MiB.
// The run stops by itself at the time limit, reporting how far it came.
#include "gateway/api/gateway_client.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <memory>

class SoakSink final : public QObject
{
    Q_OBJECT
public:
    qint64 received = 0;
    qint64 failed = 0;

    Q_INVOKABLE qint16 QDXReply(qint16 ReplyStatus, qint16, QString Reply, QString, QString)
    {
        ++received;
        if (ReplyStatus != 0 || Reply.isEmpty())
            ++failed;
        return 0;
    }
};

namespace {
constexpr qint64 Batch = 2000;
constexpr qint64 WarmUp = 50000;

// Resident memory in KiB, from the kernel's view of this process.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

OperationCounts qdxSend()
{
    return GatewayStatistics::instance().snapshot().operations[size_t(GatewayOperation::QDXSend)];
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 sends = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    const qint64 limitMs = (argc > 2 ? QByteArray(argv[2]).toLongLong() : 900) * 1000;
    if (sends <= WarmUp || limitMs <= 0) {
        std::fprintf(stderr, "usage: bench_gateway_soak [sends > %lld] [seconds > 0]\n",
                     static_cast<long long>(WarmUp));
        return 2;
    }

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    SoakSink sink;
    QObject *callback = &sink;
    QString context = QStringLiteral("bench_gateway_soak");
    QVariant name, optional, requestId;
    // A timer keeps the loop waking, so the time limit is seen even if nothing else happens.
    QTimer heartbeat;
    heartbeat.start(50);

    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    qint64 cancelled = 0;
    qint64 refused = 0;
    qint64 warmKiB = -1;
    bool timedOut = false;
    auto settledAll = [&] {
        const OperationCounts counts = qdxSend();
        return counts.outstanding == 0 && counts.late >= counts.cancels;
    };
    auto runUntilSettled = [&] {
        while (!settledAll()) {
            if (clock.elapsed() > limitMs) {
                timedOut = true;
                return;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    };

    while (sent < sends && !timedOut) {
        const qint64 end = std::min(sends, sent + Batch);
        for (; sent < end; ++sent) {
            QString request = QStringLiteral("VERSION");
            if (client->QDXSend(callback, context, request, name, optional, requestId) != 0) {
                ++refused;
                continue;
            }
            if (sent % 10 == 9) {
                if (client->CancelRequest(context, requestId, name) == 1)
                    ++cancelled;
            }
        }
        runUntilSettled();
        if (warmKiB < 0 && sent >= WarmUp)
            warmKiB = residentKiB();
        if (sent % 100000 == 0)
            std::printf("%7lld sent, %lld ms\n", static_cast<long long>(sent), static_cast<long long>(clock.elapsed()));
    }
    runUntilSettled();
    const qint64 endKiB = residentKiB();
    const qint64 elapsedMs = clock.elapsed();
    const OperationCounts counts = qdxSend();

    if (timedOut)
        std::printf("Stopped at the time limit of %lld s after %lld of %lld sends\n",
                    static_cast<long long>(limitMs / 1000), static_cast<long long>(sent),
                    static_cast<long long>(sends));
    std::printf("Sends: %lld in %.1f s (%.0f per second), cancelled at once: %lld, refused: %lld\n",
                static_cast<long long>(sent), double(elapsedMs) / 1000.0,
                double(sent) * 1000.0 / double(std::max<qint64>(1, elapsedMs)), static_cast<long long>(cancelled),
                static_cast<long long>(refused));
    std::printf("Replies received: %lld (not status 0: %lld), late replies dropped: %lld\n",
                static_cast<long long>(sink.received), static_cast<long long>(sink.failed),
                static_cast<long long>(counts.late));
    std::printf("Resident memory: %lld KiB after %lld warm-up sends (baseline), %lld KiB at the end: "
                "growth %lld KiB (target at most 5120 KiB), ratio %.3f\n",
                static_cast<long long>(warmKiB), static_cast<long long>(WarmUp), static_cast<long long>(endKiB),
                static_cast<long long>(endKiB - warmKiB), double(endKiB) / double(std::max<qint64>(1, warmKiB)));
    std::printf("%s\n", qPrintable(balanceText(counts)));
    const bool exact = counts.balances() && counts.outstanding == 0 && counts.sent == sent
                       && counts.replies == sink.received && counts.cancels == cancelled && counts.late == cancelled
                       && counts.undelivered == 0;
    std::printf("Every send accounted for exactly once: %s\n", exact ? "yes" : "NO");
    return exact && !timedOut && endKiB - warmKiB <= 5120 ? 0 : 1;
}

#include "bench_gateway_soak.moc"
