#include "kelvo/console/console_state.h"

#include "gateway/client/gateway_client.h"

ConsoleState::ConsoleState() = default;
ConsoleState::~ConsoleState() = default;
