// Backend servers behind the network gateway: qdxd routes SRV requests (and routed ZEB ones) to servers
// of a class on NATS, maps their replies and faults, refuses names that would reach another subject,
// sends cancel notices, and answers the service protocol; the server API serves a class.
#include "gateway/server/backend_protocol.h"
#include "gateway/server/backend_server.h"
#include "tests/support/gateway_calls.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_status.h"
#include "kelvo/main_ui.h"
#include "kelvo/main_window.h"
#include "gateway/transport/nats_handles.h"
#include "tests/support/nats_server_fixture.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "gateway/wire/wire_message.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace GatewayCalls;

namespace {
// A backend written with nothing but the NATS C client, as a backend in another language would be:
// records what it received and answers as the test tells it.
class RawBackend final
{
public:
    // One message as the backend received it; reply stays empty when the message had no reply
    // subject.
    struct Seen
    {
        QByteArray subject;
        QByteArray body;
        QHash<QByteArray, QByteArray> headers;
        QByteArray reply;
    };
    using Behaviour = std::function<void(natsConnection *, natsMsg *)>;

    // Connects on its own options, then subscribes with on() as the handler and this as the
    // closure. With a queue name it joins that queue group (Backend::QueueGroup by default); with
    // nullptr it is a plain subscriber that sees every message. The 5 s flush makes the server
    // acknowledge the subscription before true is returned, so a request sent right after cannot
    // miss it. Returns false if the options, the connect, the subscribe or the flush fail.
    bool start(const QString &url, const QByteArray &subject, Behaviour behaviour, const char *queue = Backend::QueueGroup)
    {
        m_behaviour = std::move(behaviour);
        QString error;
        Nats::Options options = Nats::makeOptions(url, false, QStringLiteral("raw-backend"), &error);
        natsConnection *connection = nullptr;
        if (!options || natsConnection_Connect(&connection, options.get()) != NATS_OK)
            return false;
        // The connection is held before subscribing, so stop() releases it even when the
        // subscription fails.
        m_connection.reset(connection);
        natsSubscription *raw = nullptr;
        const natsStatus status = queue ? natsConnection_QueueSubscribe(&raw, connection, subject.constData(), queue, &RawBackend::on, this)
                                        : natsConnection_Subscribe(&raw, connection, subject.constData(), &RawBackend::on, this);
        m_subscription.reset(raw);
        return status == NATS_OK && natsConnection_FlushTimeout(connection, 5000) == NATS_OK;
    }
    ~RawBackend() { stop(); }
    // Draining stops new deliveries and lets messages already received finish in on(), waiting up
    // to 2 s. The subscription is then released before the connection.
    void stop()
    {
        if (m_subscription && natsSubscription_IsValid(m_subscription.get())
            && natsSubscription_Drain(m_subscription.get()) == NATS_OK)
            natsSubscription_WaitForDrainCompletion(m_subscription.get(), 2000);
        m_subscription.reset();
        m_connection.reset();
    }
    // Returns a copy under the mutex, because on() appends from the NATS client's delivery thread.
    QList<Seen> seen() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_seen;
    }
    int count() const { return int(seen().size()); }
    natsConnection *connection() const { return m_connection.get(); }

    // Publishes body to the subject to, with each header set on the message before it is sent. The
    // message has no reply subject of its own and is wrapped in a Nats::Message handle for the
    // rest of the call.
    static void answer(natsConnection *connection, const QByteArray &to, const QByteArray &body,
                       const QList<std::pair<const char *, QByteArray>> &headers = {})
    {
        natsMsg *raw = nullptr;
        natsMsg_Create(&raw, to.constData(), nullptr, body.constData(), int(body.size()));
        const Nats::Message message(raw);
        for (const auto &[name, value] : headers)
            natsMsgHeader_Set(raw, name, value.constData());
        natsConnection_PublishMsg(connection, raw);
    }

private:
    // The handler for each delivered message records its subject, body, reply subject and every
    // header, then runs the behaviour with the raw message. The message is wrapped in a handle for
    // the whole call, so the behaviour can use it only while on() runs. A behaviour that answers
    // later copies the reply subject first, as cancelSendsNotice does.
    static void on(natsConnection *connection, natsSubscription *, natsMsg *raw, void *closure)
    {
        const Nats::Message message(raw);
        auto *self = static_cast<RawBackend *>(closure);
        Seen seen;
        seen.subject = natsMsg_GetSubject(raw);
        seen.body = QByteArray(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
        seen.reply = natsMsg_GetReply(raw) ? QByteArray(natsMsg_GetReply(raw)) : QByteArray();
        const char **keys = nullptr;
        int count = 0;
        // The key array comes from the NATS client and is freed below; when the call fails, no
        // headers are recorded.
        if (natsMsgHeader_Keys(raw, &keys, &count) == NATS_OK) {
            for (int i = 0; i < count; ++i) {
                const char *value = nullptr;
                natsMsgHeader_Get(raw, keys[i], &value);
                // A header without a value is stored as an empty array.
                seen.headers.insert(keys[i], value ? QByteArray(value) : QByteArray());
            }
            free(keys);
        }
        {
            const QMutexLocker lock(&self->m_mutex);
            self->m_seen.append(seen);
        }
        // The behaviour runs outside the lock, so it and other threads may call seen() and count()
        // meanwhile.
        if (self->m_behaviour)
            self->m_behaviour(connection, raw);
    }

    Nats::Connection m_connection;
    Nats::Subscription m_subscription;
    Behaviour m_behaviour;
    // Mutable so the const seen() can lock it.
    mutable QMutex m_mutex;
    QList<Seen> m_seen;
};

// Each forwarded request must be accounted for exactly once: answered, faulted, without
// responders, given up, cancelled or still in flight. Late replies are left out of the sum because
// they arrive for requests already counted, as backendAnswersTwice shows.
bool balanced(const BackendRouter::Counts &c)
{
    return c.forwarded == c.answered + c.faults + c.noResponders + c.gaveUp + c.cancelled + c.inFlight;
}

// Every counter, late included, on one line for failure messages.
QString countsText(const BackendRouter::Counts &c)
{
    return QStringLiteral("forwarded %1 answered %2 faults %3 noResponders %4 gaveUp %5 cancelled %6 inFlight %7 late %8")
        .arg(c.forwarded)
        .arg(c.answered)
        .arg(c.faults)
        .arg(c.noResponders)
        .arg(c.gaveUp)
        .arg(c.cancelled)
        .arg(c.inFlight)
        .arg(c.late);
}

// qdx serve as a process of the test's own, stopped however the test ends.
class ServeProcess final
{
public:
    // A process still running when the test ends is killed, with up to 3 s to exit, so a failing
    // test leaves no server behind.
    ~ServeProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Runs QDX_BINARY serve with the arguments and reads standard error in 50 ms steps for up to
    // 10 s, until it contains "serving class". If the process fails to start, exits or never
    // prints that, error gets the start error or all the standard error read so far, and false is
    // returned.
    bool start(const QStringList &arguments, QString *error)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(QDX_BINARY), QStringList{QStringLiteral("serve")} + arguments);
        if (!m_process.waitForStarted(5000)) {
            *error = m_process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(50);
            m_log += m_process.readAllStandardError();
            if (m_log.contains("serving class"))
                return true;
        }
        m_log += m_process.readAllStandardError();
        *error = QString::fromLocal8Bit(m_log);
        return false;
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
};
} // namespace

