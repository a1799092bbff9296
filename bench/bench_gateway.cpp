// Round trips through the embedded gateway with !delay=0, next to bare queued calls carrying the
// same arguments, measured in the same run; and the cost of taking directives out of the largest
// request, next to plain text of the same size.
//
//   bench_gateway [round trips per round, default 100000] [rounds, default 3]
//
// Each figure is the best of its rounds, so a busy machine hurts all of them alike. A round trip is
// sequential: the next request goes out from inside the previous reply call.
#include "bench/bench_request.h"
#include "bench/bench_timing.h"
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/request_directives.h"
#include "gateway/transport/embedded_gateway.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

class BenchSink final : public QObject
{
    Q_OBJECT
public:
    std::function<void()> next;
    qint64 received = 0;

    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                       QString CacheIndex, QString Tag, QString Term, QString Vondrel, QString Server,
                                       QString ClientContext, QString RequestID)
    {
        ++received;
        m_check += ReplyStatus + ReplySubStatus + CI.size() + Reply.size() + CacheIndex.size() + Tag.size()
                   + Term.size() + Vondrel.size() + Server.size() + ClientContext.size() + RequestID.size();
        if (next)
            next();
        return 0;
    }
    qint64 check() const { return m_check; }

private:
    qint64 m_check = 0;
};

namespace {
// The Example client's request, answered at once.
BenchRequest exampleRequest()
{
    BenchRequest r(QStringLiteral("bench_gateway"));
    r.request = QStringLiteral("INFO * !delay=0");
    r.qdxName = QString();
    r.timeout = QStringLiteral("60");
    return r;
}

// Bare queued calls of the reply method with the arguments a reply carries.
double baseline(BenchSink &sink, qint64 count)
{
    const QString reply =
        QStringLiteral("JOR file utility 3.2, files matching *\r\nJOR.CFG      1204 bytes  2023-03-01");
    return BenchTiming::chainedPerSecond(count, sink.next, [&sink, &reply] {
        QMetaObject::invokeMethod(
            &sink,
            [&sink, rs = qint16(0), rss = qint16(0), ci = QStringLiteral("JOR"), reply,
             cacheIndex = QStringLiteral("1"), tag = QStringLiteral("Tag"), term = QStringLiteral("@@TERM"),
             vondrel = QStringLiteral("VONDREL"), server = QStringLiteral("KASTRUM"),
             context = QStringLiteral("bench_gateway"), id = QStringLiteral("RID00000001")] {
                sink.ZEBReplyPrivate(rs, rss, ci, reply, cacheIndex, tag, term, vondrel, server, context, id);
            },
            Qt::QueuedConnection);
        return true;
    });
}

double noWait(GatewayClient &client, BenchSink &sink, qint64 count)
{
    BenchRequest r = exampleRequest();
    return BenchTiming::chainedPerSecond(count, sink.next, [&] {
        QObject *callback = &sink;
        QString request = r.request;
        if (client.ZEBSendPrivate(callback, r.context, r.ci, request, r.qdxName, r.cacheIndex, r.tag, r.term, r.key,
                                  r.vondrel, r.server, r.optional, r.requestId)
            != 0) {
            std::fprintf(stderr, "send failed\n");
            return false;
        }
        return true;
    });
}

double waited(GatewayClient &client, qint64 count)
{
    BenchRequest r = exampleRequest();
    bool failed = false;
    const qint64 ns = BenchTiming::nanoseconds([&] {
        for (qint64 i = 0; i < count && !failed; ++i) {
            qint16 status = -1, subStatus = -1;
            QString request = r.request;
            QVariant cacheIndex = r.cacheIndex;
            client.ZEBSendPrivateWait(status, subStatus, r.context, r.ci, request, r.qdxName, cacheIndex, r.tag, r.term,
                                      r.key, r.vondrel, r.server, r.optional, r.timeout);
            if (status != 0) {
                std::fprintf(stderr, "waited send answered %d/%d\n", status, subStatus);
                failed = true;
            }
        }
    });
    return failed ? 0 : BenchTiming::perSecond(count, ns);
}
// Nanoseconds to take the directives out of `text`, best of three.
qint64 stripNs(const QString &text)
{
    qint64 best = -1;
    for (int round = 0; round < 3; ++round) {
        QString request = text;
        request.detach();
        const qint64 ns = BenchTiming::nanoseconds([&] { RequestDirectives::take(request); });
        best = best < 0 ? ns : std::min(best, ns);
    }
    return best;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 count = std::max<qint64>(1000, args.value(1, QStringLiteral("100000")).toLongLong());
    const int rounds = std::max(1, args.value(2, QStringLiteral("3")).toInt());

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    BenchSink sink;
    // Warm up: caches, first allocations.
    baseline(sink, 1000);
    noWait(*client, sink, 1000);
    waited(*client, 1000);

    double best[3] = {0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        best[0] = std::max(best[0], baseline(sink, count));
        best[1] = std::max(best[1], noWait(*client, sink, count));
        best[2] = std::max(best[2], waited(*client, count / 4));
    }
    if (best[1] <= 0 || best[2] <= 0)
        return 1;

    const double noWaitCost = best[0] / best[1];
    const double waitedCost = best[0] / best[2];
    std::printf("bench_gateway: %lld round trips per round, best of %d rounds (reply ZEBReplyPrivate, 11 arguments)\n",
                static_cast<long long>(count), rounds);
    std::printf("  baseline  queued invokeMethod          %12.0f round trips/s  %7.2f us each\n", best[0],
                1e6 / best[0]);
    std::printf("  no-wait   ZEBSendPrivate -> callback   %12.0f round trips/s  %7.2f us each  %5.2fx baseline\n",
                best[1], 1e6 / best[1], noWaitCost);
    std::printf("  waited    ZEBSendPrivateWait           %12.0f round trips/s  %7.2f us each  %5.2fx baseline\n",
                best[2], 1e6 / best[2], waitedCost);
    std::printf("  target: no-wait at most 3x baseline: %s\n", noWaitCost <= 3.0 ? "met" : "NOT met");
    std::printf("  (check %lld)\n", static_cast<long long>(sink.check() % 1000));

    // Directive stripping is linear: a request of the largest size, all directives, against one of
    // plain text with a single directive at its end (one scan, one copy), same run.
    const QString unit = QStringLiteral("!noreply ");
    const QString allDirectives = unit.repeated(int(GatewayStatus::MaxRequestLength / unit.size()));
    const QString plain = QString(allDirectives.size() - unit.size(), u'x') + unit;
    const qint64 plainNs = std::max<qint64>(1, stripNs(plain));
    const qint64 directivesNs = stripNs(allDirectives);
    std::printf("bench_gateway: directives taken out of %lld characters, best of 3\n",
                static_cast<long long>(allDirectives.size()));
    std::printf("  baseline  plain text, one directive   %9.2f ms\n", double(plainNs) / 1e6);
    std::printf("  all       %lld directives         %9.2f ms  %5.1fx baseline\n",
                static_cast<long long>(allDirectives.size() / unit.size()), double(directivesNs) / 1e6,
                double(directivesNs) / double(plainNs));
    return 0;
}

#include "bench_gateway.moc"
