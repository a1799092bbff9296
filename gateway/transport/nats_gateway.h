#pragma once

#include <memory>

class GatewayClient;

// The client side of a network gateway: QDX names of the form nats://host:port/GATEWAY and
// tls://host:port/GATEWAY reach the qdxd processes serving GATEWAY on that NATS server.
//
// Replies are delivered like the embedded gateway's: waited sends wait in a local event loop,
// no-wait replies reach the callback object by method name on its own thread. A no-wait request
// whose reply has not come within the no-wait deadline (120 s unless set otherwise) counts as
// timed out; a reply that comes after its request was cancelled or timed out is dropped and
// counted as late.
namespace NatsGateway {
inline constexpr int DefaultNoWaitDeadlineMs = 120 * 1000;
// Session operations and status queries wait this long for the service.
inline constexpr int ServiceTimeoutMs = 10 * 1000;

std::unique_ptr<GatewayClient> createClient();

void setNoWaitDeadlineMs(int milliseconds); // 0 restores the default
int noWaitDeadlineMs();
} // namespace NatsGateway
