/*
 * Both EmbeddedGateway factories throw a GatewayError with code ObjectMissing instead of returning
 * an object, so callers must expect that exception.
 */
#include "embedded_gateway.h"

#include "gateway_client.h"
#include "gateway_error.h"

// Placeholder until the embedded gateway lands.
namespace EmbeddedGateway {
std::unique_ptr<GatewayClient> createClient()
{
    throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("The embedded gateway is not available"));
}
std::unique_ptr<GatewayStats> createStats()
{
    throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("The embedded gateway is not available"));
}
} // namespace EmbeddedGateway
