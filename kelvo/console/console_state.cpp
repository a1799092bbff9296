#include "console_state.h"

#include "gateway_client.h"

ConsoleState::ConsoleState() = default;
ConsoleState::~ConsoleState() = default;
