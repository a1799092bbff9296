/*
 * Builds the embedded gateway's client and statistics objects. The first createClient() call
 * registers one request source with GatewayStatistics for the whole process. That source lists the
 * no-wait requests outstanding on every embedded host in send order, and cancels them by id.
 * createStats() returns an object whose Statistics() opens the window only after checking the
 * application and the calling thread.
 */
#include "gateway/transport/embedded_gateway.h"

#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_error.h"
#include "gateway/host/embedded_host.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/stats/statistics_window_hook.h"
#include "gateway/transport/embedded_client.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <mutex>

namespace {
class EmbeddedStats final : public GatewayStats
{
public:
    // Checks run in order: a QApplication must exist, the caller must be on its thread, and the
    // window hook must be present. The first check that fails throws.
    void Statistics() override
    {
        // Asked by class name, as the library links no widgets.
        QCoreApplication *application = QCoreApplication::instance();
        if (!application || !application->inherits("QApplication"))
            throw GatewayError(GatewayErrors::NoApplication,
                               QStringLiteral("The statistics window needs a running QApplication"));
        if (QThread::currentThread() != application->thread())
            throw GatewayError(GatewayErrors::WrongThread,
                               QStringLiteral("The statistics window can only be shown from the GUI thread"));
        if (!StatisticsWindowHook::open())
            throw GatewayError(GatewayErrors::NoApplication,
                               QStringLiteral("The statistics window is not part of this program"));
    }
};
} // namespace

namespace EmbeddedGateway {
std::unique_ptr<GatewayClient> createClient()
{
    // The statistics window lists and cancels the embedded hosts' outstanding requests.
    static std::once_flag listed;
    // call_once keeps later clients, on any thread, from registering the source a second time.
    std::call_once(listed, [] {
        GatewayStatistics::RequestSource source;
        source.list = [] {
            QList<GatewayStatistics::OutstandingRequest> all;
            for (const auto &host : EmbeddedHost::all())
                all += host->outstandingNoWait();
            // Each host returns its own list, and sorting by sequence merges them into the order
            // in which they were sent.
            std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.sequence < b.sequence; });
            return all;
        };
        source.cancel = [](const QStringList &ids) {
            int count = 0;
            for (const auto &host : EmbeddedHost::all()) {
                for (const auto &request : host->cancelIds(ids)) {
                    GatewayStatistics::instance().cancelled(request->operation);
                    ++count;
                }
            }
            return count;
        };
        GatewayStatistics::instance().addRequestSource(std::move(source));
    });
    return std::make_unique<EmbeddedClient>();
}

std::unique_ptr<GatewayStats> createStats()
{
    return std::make_unique<EmbeddedStats>();
}
} // namespace EmbeddedGateway
