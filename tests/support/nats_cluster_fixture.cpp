/*
 * Runs a cluster of NATS servers for tests. start names the servers n1 to nN, gives each a route
 * port of its own plus the routes of all, starts them in turn, and waits until JetStream answers
 * and can place a stream on every running server. The other checks open a short-lived client
 * connection to whichever servers run now. Through it they wait for a stream's copies to catch up,
 * find the server leading a stream, or ask that leader to step down. Server lists rotate the
 * server order, so a client can be given a different first server.
 */
#include "tests/support/nats_cluster_fixture.h"

#include "gateway/nats/nats_handles.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

namespace {
// A client connection to the running servers of the list, for the checks below; null when none takes it.
Nats::Connection connectTo(const QStringList &urls)
{
    QString error;
    Nats::Options options = Nats::makeOptions(urls.join(u','), false, QStringLiteral("cluster fixture"), &error);
    if (!options)
        return nullptr;
    // No reconnect and a one-second timeout keep each check short: a failing server fails the
    // check now, and the loops around it try again.
    natsOptions_SetAllowReconnect(options.get(), false);
    natsOptions_SetTimeout(options.get(), 1000);
    natsConnection *raw = nullptr;
    if (natsConnection_Connect(&raw, options.get()) != NATS_OK) {
        natsConnection_Destroy(raw);
        return nullptr;
    }
    return Nats::Connection(raw);
}
// Whether JetStream places a stream with a copy on each of `copies` servers yet (they join one by
// one after the leader is chosen); the trial stream is deleted again.
bool holdsCopies(jsCtx *context, int copies, QString *why)
{
    // With fewer than two servers the check is skipped and passes.
    if (copies < 2)
        return true;
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "FIXTURE_COPIES";
    const char *subjects[] = {"fixture.copies"};
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    // An in-memory trial stream asking for one copy per server; what is tested is its placement,
    // and no message is stored in it.
    config.Storage = js_MemoryStorage;
    config.Replicas = copies;
    jsStreamInfo *info = nullptr;
    const natsStatus status = js_AddStream(&info, context, &config, nullptr, nullptr);
    jsStreamInfo_Destroy(info);
    // Failure means the servers cannot host that many copies yet; why gets the reason and the
    // caller tries again.
    if (status != NATS_OK) {
        *why = QStringLiteral("no room for %1 copies yet: ").arg(copies) + Nats::errorText(status);
        return false;
    }
    // Deleted again so that the next trial can add it under the same name.
    js_DeleteStream(context, "FIXTURE_COPIES", nullptr, nullptr);
    return true;
}
} // namespace

NatsClusterFixture::NatsClusterFixture(int size)
{
    // The server fixtures are only made here; start configures and starts them.
    for (int i = 0; i < size; ++i)
        m_servers.push_back(std::make_unique<NatsServerFixture>());
}

NatsClusterFixture::~NatsClusterFixture()
{
    stop();
}

bool NatsClusterFixture::start(QString *error, int readyMs)
{
    // The route ports are held until each server starts, so no server's client port takes another's.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // Each probe listens on a port the system chooses, and these ports become the route ports.
    m_routePorts.clear();
    for (int i = 0; i < size(); ++i) {
        auto probe = std::make_unique<QTcpServer>();
        if (!probe->listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("no free port for the cluster's routes");
            return false;
        }
        m_routePorts.append(probe->serverPort());
        held.push_back(std::move(probe));
    }
    QString routes;
    // Every server lists every route, its own included, so with three servers each configuration
    // has three nats-route lines.
    for (int port : std::as_const(m_routePorts))
        routes += QStringLiteral("    nats-route://127.0.0.1:%1\n").arg(port);
    for (int i = 0; i < size(); ++i) {
        // Server i is named n followed by i + 1, which streamLeader relies on to turn a leader's
        // name back into an index.
        server(i).setExtraConfig(QStringLiteral("server_name: n%1\n"
                                                "cluster {\n  name: qdxtest\n  listen: 127.0.0.1:%2\n"
                                                "  routes: [\n%3  ]\n}\n")
                                     .arg(i + 1)
                                     .arg(m_routePorts.at(i))
                                     .arg(routes));
        // Each probe is closed just before its own server starts, freeing that port for the
        // cluster listen while the other ports stay taken.
        held.at(size_t(i))->close();
        if (!server(i).start(error)) {
            *error = QStringLiteral("server n%1: ").arg(i + 1) + *error;
            return false;
        }
    }
    // The servers are running but may not form a cluster yet; this waits until JetStream answers.
    return waitForJetStream(readyMs, error);
}

