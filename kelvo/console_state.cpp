/*
 * Defined here, where GatewayClient's full type is included, for the unique_ptr members.
 */
#include "kelvo/console_state.h"

#include "gateway/client/gateway_client.h"

ConsoleState::ConsoleState() = default;
ConsoleState::~ConsoleState() = default;
