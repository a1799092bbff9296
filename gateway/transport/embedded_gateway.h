#pragma once

#include <memory>

class GatewayClient;
class GatewayStats;

// The gateway simulated inside the process: one instance per QDX name.
namespace EmbeddedGateway {
std::unique_ptr<GatewayClient> createClient();
std::unique_ptr<GatewayStats> createStats();
} // namespace EmbeddedGateway
