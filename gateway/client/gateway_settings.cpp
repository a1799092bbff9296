/*
 * Forwards each process-wide setting to the transport that keeps it: the token-file switch to
 * SessionTokenFile and the no-wait deadline to NatsGateway. Nothing is stored here.
 */
#include "gateway/client/gateway_settings.h"

#include "gateway/transport/nats_gateway.h"
#include "gateway/transport/session_token_file.h"

namespace GatewaySettings {

void setSessionTokensKeptBetweenRuns(bool kept)
{
    SessionTokenFile::setEnabled(kept);
}

bool sessionTokensKeptBetweenRuns()
{
    return SessionTokenFile::enabled();
}

void setNoWaitDeadlineMs(int milliseconds)
{
    NatsGateway::setNoWaitDeadlineMs(milliseconds);
}

int noWaitDeadlineMs()
{
    return NatsGateway::noWaitDeadlineMs();
}

} // namespace GatewaySettings
