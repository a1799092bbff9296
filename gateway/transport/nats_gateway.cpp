/*
 * Makes the network gateway's client objects and holds the process-wide no-wait deadline. The
 * first client made also registers, once per process, a request source that lets the statistics
 * window list and cancel outstanding no-wait requests across every open link.
 */
#include "gateway/transport/nats_gateway.h"

#include "gateway/core/gateway_error.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/nats_client.h"
#include "gateway/transport/nats_link.h"
#include "gateway/transport/nats_pending.h"

#include <sodium.h>

#include <atomic>
#include <mutex>

namespace {
using Nats::NatsLink;

std::atomic<int> noWaitDeadline{NatsGateway::DefaultNoWaitDeadlineMs};
} // namespace

namespace NatsGateway {
std::unique_ptr<GatewayClient> createClient()
{
    // Called for each client made; a negative result throws, and no client is made.
    if (sodium_init() < 0)
        throw GatewayError(GatewayErrors::NoApplication, QStringLiteral("The cryptography library cannot start"));
    // The statistics window lists and cancels the network gateway's outstanding requests too.
    static std::once_flag listed;
    std::call_once(listed, [] {
        GatewayStatistics::RequestSource source;
        source.list = [] {
            QList<OutstandingRequest> all;
            for (const auto &link : NatsLink::all())
                all += link->table().listNoWait();
            return all;
        };
        source.cancel = [](const QStringList &ids) {
            int count = 0;
            for (const auto &link : NatsLink::all()) {
                for (const auto &pending : link->table().takeIds(ids)) {
                    // One already answered, timed out or cancelled elsewhere is skipped and not
                    // counted.
                    if (pending->settled.exchange(true))
                        continue;
                    GatewayStatistics::instance().cancelled(pending->operation);
                    // The service is told with the request's own client identity, so it drops the
                    // work it holds for it.
                    NatsClient::tellService(*link, pending->gatewayKey, pending->clientContext, pending->requestId,
                                            pending->client);
                    ++count;
                }
            }
            return count;
        };
        GatewayStatistics::instance().addRequestSource(std::move(source));
    });
    return std::make_unique<NatsClient>();
}

void setNoWaitDeadlineMs(int milliseconds)
{
    // Zero or a negative value restores the default: -5 gives 120000.
    noWaitDeadline = milliseconds > 0 ? milliseconds : DefaultNoWaitDeadlineMs;
}

int noWaitDeadlineMs()
{
    return noWaitDeadline;
}
} // namespace NatsGateway