void NatsClusterFixture::stop()
{
    for (auto &each : m_servers)
        each->stop();
}

bool NatsClusterFixture::restart(int index, QString *error)
{
    // A running server is left alone and true is returned.
    if (server(index).isRunning())
        return true;
    return server(index).start(error);
}

int NatsClusterFixture::indexOfPort(int port) const
{
    // Returns -1 when no server has that port.
    for (int i = 0; i < size(); ++i) {
        if (m_servers.at(size_t(i))->port() == port)
            return i;
    }
    return -1;
}

QString NatsClusterFixture::serverList(int first) const
{
    QStringList entries;
    // Starts at server first and wraps around: with three servers and first 1, the order is
    // servers 1, 2, 0.
    for (int i = 0; i < size(); ++i)
        entries.append(QStringLiteral("127.0.0.1:%1").arg(m_servers.at(size_t((first + i) % size()))->port()));
    return entries.join(u',');
}

QString NatsClusterFixture::qdxName(const QString &gateway) const
{
    return QStringLiteral("nats://") + serverList(0) + u'/' + gateway;
}

// first lets each qdxd of the cluster be given a different server to try first.
QStringList NatsClusterFixture::qdxdArguments(const QString &gateway, int first) const
{
    // Every qdxd of the cluster reads the same key file, so a session opened through one is proven
    // to the others.
    return {QStringLiteral("--server"),   QStringLiteral("nats://") + serverList(first),
            QStringLiteral("--gateway"),  gateway,
            QStringLiteral("--key-file"), m_servers.front()->keyFile()};
}

QStringList NatsClusterFixture::runningUrls() const
{
    // Only running servers, so the checks made after a stop connect to the rest.
    QStringList running;
    for (const auto &each : m_servers) {
        if (each->isRunning())
            running.append(each->url());
    }
    return running;
}

