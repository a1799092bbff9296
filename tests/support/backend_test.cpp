/*
 * Implements the backend test base. initTestCase starts the test's NATS server, the QDX service
 * from plain options and the STRICT service from options parsed out of a written config file, then
 * the gateway client and a raw connection. cleanupTestCase tears these down again. Between the
 * two, test functions build request fields with srv, put hand-made wire requests on the bus with
 * ask, and query service endpoints with discover. They finish with verifyEverythingBalances, which
 * checks the client statistics and both services' router counts.
 */
#include "tests/support/backend_test.h"
#include "tests/support/test_files.h"

#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_operation.h"
#include "gateway/host/host_reply.h"
#include "qdxd/qdxd_options.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace GatewayCalls;

bool balanced(const BackendRouter::Counts &c)
{
    // late is left out of the sum: forwarded 5 with answered 3, faults 1 and inFlight 1 balances
    // whatever late says.
    return c.forwarded == c.answered + c.faults + c.noResponders + c.gaveUp + c.cancelled + c.inFlight;
}

QString countsText(const BackendRouter::Counts &c)
{
    return QStringLiteral(
               "forwarded %1 answered %2 faults %3 noResponders %4 gaveUp %5 cancelled %6 inFlight %7 late %8")
        .arg(c.forwarded)
        .arg(c.answered)
        .arg(c.faults)
        .arg(c.noResponders)
        .arg(c.gaveUp)
        .arg(c.cancelled)
        .arg(c.inFlight)
        .arg(c.late);
}

Fields BackendTest::srv(const QString &server, const QString &request, const QString &gateway) const
{
    Fields f;
    // The QDX name comes from the fixture for the named gateway, QDX unless the caller names
    // STRICT; every other field keeps its Fields default.
    f.qdxName = m_server.qdxName(gateway);
    f.server = server;
    f.request = request;
    f.timeout = QStringLiteral("10");
    return f;
}

QString BackendTest::errorText(qint16 status, qint16 subStatus) const
{
    return m_client->ErrorText(status, subStatus);
}

std::optional<Wire::Message> BackendTest::ask(const QString &gateway, const QString &server, const QString &text,
                                              qint64 deadlineMs, int waitMs)
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The counter goes up before use, so the first raw request is RAW1, the next RAW2, and so on
    // for the life of the test object.
    message.requestId = QStringLiteral("RAW%1").arg(++m_rawRequests);
    message.operation = int(GatewayOperation::SRVSendWait);
    message.kind = int(HostReply::Kind::Srv);
    message.waited = 1;
    message.deadlineMs = deadlineMs;
    message.clientContext = QStringLiteral("Raw.1");
    message.request = text;
    message.server = server;
    message.vondrel = QStringLiteral("*");
    message.key = QStringLiteral("KEY1.1");
    const QByteArray encoded = Wire::encode(message);
    natsMsg *raw = nullptr;
    // Sent on the request subject built from the gateway's lower-cased name; waitMs bounds the
    // wait, and any status but NATS_OK, such as no reply in time, gives nullopt.
    const natsStatus status =
        natsConnection_Request(&raw, m_raw.get(), Wire::requestSubject(gateway.toLower()).constData(),
                               encoded.constData(), int(encoded.size()), waitMs);
    // The wrapper is made from raw before the status check, so it is in place on both return
    // paths.
    const Nats::Message reply(raw);
    if (status != NATS_OK)
        return std::nullopt;
    return Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message;
}

QJsonObject BackendTest::discover(const QByteArray &subject)
{
    natsMsg *raw = nullptr;
    // An empty payload to the given subject, with a five-second wait.
    const natsStatus status = natsConnection_RequestString(&raw, m_raw.get(), subject.constData(), "", 5000);
    const Nats::Message reply(raw);
    if (status != NATS_OK)
        return {};
    // A payload that is not a JSON object also gives an empty object, since QJsonDocument::object
    // returns an empty one then.
    return QJsonDocument::fromJson(Nats::payload(raw)).object();
}

void BackendTest::initTestCase()
{
    QString error;
    // A failed QVERIFY leaves initTestCase at once, so later members may stay null;
    // cleanupTestCase only resets them.
    QVERIFY2(m_server.start(&error), qPrintable(error));
    QdxdOptions options;
    options.server = m_server.url();
    options.gateways = {QStringLiteral("QDX")};
    options.sessionStore = false;
    m_service = std::make_unique<QdxdService>(options);
    QVERIFY2(m_service->start(&error), qPrintable(error));

    // The temporary directory and its file last until this function returns, and parse is called
    // while they exist.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qdxd.conf"));
    QVERIFY(TestFiles::write(
        file,
        "simulate = false\ndefault_server = billing\n\n[routes]\nbilling = acme.billing.v2\nzeb.ping = acme.ping\n"));
    auto strict = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file,
                                      QStringLiteral("--server"), m_server.url(), QStringLiteral("--gateway"),
                                      QStringLiteral("STRICT"), QStringLiteral("--no-session-store")},
                                     &error);
    // These checks show the file was read: simulation off, the default server and the zeb.ping
    // route all come from it, not from the command line.
    QVERIFY2(strict, qPrintable(error));
    QVERIFY(!strict->simulate);
    QCOMPARE(strict->defaultServer, QStringLiteral("billing"));
    QCOMPARE(strict->routes.value(QStringLiteral("zeb.ping")), QByteArray("acme.ping"));
    m_strict = std::make_unique<QdxdService>(*strict);
    QVERIFY2(m_strict->start(&error), qPrintable(error));

    m_client = GatewayFactory::createClient();
    Nats::Options rawOptions = Nats::makeOptions(m_server.url(), false, QStringLiteral("test"), &error);
    natsConnection *connection = nullptr;
    QCOMPARE(natsConnection_Connect(&connection, rawOptions.get()), NATS_OK);
    m_raw.reset(connection);
}

void BackendTest::cleanupTestCase()
{
    // The client is reset first, the two services after it and the raw connection last.
    m_client.reset();
    m_strict.reset();
    m_service.reset();
    m_raw.reset();
}

void BackendTest::verifyEverythingBalances()
{
    // Checks the client's statistics first, then the router counts of QDX and of STRICT; each
    // failure message carries the figures.
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    QVERIFY2(snapshot.total.balances(), qPrintable(balanceText(snapshot.total)));
    QVERIFY2(balanced(m_service->backendCounts()), qPrintable(countsText(m_service->backendCounts())));
    QVERIFY2(balanced(m_strict->backendCounts()), qPrintable(countsText(m_strict->backendCounts())));
}
