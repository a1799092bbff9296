#pragma once

#include <memory>

class GatewayClient;

// The client object every program gets: each call goes where its QDX name leads, to the embedded
// gateway or, for nats:// and tls:// names, to the network gateway.
namespace RoutedGateway {
std::unique_ptr<GatewayClient> createClient();
} // namespace RoutedGateway
