// `qdx run` as a load tool next to the gateway library it stands on, measured in the same run:
//
//   bench_qdx [requests per round, default 200000] [rounds, default 3]
//
// Baseline: the library's no-wait rate, ZEBSendPrivate -> ZEBReplyPrivate one after another, as
// bench_gateway measures it. Measured: the built qdx program, `qdx run` over the same request with
// !delay=0, no-wait, concurrency 64, the fixed count; its rate is the one its JSON summary reports
// (first send to last reply). Each figure is the best of its rounds. Target: at least 0.7x.
#include "gateway/client/gateway_client.h"
#include "gateway/transport/embedded_gateway.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

class Sink final : public QObject
{
    Q_OBJECT
public:
    std::function<void()> next;

    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16, qint16, const QString &, const QString &, const QString &,
                                       const QString &, const QString &, const QString &, const QString &,
                                       const QString &, const QString &)
    {
        if (next)
            next();
        return 0;
    }
};

namespace {
const QString Line = QStringLiteral("ZEB PRIVATE JOR INFO * !delay=0");

double libraryNoWait(GatewayClient &client, Sink &sink, qint64 count)
{
    QEventLoop loop;
    qint64 sent = 0;
    QString context = QStringLiteral("bench_qdx");
    QString ci = QStringLiteral("JOR");
    QVariant name = QString(), cacheIndex = QVariant::fromValue(qint16(0)), tag = QStringLiteral("Tag"),
             term = QStringLiteral("@@TERM"), key = QStringLiteral("KEY1.1"), vondrel = QStringLiteral("*"),
             server = QStringLiteral("*"), optional, requestId;
    auto send = [&] {
        ++sent;
        QObject *callback = &sink;
        QString request = QStringLiteral("INFO * !delay=0");
        if (client.ZEBSendPrivate(callback, context, ci, request, name, cacheIndex, tag, term, key, vondrel, server,
                                  optional, requestId) != 0)
            loop.exit(1);
    };
    sink.next = [&] {
        if (sent < count)
            send();
        else
            loop.quit();
    };
    QElapsedTimer clock;
    clock.start();
    send();
    if (loop.exec() != 0)
        return 0;
    return double(count) * 1e9 / double(clock.nsecsElapsed());
}

struct QdxFigures
{
    double reported = 0; // replies/s from first send to last reply, as qdx reports it
    double wall = 0;     // requests/s over the whole process, start-up included
};

QdxFigures qdxRun(const QString &file, qint64 count)
{
    QProcess process;
    process.setProgram(QStringLiteral(QDX_BINARY));
    process.setArguments({QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress"),
                          QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("64"),
                          QStringLiteral("--repeat"), QString::number(count), file});
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
        std::fprintf(stderr, "qdx run failed (%d): %s\n", process.exitCode(),
                     process.readAllStandardError().constData());
        return {};
    }
    const qint64 wallNs = clock.nsecsElapsed();
    const QJsonObject summary = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (summary.value(QLatin1String("replied")).toInteger() != count || !summary.value(QLatin1String("balanced")).toBool()) {
        std::fprintf(stderr, "qdx run did not get every reply\n");
        return {};
    }
    return {summary.value(QLatin1String("throughput")).toDouble(), double(count) * 1e9 / double(wallNs)};
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 count = std::max<qint64>(1000, args.value(1, QStringLiteral("200000")).toLongLong());
    const int rounds = std::max(1, args.value(2, QStringLiteral("3")).toInt());

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("requests.txt"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write((Line + QLatin1Char('\n')).toUtf8()) < 0)
            return 1;
    }

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    Sink sink;
    libraryNoWait(*client, sink, 1000); // warm-up
    qdxRun(file, 1000);

    double library = 0;
    QdxFigures best;
    for (int round = 0; round < rounds; ++round) {
        library = std::max(library, libraryNoWait(*client, sink, count));
        const QdxFigures figures = qdxRun(file, count);
        best.reported = std::max(best.reported, figures.reported);
        best.wall = std::max(best.wall, figures.wall);
    }
    if (library <= 0 || best.reported <= 0)
        return 1;

    const double ratio = best.reported / library;
    std::printf("bench_qdx: %lld requests per round, best of %d rounds (\"%s\")\n", static_cast<long long>(count),
                rounds, qPrintable(Line));
    std::printf("  baseline  library no-wait, one after another  %10.0f replies/s\n", library);
    std::printf("  qdx run   no-wait, concurrency 64             %10.0f replies/s  %5.2fx baseline\n", best.reported,
                ratio);
    std::printf("  qdx run   whole process, start-up included    %10.0f requests/s %5.2fx baseline\n", best.wall,
                best.wall / library);
    std::printf("  target: qdx run at least 0.7x the library's no-wait rate: %s\n", ratio >= 0.7 ? "met" : "NOT met");
    return 0;
}

#include "bench_qdx.moc"
