#pragma once

#include "tests/support/nats_server_fixture.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Several nats-servers of the test's own as one cluster: each a NatsServerFixture (free loopback
// port, generated config, JetStream in its own folder) with a server name and routes to the others.
// start() returns once JetStream has a leader and every server has joined it, so a test can make
// its replicated buckets at once. Stopped by
// the destructor at the latest.
class NatsClusterFixture final
{
public:
    explicit NatsClusterFixture(int size = 3);
    ~NatsClusterFixture();
    NatsClusterFixture(const NatsClusterFixture &) = delete;
    NatsClusterFixture &operator=(const NatsClusterFixture &) = delete;

    // Starts every server and waits (at most `readyMs`) until JetStream answers; false with `error`.
    bool start(QString *error, int readyMs = 30000);
    void stop();

    int size() const { return int(m_servers.size()); }
    NatsServerFixture &server(int index) { return *m_servers.at(size_t(index)); }
    // Starts a stopped or killed server again on its ports, with what its JetStream folder holds.
    bool restart(int index, QString *error);
    // The server listening on `port` (from a qdxd's "connected to" line), -1 when none.
    int indexOfPort(int port) const;

    // nats://127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3/GATEWAY
    QString qdxName(const QString &gateway) const;
    // qdxd's options for that gateway, every server listed beginning with `first`: qdxd takes them
    // in order, so it connects to that one. Every qdxd gets the first server's key file.
    QStringList qdxdArguments(const QString &gateway = QStringLiteral("QDX"), int first = 0) const;

    // Waits (at most `ms`) until JetStream answers through one of the running servers and, with all of
    // them running, places a copy on each.
    bool waitForJetStream(int ms, QString *error) const;
    // Waits (at most `ms`) until the stream has a leader and every copy is current and online.
    bool waitForStreamWhole(const QString &stream, int ms, QString *error) const;
    // The index of the server leading the stream, -1 when none answers.
    int streamLeader(const QString &stream) const;
    // Asks the stream's leader to step down until a server other than `index` leads it (at most `ms`).
    bool moveStreamLeaderFrom(const QString &stream, int index, int ms, QString *error) const;

private:
    QString serverList(int first) const;
    QStringList runningUrls() const;

    std::vector<std::unique_ptr<NatsServerFixture>> m_servers;
    QList<int> m_routePorts;
};