bool NatsClusterFixture::waitForJetStream(int ms, QString *error) const
{
    // The loop runs at least once, even with ms 0, and sleeps 200 ms between tries.
    const QDeadlineTimer deadline(ms);
    // last holds the latest reason and ends up in the error; it keeps this text when no connection
    // is ever made.
    QString last = QStringLiteral("no server is running");
    do {
        const QStringList running = runningUrls();
        // A new connection each round, to whichever servers run at that moment.
        if (const Nats::Connection connection = connectTo(running)) {
            jsCtx *raw = nullptr;
            jsOptions options;
            jsOptions_Init(&options);
            // Each JetStream request waits at most one second, so a single try stays short.
            options.Wait = 1000;
            if (natsConnection_JetStream(&raw, connection.get(), &options) == NATS_OK) {
                const Nats::JetStream context(raw);
                jsAccountInfo *info = nullptr;
                jsErrCode code = jsErrCode(0);
                const natsStatus status = js_GetAccountInfo(&info, context.get(), nullptr, &code);
                jsAccountInfo_Destroy(info);
                // Ready only when the account info answers and a stream fits one copy on each
                // running server; with two of three servers running, two copies are tried.
                if (status == NATS_OK && holdsCopies(context.get(), int(running.size()), &last))
                    return true;
                // When holdsCopies fails, it has already written last.
                if (status != NATS_OK)
                    last = Nats::errorText(status);
            }
        }
        // Also sleeps after a failed connection, so a stopped cluster is polled every 200 ms until
        // the deadline.
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    *error = QStringLiteral("JetStream of the cluster did not answer: ") + last;
    return false;
}

bool NatsClusterFixture::waitForStreamWhole(const QString &stream, int ms, QString *error) const
{
    const QDeadlineTimer deadline(ms);
    QString last;
    do {
        const QStringList running = runningUrls();
        if (const Nats::Connection connection = connectTo(running)) {
            jsCtx *raw = nullptr;
            if (natsConnection_JetStream(&raw, connection.get(), nullptr) == NATS_OK) {
                const Nats::JetStream context(raw);
                jsStreamInfo *info = nullptr;
                const natsStatus status =
                    js_GetStreamInfo(&info, context.get(), stream.toUtf8().constData(), nullptr, nullptr);
                // A stream counts only once it reports a leader with a non-empty name.
                if (status == NATS_OK && info->Cluster && info->Cluster->Leader && *info->Cluster->Leader) {
                    int current = 0;
                    // Each listed replica that is current and online adds one.
                    for (int i = 0; i < info->Cluster->ReplicasLen; ++i) {
                        const jsPeerInfo *peer = info->Cluster->Replicas[i];
                        if (peer->Current && !peer->Offline)
                            ++current;
                    }
                    const int copies = int(info->Config->Replicas);
                    // The plus one is the leader: with three configured copies, a leader and two
                    // current replicas give 3 of 3 and return true.
                    last = QStringLiteral("%1 of %2 copies current").arg(current + 1).arg(copies);
                    jsStreamInfo_Destroy(info);
                    if (current + 1 == copies)
                        return true;
                } else {
                    // An OK status here means the stream exists but has no leader yet.
                    last = status == NATS_OK ? QStringLiteral("no leader") : Nats::errorText(status);
                    jsStreamInfo_Destroy(info);
                }
            }
        }
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    *error = QStringLiteral("stream %1 did not become whole: %2").arg(stream, last);
    return false;
}

int NatsClusterFixture::streamLeader(const QString &stream) const
{
    // Returns -1 when no running server takes the connection or JetStream cannot be reached.
    const Nats::Connection connection = connectTo(runningUrls());
    jsCtx *raw = nullptr;
    if (!connection || natsConnection_JetStream(&raw, connection.get(), nullptr) != NATS_OK)
        return -1;
    const Nats::JetStream context(raw);
    jsStreamInfo *info = nullptr;
    int leader = -1;
    if (js_GetStreamInfo(&info, context.get(), stream.toUtf8().constData(), nullptr, nullptr) == NATS_OK
        && info->Cluster && info->Cluster->Leader) {
        // Server names are n1..nN (see start()).
        const QString name = QString::fromUtf8(info->Cluster->Leader);
        // n2 gives index 1; a name whose rest is not a number gives 0 - 1 = -1, and any index
        // outside the cluster also becomes -1.
        if (name.startsWith(u'n'))
            leader = name.mid(1).toInt() - 1;
    }
    jsStreamInfo_Destroy(info);
    return leader >= 0 && leader < size() ? leader : -1;
}

bool NatsClusterFixture::moveStreamLeaderFrom(const QString &stream, int index, int ms, QString *error) const
{
    const QDeadlineTimer deadline(ms);
    // The JetStream API subject that asks the stream's leader to step down.
    const QByteArray subject = "$JS.API.STREAM.LEADER.STEPDOWN." + stream.toUtf8();
    do {
        const int leader = streamLeader(stream);
        // Done once another server leads; while no leader is known, the loop only waits and asks
        // again.
        if (leader >= 0 && leader != index)
            return true;
        if (leader == index) {
            if (const Nats::Connection connection = connectTo(runningUrls())) {
                natsMsg *reply = nullptr;
                // The reply is not examined: the next round reads the leader again to see whether
                // it moved.
                natsConnection_Request(&reply, connection.get(), subject.constData(), "", 0, 2000);
                natsMsg_Destroy(reply);
            }
        }
        // 300 ms between rounds, until the deadline runs out.
        QThread::msleep(300);
    } while (!deadline.hasExpired());
    *error = QStringLiteral("server %1 still leads stream %2").arg(index).arg(stream);
    return false;
}
