/*
 * Hands out gateway objects. Each create call uses the maker installed through the matching setter
 * when it is not empty, and otherwise falls back to RoutedGateway for clients and EmbeddedGateway
 * for statistics.
 */
#include "gateway/client/gateway_factory.h"

#include "gateway/api/gateway_client.h"
#include "gateway/transport/embedded_gateway.h"
#include "gateway/transport/routed_gateway.h"

namespace GatewayFactory {
namespace {
ClientMaker &clientMaker()
{
    // A function-local static is built on first use, so it exists whenever a setter or create call
    // first needs it.
    static ClientMaker maker;
    return maker;
}
StatsMaker &statsMaker()
{
    static StatsMaker maker;
    return maker;
}
} // namespace

std::unique_ptr<GatewayClient> createClient()
{
    if (clientMaker())
        return clientMaker()();
    return RoutedGateway::createClient();
}

std::unique_ptr<GatewayStats> createStats()
{
    if (statsMaker())
        return statsMaker()();
    return EmbeddedGateway::createStats();
}

void setClientMaker(ClientMaker maker)
{
    clientMaker() = std::move(maker);
}

void setStatsMaker(StatsMaker maker)
{
    statsMaker() = std::move(maker);
}
} // namespace GatewayFactory