// One NATS server and two qdxd services serve all tests, built in initTestCase: QDX simulates
// classes without a backend, while STRICT does not and has routes and a default server. m_client
// sends as a client of the gateway, and m_raw puts wire messages on NATS directly. Counters carry
// over between tests, so tests compare against counts taken before they act.
class TestBackend : public QObject
{
    Q_OBJECT

private:
    // Started in initTestCase and shared by every test.
    NatsServerFixture m_server;
    std::unique_ptr<QdxdService> m_service; // gateway QDX: simulation on
    std::unique_ptr<QdxdService> m_strict;  // gateway STRICT: simulation off, routes, default server
    std::unique_ptr<GatewayClient> m_client;
    Nats::Connection m_raw;                 // the test's own connection, for wire-level requests

    // Fields for a send to the named gateway's QDX name, carrying the server and request given and
    // a 10 s timeout.
    Fields srv(const QString &server, const QString &request, const QString &gateway = QStringLiteral("QDX")) const
    {
        Fields f;
        f.qdxName = m_server.qdxName(gateway);
        f.server = server;
        f.request = request;
        f.timeout = QStringLiteral("10");
        return f;
    }

    QString errorText(qint16 status, qint16 subStatus) const
    {
        return m_client->ErrorText(status, subStatus);
    }

    // A request as a client puts it on the wire, with the deadline it says, and the service's reply.
    std::optional<Wire::Message> ask(const QString &gateway, const QString &server, const QString &text,
                                     qint64 deadlineMs, int waitMs = 5000)
    {
        // A waited SRVSendWait request with a fixed client, context, vondrel and key and a fresh
        // RAW<n> id, so the backend sees exactly these fields.
        Wire::Message message;
        message.type = Wire::Type::Request;
        message.client = QStringLiteral("0123456789abcdef0123456789abcdef");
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
        // Waits up to waitMs for the service's answer on the gateway's request subject, built from
        // the lower-cased name. A time-out or any other failure gives nullopt, so a test can tell
        // no reply from a reply that carries a status.
        const natsStatus status = natsConnection_Request(&raw, m_raw.get(), Wire::requestSubject(gateway.toLower()).constData(),
                                                         encoded.constData(), int(encoded.size()), waitMs);
        const Nats::Message reply(raw);
        if (status != NATS_OK)
            return std::nullopt;
        return Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message;
    }
    // Numbers the RAW request ids across the whole test case.
    int m_rawRequests = 0;

    // Sends an empty request to a service-protocol subject and parses the answer as a JSON object;
    // the object is empty if nothing answers within 5 s.
    QJsonObject discover(const QByteArray &subject)
    {
        natsMsg *raw = nullptr;
        const natsStatus status = natsConnection_RequestString(&raw, m_raw.get(), subject.constData(), "", 5000);
        const Nats::Message reply(raw);
        if (status != NATS_OK)
            return {};
        return QJsonDocument::fromJson(Nats::payload(raw)).object();
    }

private Q_SLOTS:
    // Starts the NATS server and the QDX service with defaults, then writes a config file for
    // STRICT and parses it together with command-line options. It checks that simulate,
    // default_server and [routes] came through. The client and the raw connection come last, once
    // both services are listening.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = m_server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.sessionStore = false;
        m_service = std::make_unique<QdxdService>(options);
        QVERIFY2(m_service->start(&error), qPrintable(error));

