#pragma once

// The base of the tests of backend servers behind the network gateway: a NATS server of the test's
// own with two qdxd services on it, gateway QDX (simulation on) and gateway STRICT (simulation off,
// routes and a default server), a gateway client and a raw connection for wire-level requests.
#include "gateway/api/gateway_client.h"
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/backend_router.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QJsonObject>
#include <QObject>

#include <memory>
#include <optional>

// Every request the router forwarded has ended one way or is still in flight.
bool balanced(const BackendRouter::Counts &c);
QString countsText(const BackendRouter::Counts &c);

class BackendTest : public QObject
{
    Q_OBJECT
protected:
    NatsServerFixture m_server;
    std::unique_ptr<QdxdService> m_service; // gateway QDX: simulation on
    std::unique_ptr<QdxdService> m_strict;  // gateway STRICT: simulation off, routes, default server
    std::unique_ptr<GatewayClient> m_client;
    Nats::Connection m_raw; // the test's own connection, for wire-level requests

    GatewayCalls::Fields srv(const QString &server, const QString &request,
                             const QString &gateway = QStringLiteral("QDX")) const;
    QString errorText(qint16 status, qint16 subStatus) const;
    // A request as a client puts it on the wire, with the deadline it says, and the service's reply.
    std::optional<Wire::Message> ask(const QString &gateway, const QString &server, const QString &text,
                                     qint64 deadlineMs, int waitMs = 5000);
    // A service protocol request (`$SRV.…`) and its JSON answer; empty when none came.
    QJsonObject discover(const QByteArray &subject);
    // The client's statistics and both routers balance; the last test function of each program.
    void verifyEverythingBalances();

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

private:
    int m_rawRequests = 0;
};
