#pragma once

#include <functional>
#include <memory>

class GatewayClient;
class GatewayStats;

// Where every program gets its gateway objects. By default they are served by the embedded gateway;
// tests install their own makers to script the library.
namespace GatewayFactory {
using ClientMaker = std::function<std::unique_ptr<GatewayClient>()>;
using StatsMaker = std::function<std::unique_ptr<GatewayStats>()>;

std::unique_ptr<GatewayClient> createClient();
std::unique_ptr<GatewayStats> createStats();

// An empty maker restores the default.
void setClientMaker(ClientMaker maker);
void setStatsMaker(StatsMaker maker);
} // namespace GatewayFactory
