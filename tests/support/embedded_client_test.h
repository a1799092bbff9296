#pragma once

// The base of the tests that drive the embedded gateway through GatewayClient: each test function
// gets a client of its own.
#include "gateway/api/gateway_client.h"
#include "gateway/transport/embedded_gateway.h"

#include <QObject>

#include <memory>

class EmbeddedClientTest : public QObject
{
    Q_OBJECT
protected:
    std::unique_ptr<GatewayClient> m_client;

private Q_SLOTS:
    void init() { m_client = EmbeddedGateway::createClient(); }
};