        // The file only has to last until parse reads it; the directory is removed when this
        // function returns.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("qdxd.conf"));
        QFile conf(file);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // Simulation off, Server * mapped to the class billing, and two routes to subjects outside
        // qdx.*: one for that class and one for the ZEB word PING.
        conf.write("simulate = false\ndefault_server = billing\n\n[routes]\nbilling = acme.billing.v2\nzeb.ping = acme.ping\n");
        conf.close();
        auto strict = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file, QStringLiteral("--server"),
                                          m_server.url(), QStringLiteral("--gateway"), QStringLiteral("STRICT"),
                                          QStringLiteral("--no-session-store")},
                                         &error);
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

    void cleanupTestCase()
    {
        // The client goes before the services it talks to, and the raw connection last.
        m_client.reset();
        m_strict.reset();
        m_service.reset();
        m_raw.reset();
    }

    // Our own server API answers a class: every header arrives as the protocol names it, and the reply's
    // text and routing names come back, waited and no-wait.
    void serverApiAnswersWaitedAndNoWait()
    {
        // received is shared with the handler and is touched only under mutex in this test.
        QMutex mutex;
        QList<Backend::Incoming> received;
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("Payroll");
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start(
                     [&](const Backend::Incoming &request, const Backend::Responder &responder) {
                         {
                             const QMutexLocker lock(&mutex);
                             received.append(request);
                         }
                         Backend::Answer answer;
                         answer.text = QStringLiteral("PAID ") + request.text;
                         answer.vondrel = QStringLiteral("V9");
                         responder.answer(answer);
                     },
                     &error),
                 qPrintable(error));
        // The class is lower-cased in the subject, so Payroll is served on qdx.qdx.srv.payroll.
        QCOMPARE(server.subject(), QByteArray("qdx.qdx.srv.payroll"));

        qint16 sub = 0;
        QString user = QStringLiteral("OPER1"), password = QStringLiteral("pw"), zeb = QStringLiteral("ZB7"),
                node = QStringLiteral("N1");
        QVariant name = m_server.qdxName(QStringLiteral("QDX"));
        // The session supplies the user and ZEB id that reach the backend as user and zebId below.
        QCOMPARE(m_client->StartSession(user, password, zeb, node, sub, name), qint16(0));

        // Accented text checks that the request and the reply keep every character through the
        // gateway.
        Fields f = srv(QStringLiteral("PAYROLL"), QStringLiteral("RUN 42 \u00e9t\u00e9"));
        // Time before the send, the lower bound for the deadline the backend receives.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QCOMPARE(f.request, QStringLiteral("PAID RUN 42 \u00e9t\u00e9"));
        QCOMPARE(f.vondrel.toString(), QStringLiteral("V9"));
        QCOMPARE(f.server.toString(), QStringLiteral("PAYROLL")); // absent in the reply: as sent

        {
            const QMutexLocker lock(&mutex);
            QCOMPARE(received.size(), 1);
            const Backend::Incoming &in = received.first();
            QCOMPARE(in.text, QStringLiteral("RUN 42 \u00e9t\u00e9"));
            QCOMPARE(in.gateway, QStringLiteral("QDX"));
            QCOMPARE(in.kind, QStringLiteral("SRV"));
            QCOMPARE(in.server, QStringLiteral("PAYROLL"));
            QCOMPARE(in.vondrel, QStringLiteral("*"));
            QCOMPARE(in.key, QStringLiteral("KEY1.1"));
            QCOMPARE(in.context, QStringLiteral("Test.1"));
            QVERIFY(in.requestId.startsWith(u"NET"));
            QCOMPARE(in.user, QStringLiteral("OPER1"));
            QCOMPARE(in.zebId, QStringLiteral("ZB7"));
            // The client's deadline: no earlier than the send, no later than its wait allows (and the
            // gateway's own default when the client does not say).
            QVERIFY2(in.deadlineMs >= before && in.deadlineMs <= before + 10 * 1000 + 2000,
                     qPrintable(QString::number(in.deadlineMs - before)));
        }

        RecordingCallback sink;
        // A lower-case server name: the class still resolves to payroll, and the no-wait reply
        // hands back the name as sent, in argument 4.
        Fields n = srv(QStringLiteral("payroll"), QStringLiteral("LIST"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, n), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        const RecordingCallback::Call &call = sink.calls.first();
        QCOMPARE(call.method, QByteArray("SRVReply"));
        QCOMPARE(call.args.at(0).value<qint16>(), qint16(0));
        QCOMPARE(call.args.at(2).toString(), QStringLiteral("PAID LIST"));
        QCOMPARE(call.args.at(3).toString(), QStringLiteral("V9"));
        QCOMPARE(call.args.at(4).toString(), QStringLiteral("payroll"));
        QCOMPARE(call.args.at(6).toString(), n.requestId.toString());
        QCOMPARE(m_client->StopSession(sub, name), qint16(0));

        server.stop();
        // Both requests, waited and no-wait, were counted by the server.
        QCOMPARE(server.stats().requests, quint64(2));
        const auto counts = m_service->backendCounts();
        QVERIFY2(balanced(counts), qPrintable(countsText(counts)));
    }

    // A nonzero status of the backend's own: its words are the error text.
    void backendStatusCarriesItsWords()
    {
        RawBackend backend;
        // Subscribes in the default queue group on the subject qdxd uses for class HR.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.hr", [](natsConnection *nc, natsMsg *m) {
            // Status 12/3 and a server name go in headers; the body becomes the error text rather
            // than the reply text.
            RawBackend::answer(nc, natsMsg_GetReply(m), "Employee 42 not found",
                               {{"Qdx-Status", "12"}, {"Qdx-Substatus", "3"}, {"Qdx-Server", "HR-2"}});
        }));
        // First over the wire with a 5 s deadline, to see the reply's raw fields, then through the
        // client, whose ErrorText yields the backend's words for 12/3.
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("HR"), QStringLiteral("FIND 42"), 5000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(12));
        QCOMPARE(reply->subStatus, qint64(3));
        QCOMPARE(reply->errorText, QStringLiteral("Employee 42 not found"));
        QCOMPARE(reply->server, QStringLiteral("HR-2"));
        // qdxd passed the client's deadline on to the backend as a header.
        QCOMPARE(backend.seen().first().headers.value("Qdx-Deadline").isEmpty(), false);

        Fields f = srv(QStringLiteral("HR"), QStringLiteral("FIND 42"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(12));
        QCOMPARE(f.replySubStatus, qint16(3));
        QCOMPARE(errorText(12, 3), QStringLiteral("Employee 42 not found"));
    }

    void twoBackendsShareTheLoad()
    {
        // Atomic because each server's handler increments its counter on its own thread.
        std::atomic<int> first{0}, second{0};
        // Builds a server for class SHARED whose handler counts its calls and echoes the text; it
        // yields null when start fails, so the QVERIFY below catches it.
        auto makeServer = [&](std::atomic<int> &counter) {
            Backend::Server::Options options;
            options.gateway = m_server.qdxName(QStringLiteral("QDX"));
            options.serverClass = QStringLiteral("SHARED");
            auto server = std::make_unique<Backend::Server>(options);
            QString error;
            const bool started = server->start(
                [&counter](const Backend::Incoming &request, const Backend::Responder &responder) {
                    ++counter;
                    responder.answer({0, 0, request.text, {}, {}});
                },
                &error);
            return started ? std::move(server) : nullptr;
        };
        auto a = makeServer(first);
        auto b = makeServer(second);
        QVERIFY(a && b);
        RecordingCallback sink;
        // Sixty no-wait sends to one class served by two members of the same queue group; both
        // must get some, and the two counts must add up to sixty.
        constexpr int Requests = 60;
        for (int i = 0; i < Requests; ++i) {
            Fields f = srv(QStringLiteral("SHARED"), QStringLiteral("N%1").arg(i));
            QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        }
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), Requests, Patience);
        QCOMPARE(first + second, Requests);
        QVERIFY2(first > 0 && second > 0, qPrintable(QStringLiteral("%1 / %2").arg(first.load()).arg(second.load())));
    }

    // No backend: NATS says so at once; the simulation answers, or with it off a status naming the class.
    void noBackendSimulatedOrRefusedAtOnce()
    {
        // The timer bounds both sends to 5 s, half the 10 s timeout, so neither waited out its
        // timeout.
        QElapsedTimer timer;
        timer.start();
        Fields f = srv(QStringLiteral("NOBODY"), QStringLiteral("VARS"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        // The QDX gateway's simulation answers for a class with no backend.
        QVERIFY(f.request.contains(u"SERVERCLASS=KASTRUM"));

        Fields r = srv(QStringLiteral("NOBODY"), QStringLiteral("VARS"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, r), qint16(0));
        // STRICT refuses at once with BackendFailed/NoBackend, and the error text quotes the
        // class.
        QCOMPARE(r.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(r.replySubStatus, GatewayStatus::NoBackend);
        QVERIFY2(errorText(r.replyStatus, r.replySubStatus).contains(u"\"NOBODY\""),
                 qPrintable(errorText(r.replyStatus, r.replySubStatus)));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        const auto counts = m_strict->backendCounts();
        // qdxd counted the no-responders answer from NATS.
        QVERIFY(counts.noResponders >= 1);
        QVERIFY2(balanced(counts), qPrintable(countsText(counts)));
    }

    void backendFaults_data()
    {
        // Each row gives a reply body, one header with its value, the substatus expected and a
        // phrase the error text must contain.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("subStatus");
        QTest::addColumn<QString>("says");
        QTest::newRow("status not a number") << QByteArray("x") << QByteArray("Qdx-Status") << QByteArray("abc")
                                             << int(GatewayStatus::BadBackendReply) << "Qdx-Status \"abc\"";
        QTest::newRow("status out of range") << QByteArray("x") << QByteArray("Qdx-Status") << QByteArray("70000")
                                             << int(GatewayStatus::BadBackendReply) << "-32768 to 32767";
        QTest::newRow("substatus a fraction") << QByteArray("x") << QByteArray("Qdx-Substatus") << QByteArray("1.5")
                                              << int(GatewayStatus::BadBackendReply) << "Qdx-Substatus";
        QTest::newRow("body not UTF-8") << QByteArray("caf\xc3\x28 \xff") << QByteArray() << QByteArray()
                                        << int(GatewayStatus::BadBackendReply) << "UTF-8";
        QTest::newRow("header not UTF-8") << QByteArray("ok") << QByteArray("Qdx-Server") << QByteArray("\xff\xfe")
                                          << int(GatewayStatus::BadBackendReply) << "Qdx-Server";
        // One byte over MaxReplySize.
        QTest::newRow("body past the limit") << QByteArray(GatewayStatus::MaxReplySize + 1, 'x') << QByteArray()
                                             << QByteArray() << int(GatewayStatus::BackendReplyTooLarge) << "larger";
        // A Nats-Service-Error header marks the reply as a service error, with its words as the
        // text.
        QTest::newRow("service error") << QByteArray() << QByteArray("Nats-Service-Error") << QByteArray("database down")
                                       << int(GatewayStatus::BackendServiceError) << "database down";
    }
    // The backend sends the row's reply to the request; qdxd must map it to BackendFailed with the
    // row's substatus and count exactly one more fault.
    void backendFaults()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, subStatus);
        QFETCH(QString, says);
        RawBackend backend;
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.faulty", [&](natsConnection *nc, natsMsg *m) {
            QList<std::pair<const char *, QByteArray>> headers;
            if (!header.isEmpty())
                headers.append(std::pair<const char *, QByteArray>(header.constData(), value));
            // A service error also carries its code header, since the service protocol sends the
            // two together.
            if (header == "Nats-Service-Error")
                headers.append(std::pair<const char *, QByteArray>("Nats-Service-Error-Code", "503"));
            RawBackend::answer(nc, natsMsg_GetReply(m), body, headers);
        }));
        const auto before = m_service->backendCounts();
        Fields f = srv(QStringLiteral("FAULTY"), QStringLiteral("GO"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(f.replySubStatus, qint16(subStatus));
        const QString text = errorText(f.replyStatus, f.replySubStatus);
        QVERIFY2(text.contains(says), qPrintable(text));
        const auto after = m_service->backendCounts();
        QCOMPARE(after.faults, before.faults + 1);
        QVERIFY2(balanced(after), qPrintable(countsText(after)));
    }

    // A second answer never reaches the client: it is dropped and counted late.
    void backendAnswersTwice()
    {
        RawBackend backend;
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.twice", [](natsConnection *nc, natsMsg *m) {
            RawBackend::answer(nc, natsMsg_GetReply(m), "first");
            RawBackend::answer(nc, natsMsg_GetReply(m), "second");
        }));
        const auto before = m_service->backendCounts();
        // The client's own late count must not move, because qdxd drops the second answer before
        // it reaches the client.
        const qint64 clientLate = GatewayStatistics::instance().snapshot().total.late;
        RecordingCallback sink;
        Fields f = srv(QStringLiteral("TWICE"), QStringLiteral("GO"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        // Waits a little longer to see that no second callback follows.
        QTest::qWait(100);
        QCOMPARE(sink.calls.size(), 1);
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("first"));
        QCOMPARE(GatewayStatistics::instance().snapshot().total.late, clientLate);
    }

    // A slow backend: the gateway gives up at the client's deadline, tells the backend, and drops the
    // reply that comes after; a waited client sees its own time-out.
    void slowBackendPastTheDeadline()
    {
        std::atomic<int> answered{0};
        // A plain subscriber on the class's .cancel subject catches the notice qdxd sends when it
        // gives up.
        RawBackend cancels;
        QVERIFY(cancels.start(m_server.url(), "qdx.qdx.srv.slow.cancel", {}, nullptr));
        RawBackend backend;
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.slow", [&](natsConnection *nc, natsMsg *m) {
            const QByteArray reply = natsMsg_GetReply(m);
            // Sleeps 1.5 s inside the callback, far past the 300 ms deadline, before answering.
            QThread::msleep(1500);
            RawBackend::answer(nc, reply, "too late");
            ++answered;
        }));
        const auto before = m_service->backendCounts();
        QElapsedTimer timer;
        timer.start();
        // A 300 ms deadline and a 1 s wait: qdxd gives up without answering, so the request itself
        // times out.
        const auto reply = ask(QStringLiteral("QDX"), QStringLiteral("SLOW"), QStringLiteral("WORK"), 300, 1000);
        QVERIFY(!reply); // nothing comes: the client itself says it timed out
        QTRY_COMPARE_WITH_TIMEOUT(answered.load(), 1, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        const auto after = m_service->backendCounts();
        QCOMPARE(after.gaveUp, before.gaveUp + 1);
        QVERIFY2(balanced(after), qPrintable(countsText(after)));
        QTRY_COMPARE_WITH_TIMEOUT(cancels.count(), 1, Patience);
        // The notice carries the same request id the backend received.
        QCOMPARE(cancels.seen().first().headers.value("Qdx-Request-Id"), backend.seen().first().headers.value("Qdx-Request-Id"));

        Fields f = srv(QStringLiteral("SLOW"), QStringLiteral("WORK"));
        // A 1 s timeout, shorter than the backend's 1.5 s, so the waited client reports
        // TimedOut/TimedOutWaiting itself.
        f.timeout = QStringLiteral("1");
        timer.restart();
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QVERIFY2(f.replyStatus == GatewayStatus::TimedOut, qPrintable(f.request + QString::number(timer.elapsed())));
        QCOMPARE(f.replySubStatus, GatewayStatus::TimedOutWaiting);
    }

    // Names that would reach another subject never leave the gateway, and no field can add a header.
    void subjectInjectionRefused_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("vondrel");
        QTest::addColumn<int>("subStatus");
        const int token = GatewayStatus::NotASubjectToken;
        QTest::newRow("dot") << "payroll.admin" << "*" << token;
        QTest::newRow("star") << "pay*" << "*" << token;
        QTest::newRow("greater") << ">" << "*" << token;
        QTest::newRow("inner greater") << "a>b" << "*" << token;
        QTest::newRow("blank") << "pay roll" << "*" << token;
        QTest::newRow("tab") << "pay\troll" << "*" << token;
        QTest::newRow("newline") << "pay\nroll" << "*" << token;
        QTest::newRow("control") << QStringLiteral("pay\u0001roll") << "*" << token;
        // 129 characters is too long for a token.
        QTest::newRow("too long") << QString(129, u'p') << "*" << token;
        // A CR LF in vondrel would begin a new header; it is refused as FieldNotCarried instead.
        QTest::newRow("header injection") << "PAYROLL" << "V\r\nQdx-User: root" << int(GatewayStatus::FieldNotCarried);
    }
    // A plain subscriber on every srv subject of every gateway would see anything that leaked.
    // After a flush and 50 ms it must still have seen nothing.
    void subjectInjectionRefused()
    {
        QFETCH(QString, server);
        QFETCH(QString, vondrel);
        QFETCH(int, subStatus);
        RawBackend spy;
        QVERIFY(spy.start(m_server.url(), "qdx.*.srv.>", {}, nullptr));
        Fields f = srv(server, QStringLiteral("GO"));
        f.vondrel = vondrel;
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, GatewayStatus::BackendFailed);
        QCOMPARE(f.replySubStatus, qint16(subStatus));
        QVERIFY(!errorText(f.replyStatus, f.replySubStatus).isEmpty());
        QCOMPARE(natsConnection_FlushTimeout(spy.connection(), 2000), NATS_OK);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
    }

    void tokenRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "PAYROLL" << true;
        QTest::newRow("dash underscore") << "pay-roll_2" << true;
        QTest::newRow("accented") << QStringLiteral("caf\u00e9") << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "qdx.x" << false;
        QTest::newRow("star") << "*" << false;
        QTest::newRow("greater") << ">" << false;
        QTest::newRow("blank") << "a b" << false;
        // A non-breaking space counts as a blank.
        QTest::newRow("nbsp") << QStringLiteral("a\u00a0b") << false;
        QTest::newRow("delete") << QStringLiteral("a\u007fb") << false;
        // A single NUL character.
        QTest::newRow("nul") << QString(QChar(0)) << false;
    }
    // The same rule for server classes and gateway names, in qdxd and in the server API.
    void tokenRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // tokenProblem returns an empty text for a valid name, and the server API's start must
        // agree with it.
        QCOMPARE(Backend::tokenProblem(text, QStringLiteral("The name")).isEmpty(), valid);
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = text;
        options.discovery = false;
        Backend::Server server(options);
        QString error;
        const bool started = server.start([](const Backend::Incoming &, const Backend::Responder &) {}, &error);
        // Blanks at either end are trimmed from a class; inside they are refused like the rest.
        QCOMPARE(started, valid);
        server.stop(0);
    }

    // The four routes use a wildcard, an empty token, a dotted class and a blank; each must fail
    // parse with an error naming [routes].
    void routeSettingsRefuseBadSubjects()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("bad.conf"));
        for (const QByteArray &route : {QByteArray("billing = acme.*"), QByteArray("billing = acme..v2"),
                                        QByteArray("bill.ing = acme.v2"), QByteArray("billing = acme >")}) {
            QFile conf(file);
            QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Truncate rewrites the same file for each route.
            conf.write("gateways = QDX\n[routes]\n" + route + "\n");
            conf.close();
            QString error;
            QVERIFY2(!QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file}, &error), route.constData());
            QVERIFY2(error.contains(u"[routes]"), qPrintable(error));
        }
    }

    // Routes reach an existing service by its own subject; Server "*" goes to the default class.
    void routesAndDefaultServer()
    {
        // Billing listens in a queue group of its own on the route's subject; a request to that
        // subject reaches it whatever the group.
        RawBackend billing;
        QVERIFY(billing.start(m_server.url(), "acme.billing.v2", [](natsConnection *nc, natsMsg *m) {
            RawBackend::answer(nc, natsMsg_GetReply(m), "billed");
        }, "any-group"));
        RawBackend ping;
        QVERIFY(ping.start(m_server.url(), "acme.ping", [](natsConnection *nc, natsMsg *m) {
            RawBackend::answer(nc, natsMsg_GetReply(m), "PONG from acme");
        }));
        // Server * on STRICT goes to the default class billing, which the route sends to
        // acme.billing.v2; the Qdx-Server header carries the class, not the subject.
        Fields f = srv(QStringLiteral("*"), QStringLiteral("CHARGE 7"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QCOMPARE(f.request, QStringLiteral("billed"));
        QCOMPARE(billing.seen().first().headers.value("Qdx-Server"), QByteArray("billing"));

        Fields z = srv(QStringLiteral("*"), QStringLiteral("PING now"), QStringLiteral("STRICT"));
        // A ZEB request whose first word PING has a route is forwarded with kind ZEB, the word as
        // Qdx-Type and the whole text as the body.
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, z), qint16(0));
        QCOMPARE(z.replyStatus, qint16(0));
        QCOMPARE(z.request, QStringLiteral("PONG from acme"));
        QCOMPARE(ping.seen().first().headers.value("Qdx-Kind"), QByteArray("ZEB"));
        QCOMPARE(ping.seen().first().headers.value("Qdx-Type"), QByteArray("PING"));
        QCOMPARE(ping.seen().first().body, QByteArray("PING now"));

        // ZEB words without a route stay with the simulation, also with it off for server classes.
        Fields v = srv(QStringLiteral("*"), QStringLiteral("VERSION"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, v), qint16(0));
        QCOMPARE(v.replyStatus, qint16(0));

        // INFO on each gateway lists its routes and its default class, and says how classes
        // without a backend are handled.
        Fields info = srv(QString(), QStringLiteral("INFO"), QStringLiteral("STRICT"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, info), qint16(0));
        const QString text = info.request;
        QVERIFY2(text.contains(u"Route: BILLING -> acme.billing.v2") && text.contains(u"Route: ZEB PING -> acme.ping")
                     && text.contains(u"Server *: class billing") && text.contains(u"Classes without a backend: refused"),
                 qPrintable(text));
        Fields plain = srv(QString(), QStringLiteral("INFO"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, plain), qint16(0));
        QVERIFY2(plain.request.contains(u"Classes without a backend: answered by the simulation"),
                 qPrintable(plain.request));

        Fields version = srv(QString(), QStringLiteral("VERSION"));
        QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, version), qint16(0));
        QVERIFY2(version.request.contains(u"network service qdxd"), qPrintable(version.request));
    }

    // CancelRequest drops the reply and tells the backend, which may stop working on it.
    void cancelSendsNotice()
    {
        // The reply subject is written by the backend's callback and read here, both under mutex.
        QByteArray replyTo;
        QMutex mutex;
        RawBackend cancels;
        QVERIFY(cancels.start(m_server.url(), "qdx.qdx.srv.hold.cancel", {}, nullptr));
        RawBackend backend;
        // The backend only records the reply subject and leaves the request unanswered.
        QVERIFY(backend.start(m_server.url(), "qdx.qdx.srv.hold", [&](natsConnection *, natsMsg *m) {
            const QMutexLocker lock(&mutex);
            replyTo = natsMsg_GetReply(m);
        }));
        RecordingCallback sink;
        Fields f = srv(QStringLiteral("HOLD"), QStringLiteral("LONG JOB"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
        // Waits until the backend holds the request before cancelling it.
        QTRY_COMPARE_WITH_TIMEOUT(backend.count(), 1, Patience);
        const auto before = m_service->backendCounts();
        QString context = f.context;
        QVariant id = f.requestId;
        QVariant name = f.qdxName;
        // Cancelling the pending request returns 1.
        QCOMPARE(m_client->CancelRequest(context, id, name), 1);
        QTRY_COMPARE_WITH_TIMEOUT(cancels.count(), 1, Patience);
        const RawBackend::Seen notice = cancels.seen().first();
        QCOMPARE(notice.headers.value("Qdx-Request-Id"), f.requestId.toString().toUtf8());
        QCOMPARE(notice.headers.value("Qdx-Context"), QByteArray("Test.1"));
        QCOMPARE(m_service->backendCounts().cancelled, before.cancelled + 1);
        {
            const QMutexLocker lock(&mutex);
            // An answer after the cancel is counted late by qdxd, and the sink gets no call.
            RawBackend::answer(backend.connection(), replyTo, "done anyway");
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->backendCounts().late, before.late + 1, Patience);
        QTest::qWait(100);
        QCOMPARE(sink.calls.size(), 0);
        QVERIFY2(balanced(m_service->backendCounts()), qPrintable(countsText(m_service->backendCounts())));
    }

    // The service protocol's discovery answers of qdxd and of a server of our API parse as its JSON.
    void discoveryAnswers()
    {
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("LEDGER");
        options.name = QStringLiteral("ledger-svc");
        options.version = QStringLiteral("2.1.0");
        Backend::Server server(options);
        QString error;
        // Answers status 9 to BAD, so of the two requests one counts as an error in the stats.
        QVERIFY2(server.start([](const Backend::Incoming &request, const Backend::Responder &responder) {
            responder.answer({request.text == u"BAD" ? qint16(9) : qint16(0), 0, QStringLiteral("ok"), {}, {}});
        }, &error), qPrintable(error));
        for (const char *request : {"GOOD", "BAD"}) {
            Fields f = srv(QStringLiteral("LEDGER"), QString::fromLatin1(request));
            QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        }

        const QRegularExpression version(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
        // PING and STATS address the service by name; INFO by name and id.
        const QJsonObject ping = discover("$SRV.PING.ledger-svc");
        QCOMPARE(ping.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.ping_response"));
        QCOMPARE(ping.value(u"name").toString(), QStringLiteral("ledger-svc"));
        QCOMPARE(ping.value(u"id").toString(), server.serviceId());
        QCOMPARE(ping.value(u"version").toString(), QStringLiteral("2.1.0"));
        QVERIFY(ping.value(u"metadata").isObject());

        const QJsonObject info = discover("$SRV.INFO.ledger-svc." + server.serviceId().toUtf8());
        QCOMPARE(info.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.info_response"));
        const QJsonObject endpoint = info.value(u"endpoints").toArray().first().toObject();
        QCOMPARE(endpoint.value(u"subject").toString(), QStringLiteral("qdx.qdx.srv.ledger"));
        QCOMPARE(endpoint.value(u"queue_group").toString(), QStringLiteral("qdx-srv"));
        QCOMPARE(endpoint.value(u"name").toString(), QStringLiteral("LEDGER"));

        const QJsonObject stats = discover("$SRV.STATS.ledger-svc");
        QCOMPARE(stats.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.stats_response"));
        QVERIFY(QDateTime::fromString(stats.value(u"started").toString(), Qt::ISODateWithMs).isValid());
        const QJsonObject counted = stats.value(u"endpoints").toArray().first().toObject();
        // Two requests, one of them with a nonzero status counted as an error.
        QCOMPARE(counted.value(u"num_requests").toInteger(), qint64(2));
        QCOMPARE(counted.value(u"num_errors").toInteger(), qint64(1));
        QVERIFY(counted.value(u"processing_time").toInteger() > 0);
        QVERIFY(counted.contains(u"average_processing_time") && counted.contains(u"last_error"));

        const QJsonObject qdxd = discover("$SRV.STATS.qdxd");
        QCOMPARE(qdxd.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.stats_response"));
        QCOMPARE(qdxd.value(u"name").toString(), QStringLiteral("qdxd"));
        QVERIFY(version.match(qdxd.value(u"version").toString()).hasMatch());
        const QJsonObject gateway = qdxd.value(u"endpoints").toArray().first().toObject();
        // Both qdxd services answer under the same name, so the first endpoint may belong to
        // either gateway.
        QVERIFY(gateway.value(u"subject").toString() == u"qdx.qdx.req" || gateway.value(u"subject").toString() == u"qdx.strict.req");
        QCOMPARE(gateway.value(u"queue_group").toString(), QStringLiteral("qdxd"));
        QVERIFY(gateway.value(u"num_requests").toInteger() > 0);
        const QJsonObject qdxdInfo = discover("$SRV.INFO.qdxd");
        QCOMPARE(qdxdInfo.value(u"type").toString(), QStringLiteral("io.nats.micro.v1.info_response"));
        // One endpoint per qdxd service.
        QCOMPARE(qdxdInfo.value(u"endpoints").toArray().size(), 1);
    }

    // Kelvo, unchanged: Server typed into its field, the backend's reply block shown, waited and no-wait.
    void kelvoShowsTheBackendsReply()
    {
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("PAYROLL");
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start([](const Backend::Incoming &request, const Backend::Responder &responder) {
            responder.answer({0, 0, QStringLiteral("PAYROLL RUN DONE FOR ") + request.text, {}, {}});
        }, &error), qPrintable(error));

        MainWindow::Options windowOptions;
        windowOptions.showBanner = false;
        MainWindow window(windowOptions);
        MainUi &ui = window.ui();
        // The window sends SRV VARS to class PAYROLL through the QDX gateway, waited first and
        // then no-wait.
        ui.QDXName->setText(m_server.qdxName(QStringLiteral("QDX")));
        const int line = ui.send_type[0]->findText(QStringLiteral("SRV VARS"));
        QVERIFY(line >= 0);
        ui.send_type[0]->setCurrentIndex(line);
        ui.serverclass->setText(QStringLiteral("PAYROLL"));
        ui.Waited->setChecked(true);
        ui.ZEBSendOle->click();
        // The waited click returns with status 0 and the backend's text in the receive box.
        QCOMPARE(ui.pnlStatus->text(), QStringLiteral("0"));
        QVERIFY2(ui.receive->toPlainText().contains(u"PAYROLL RUN DONE FOR VARS"), qPrintable(ui.receive->toPlainText()));
        QVERIFY2(ui.receive->toPlainText().contains(u"PAYROLL"), qPrintable(ui.receive->toPlainText()));

        ui.Waited->setChecked(false);
        ui.receive->clear();
        ui.ZEBSendOle->click();
        // The no-wait reply arrives later, so the box is polled until it shows.
        QTRY_VERIFY_WITH_TIMEOUT(ui.receive->toPlainText().contains(u"PAYROLL RUN DONE FOR VARS"), Patience);
        QCOMPARE(server.stats().requests, quint64(2));
    }

    // qdx serve --exec: the request on standard input and its fields in the environment, the output as
    // the reply, the exit code as the status; a command that fails, hangs past the deadline, prints too
    // much, or cannot start.
    void serveExec()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("payroll.sh"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script splits the first line into its first word and the rest. FAIL prints and exits
        // 7, HANG sleeps 30 s, BIG prints 5000000 x characters, and anything else prints the words
        // with QDX_SERVER and QDX_REQUEST_ID from the environment.
        file.write("#!/bin/sh\n"
                   "read -r what rest\n"
                   "case \"$what\" in\n"
                   "  FAIL) echo \"no payroll for $rest\"; exit 7 ;;\n"
                   "  HANG) sleep 30 ;;\n"
                   "  BIG) head -c 5000000 /dev/zero | tr '\\0' x ;;\n"
                   "  *) printf 'GOT %s %s for %s id %s' \"$what\" \"$rest\" \"$QDX_SERVER\" \"$QDX_REQUEST_ID\" ;;\n"
                   "esac\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        ServeProcess serve;
        QString error;
        // Concurrency 1 runs one command at a time, which lets the HANG case show that the slot is
        // freed at the deadline.
        QVERIFY2(serve.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")), QStringLiteral("--class"),
                              QStringLiteral("SCRIPT"), QStringLiteral("--concurrency"), QStringLiteral("1"),
                              QStringLiteral("--exec"), script},
                             &error),
                 qPrintable(error));

        // Shell characters in the request reach the script as data on standard input and come back
        // literally, $HOME unexpanded.
        auto reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("RUN march; rm -rf $HOME"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(0));
        QVERIFY2(reply->text.startsWith(u"GOT RUN march; rm -rf $HOME for SCRIPT id RAW"), qPrintable(reply->text));

        // Exit code 7 becomes the status, and the output becomes the error text.
        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("FAIL april"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(7));
        QCOMPARE(reply->errorText, QStringLiteral("no payroll for april"));

        // Output past the limit gives status 253 and an error text naming 4194304; deadline and
        // wait are 20 s so the large output has time.
        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("BIG"), 20000, 20000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(253));
        QVERIFY2(reply->errorText.contains(u"4194304"), qPrintable(reply->errorText));

        // Killed at its deadline: the one command slot is free again long before the sleep would end.
        QElapsedTimer timer;
        timer.start();
        // An 800 ms deadline with a 1.5 s wait gives no answer, yet the next request is answered
        // well within 10 s although the sleep lasts 30 s.
        QVERIFY(!ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("HANG"), 800, 1500));
        reply = ask(QStringLiteral("QDX"), QStringLiteral("SCRIPT"), QStringLiteral("AFTER hang"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(0));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));

        // A command that does not exist still lets serve start for the class, and its request gets
        // status 254.
        ServeProcess missing;
        QVERIFY2(missing.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")), QStringLiteral("--class"),
                                QStringLiteral("MISSING"), QStringLiteral("--exec"), dir.filePath(QStringLiteral("nope"))},
                               &error),
                 qPrintable(error));
        reply = ask(QStringLiteral("QDX"), QStringLiteral("MISSING"), QStringLiteral("X"), 10000);
        QVERIFY(reply);
        QCOMPARE(reply->status, qint64(254));

        // terminate ends serve with exit code 0.
        serve.process().terminate();
        QVERIFY(serve.process().waitForFinished(15000));
        QCOMPARE(serve.process().exitCode(), 0);
    }

    // --echo returns the request text, and --reply-file returns the file's content for any
    // request, here UTF-8 with an é.
    void serveEchoAndReplyFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("reply.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("canned \xc3\xa9");
        file.close();
        ServeProcess echo, canned;
        QString error;
        QVERIFY2(echo.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")), QStringLiteral("--class"),
                             QStringLiteral("ECHO"), QStringLiteral("--echo")}, &error), qPrintable(error));
        QVERIFY2(canned.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")), QStringLiteral("--class"),
                               QStringLiteral("CANNED"), QStringLiteral("--reply-file"), path}, &error), qPrintable(error));
        Fields f = srv(QStringLiteral("ECHO"), QStringLiteral("say this"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.request, QStringLiteral("say this"));
        Fields c = srv(QStringLiteral("CANNED"), QStringLiteral("anything"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, c), qint16(0));
        QCOMPARE(c.request, QStringLiteral("canned \u00e9"));
        // Bad command lines are refused before anything is served.
        for (const QStringList &bad : {QStringList{QStringLiteral("--class"), QStringLiteral("X"), QStringLiteral("--echo")},
                                       QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                                                   QStringLiteral("--class"), QStringLiteral("a.b"), QStringLiteral("--echo")},
                                       QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                                                   QStringLiteral("--class"), QStringLiteral("X")},
                                       QStringList{QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                                                   QStringLiteral("--class"), QStringLiteral("X"), QStringLiteral("--concurrency"),
                                                   QStringLiteral("0"), QStringLiteral("--echo")}}) {
            QProcess process;
            process.start(QStringLiteral(QDX_BINARY), QStringList{QStringLiteral("serve")} + bad);
            // A missing gateway, a dotted class, no answer mode, or concurrency 0: each makes
            // serve exit with 2 or 3 before serving.
            QVERIFY(process.waitForFinished(10000));
            QVERIFY2(process.exitCode() == 2 || process.exitCode() == 3, qPrintable(bad.join(u' ')));
        }
    }

    // A backend killed during a run: the run's summary balances, and only requests in flight then end
    // without a reply (timed out); the rest are answered, by the backend or at once with 6/1.
    void backendKilledDuringRun()
    {
        QTemporaryDir dir;
        const QString lines = dir.filePath(QStringLiteral("work.txt"));
        QFile file(lines);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A single line: an SRV WORK request.
        file.write("SRV WORK\n");
        file.close();
        ServeProcess backend;
        QString error;
        // serve on STRICT runs four at a time, each request answered by sh, which sleeps 50 ms and
        // echoes its input.
        QVERIFY2(backend.start({QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("STRICT")), QStringLiteral("--class"),
                                QStringLiteral("WORKER"), QStringLiteral("--concurrency"), QStringLiteral("4"),
                                QStringLiteral("--exec"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                QStringLiteral("sleep 0.05; cat")},
                               &error),
                 qPrintable(error));
        QProcess run;
        // qdx run sends that line no-wait with concurrency 4, a 1 s timeout, for 5 s, and prints a
        // JSON summary; max-errors is set high so the error replies after the kill do not end it.
        run.start(QStringLiteral(QDX_BINARY),
                  {QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--gateway"),
                   m_server.qdxName(QStringLiteral("STRICT")), QStringLiteral("--server"), QStringLiteral("WORKER"),
                   QStringLiteral("--no-wait"), QStringLiteral("--concurrency"), QStringLiteral("4"), QStringLiteral("--timeout"),
                   QStringLiteral("1"), QStringLiteral("--duration"), QStringLiteral("5"), QStringLiteral("--max-errors"),
                   QStringLiteral("100000"), lines});
        QVERIFY(run.waitForStarted(5000));
        // The requests in flight at the kill wait out their 1 s time-out; the run goes on long after
        // that, so later requests find no backend.
        QTest::qWait(1000);
        // Killed about 1 s into the 5 s run.
        backend.process().kill();
        QVERIFY(run.waitForFinished(30000));
        const QJsonObject summary = QJsonDocument::fromJson(run.readAllStandardOutput()).object();
        QVERIFY2(summary.value(u"balanced").toBool(), qPrintable(QJsonDocument(summary).toJson()));
        QVERIFY(summary.value(u"replied").toInt() > 4);
        // Only the requests in flight at the kill, at most four, may time out.
        QVERIFY2(summary.value(u"timedOut").toInt() <= 4, qPrintable(QJsonDocument(summary).toJson()));
        QCOMPARE(summary.value(u"failed").toInt(), 0);
        QVERIFY(summary.value(u"errorReplies").toInt() > 0); // after the kill: 6/1 at once
        QVERIFY2(balanced(m_strict->backendCounts()), qPrintable(countsText(m_strict->backendCounts())));
    }

    // QtTest runs slots in declaration order, so this checks, after every other test, that the
    // client's totals and both services' counts still balance.
    void statisticsBalance()
    {
        const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
        QVERIFY2(snapshot.total.balances(), qPrintable(balanceText(snapshot.total)));
        QVERIFY2(balanced(m_service->backendCounts()), qPrintable(countsText(m_service->backendCounts())));
        QVERIFY2(balanced(m_strict->backendCounts()), qPrintable(countsText(m_strict->backendCounts())));
    }
};

QTEST_MAIN(TestBackend)
#include "test_backend.moc"
