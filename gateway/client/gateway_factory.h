#pragma once

#include <functional>
#include <memory>

class GatewayClient;
class GatewayStats;

// Where every program gets its gateway objects. By default they are served by the embedded gateway,
// or by a network gateway for nats:// and tls:// names.
// The makers are process-wide on purpose: they are the seam where tests script the library, as the
// console and the samples make their client deep inside a window. A test installs its maker before it
// builds the window and restores the default after; programs never call them
// (docs/architecture.md, "Process-wide settings").
namespace GatewayFactory {
using ClientMaker = std::function<std::unique_ptr<GatewayClient>()>;
using StatsMaker = std::function<std::unique_ptr<GatewayStats>()>;

std::unique_ptr<GatewayClient> createClient();
std::unique_ptr<GatewayStats> createStats();

// An empty maker restores the default.
void setClientMaker(ClientMaker maker);
void setStatsMaker(StatsMaker maker);
} // namespace GatewayFactory
