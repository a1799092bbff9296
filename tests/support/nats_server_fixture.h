#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QdxdProcess;

// A nats-server of the test's own: on a free loopback port, from a generated config, with JetStream
// in a temporary folder and a max_payload that carries the largest request and reply. Stopped by the
// destructor at the latest.
class NatsServerFixture final
{
public:
    NatsServerFixture();
    ~NatsServerFixture();
    NatsServerFixture(const NatsServerFixture &) = delete;
    NatsServerFixture &operator=(const NatsServerFixture &) = delete;

    // Starts the server on a free port (or again on its old port after stop()); false with `error`.
    bool start(QString *error);
    // Starts the server, then `qdxd` serving gateway QDX on it with qdxdArguments() and these more;
    // false with `error` when either does not come up.
    bool startServed(QdxdProcess &qdxd, const QStringList &moreArguments, QString *error);
    void stop(); // SIGTERM, then wait
    void kill(); // SIGKILL, as a crash: JetStream keeps what it wrote; start() brings it back
    // SIGSTOP / SIGCONT: a server that stops answering while its connections stay open (a stall).
    void stall();
    void resume();
    bool isRunning() const;

    int port() const { return m_port; }
    QString url() const;                           // nats://127.0.0.1:PORT
    QString qdxName(const QString &gateway) const; // nats://127.0.0.1:PORT/GATEWAY
    // qdxd's options to serve that gateway on this server, with the key file every qdxd of this
    // fixture shares (made by `qdxd keygen` on first use).
    QStringList qdxdArguments(const QString &gateway = QStringLiteral("QDX")) const;
    QString keyFile() const;

    // More lines for the generated config (authorization, TLS), before start().
    void setExtraConfig(const QString &lines) { m_extraConfig = lines; }

    static QString executable(); // empty when nats-server is not installed
    static int freeLoopbackPort();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_extraConfig;
    mutable QString m_keyFile;
};

// A qdxd program of the test's own, serving gateways on a fixture's server.
class QdxdProcess final
{
public:
    QdxdProcess() = default;
    ~QdxdProcess();
    QdxdProcess(const QdxdProcess &) = delete;
    QdxdProcess &operator=(const QdxdProcess &) = delete;

    // Starts qdxd (from the tests' folder) with these arguments and waits until it serves.
    bool start(const QStringList &arguments, QString *error);
    // An environment variable for the next start() (NOTIFY_SOCKET, WATCHDOG_USEC).
    void setEnvironmentValue(const QString &name, const QString &value) { m_environment.insert(name, value); }
    void terminate(); // SIGTERM: drains, then exits
    void kill();
    bool waitForExit(int ms);
    int exitCode() const;
    // All it has written so far.
    QByteArray output() const
    {
        if (m_process)
            m_output += m_process->readAll();
        return m_output;
    }
    QProcess *process() const { return m_process.get(); }

private:
    std::unique_ptr<QProcess> m_process;
    mutable QByteArray m_output;
    QProcessEnvironment m_environment;
};
