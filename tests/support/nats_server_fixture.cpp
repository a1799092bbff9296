/*
 * Runs nats-server and qdxd as child processes of a test, and the kernel kills each of them when
 * the test process dies. NatsServerFixture writes a config into its temporary folder, starts
 * nats-server from it and reads the merged output until the ready line appears. keyFile() runs
 * qdxd keygen once and caches the path, which qdxdArguments() and startServed() hand on to qdxd.
 * QdxdProcess starts qdxd with a trimmed environment, keeps all of its output in m_output and
 * counts "serving" as ready. stop() resumes a stalled server before sending SIGTERM.
 */
#include "tests/support/nats_server_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace {
// A server or qdxd of a test or benchmark ends with it, even when it ends without unwinding (a
// crash, a failed check's exit), so no run leaves processes behind on the machine.
void endsWithParent(QProcess &process)
{
    // The modifier runs in the child before exec, so the death signal is set on the child itself
    // and arrives when its parent goes away.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}
} // namespace

// The variable is process-wide, so every qdxd started later inherits it through
// systemEnvironment().
NatsServerFixture::NatsServerFixture()
{
    // Gateway keys pinned by the tests' clients go to the test's own folder, never the user's.
    qputenv("QDX_KNOWN_GATEWAYS", m_dir.filePath(QStringLiteral("known_gateways")).toLocal8Bit());
}

QString NatsServerFixture::keyFile() const
{
    // An empty cache means keygen has not run yet or has failed; after a failure the next call
    // tries again, and until then callers get an empty path.
    if (m_keyFile.isEmpty()) {
        const QString file = m_dir.filePath(QStringLiteral("qdxd.key"));
        QProcess keygen;
        // qdxd is looked for next to the test binary.
        keygen.start(QCoreApplication::applicationDirPath() + QStringLiteral("/qdxd"),
                     {QStringLiteral("keygen"), file});
        // A keygen that hangs past ten seconds or exits non-zero leaves m_keyFile empty.
        if (keygen.waitForFinished(10000) && keygen.exitCode() == 0)
            m_keyFile = file;
        else
            qWarning("qdxd keygen failed: %s", keygen.readAllStandardError().constData());
    }
    return m_keyFile;
}

NatsServerFixture::~NatsServerFixture()
{
    stop();
}

QString NatsServerFixture::executable()
{
    // PATH is searched first; the two sbin folders are searched only when PATH has no match.
    QString found = QStandardPaths::findExecutable(QStringLiteral("nats-server"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nats-server"),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found;
}

int NatsServerFixture::freeLoopbackPort()
{
    // Port 0 lets the kernel pick a port; the probe closes on return, so another process can take
    // the port before nats-server binds it, and start() handles that by retrying.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QString NatsServerFixture::url() const
{
    return QStringLiteral("nats://127.0.0.1:%1").arg(m_port);
}

QString NatsServerFixture::qdxName(const QString &gateway) const
{
    return url() + u'/' + gateway;
}

QStringList NatsServerFixture::qdxdArguments(const QString &gateway) const
{
    return {QStringLiteral("--server"),   url(),    QStringLiteral("--gateway"), gateway,
            QStringLiteral("--key-file"), keyFile()};
}

bool NatsServerFixture::startServed(QdxdProcess &qdxd, const QStringList &moreArguments, QString *error)
{
    return start(error) && qdxd.start(qdxdArguments() + moreArguments, error);
}

void NatsServerFixture::stall()
{
    if (isRunning())
        ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void NatsServerFixture::resume()
{
    if (isRunning())
        ::kill(pid_t(m_process->processId()), SIGCONT);
}

bool NatsServerFixture::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool NatsServerFixture::start(QString *error)
{
    const QString program = executable();
    if (program.isEmpty()) {
        *error = QStringLiteral("nats-server is not installed (scripts/deps.sh installs it)");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // A server that has never started has m_port 0 and gets a new port on each attempt; after
    // stop() it keeps its old port, for example 41234, so it returns at the same address, and a
    // busy port then fails at once.
    const bool fresh = m_port == 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (fresh)
            m_port = freeLoopbackPort();
        // The config is rewritten on each attempt because the port may change; the JetStream
        // folder stays, so a restarted server finds what it stored.
        const QString config = m_dir.filePath(QStringLiteral("nats.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = file.errorString();
            return false;
        }
        file.write(
            QStringLiteral("listen: 127.0.0.1:%1\n"
                           "max_payload: 16MB\n"
                           "max_pending: 64MB\n"
                           "jetstream {\n  store_dir: \"%2\"\n  max_memory_store: 64MB\n  max_file_store: 256MB\n}\n")
                .arg(m_port)
                .arg(m_dir.filePath(QStringLiteral("jetstream")))
                .toUtf8());
        // Extra lines follow the generated block.
        file.write(m_extraConfig.toUtf8());
        file.close();
        m_process = std::make_unique<QProcess>();
        // Merged so that the ready line and any error both arrive through readAll().
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        endsWithParent(*m_process);
        m_process->start(program, {QStringLiteral("-c"), config});
        if (!m_process->waitForStarted(5000)) {
            *error = QStringLiteral("nats-server did not start: ") + m_process->errorString();
            return false;
        }
        QByteArray log;
        // Polls every 50 ms for up to ten seconds and stops early if the process exits.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            m_process->waitForReadyRead(50);
            log += m_process->readAll();
            if (log.contains("Server is ready"))
                return true;
        }
        log += m_process->readAll();
        // stop() clears m_process before the next attempt or the error return.
        stop();
        // Only a fresh start whose log reports the address in use retries with a new port, up to
        // five attempts; anything else fails with the last 2000 bytes of the log.
        if (!fresh || !log.contains("address already in use")) {
            *error = QStringLiteral("nats-server did not get ready: ") + QString::fromLocal8Bit(log.right(2000));
            return false;
        }
    }
    *error = QStringLiteral("no free port for nats-server");
    return false;
}

void NatsServerFixture::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        resume(); // a stalled server would not act on SIGTERM
        m_process->terminate();
        // Five seconds for a clean shutdown, then SIGKILL.
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    // After the reset isRunning() is false, and a later start() makes a new process.
    m_process.reset();
}

void NatsServerFixture::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // SIGKILL also ends a stopped process, so a stalled server needs no resume here.
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

QdxdProcess::~QdxdProcess()
{
    // SIGKILL rather than SIGTERM, so the destructor does not wait for a drain.
    kill();
}

bool QdxdProcess::start(const QStringList &arguments, QString *error)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    endsWithParent(*m_process);
    // The test process's current environment already includes QDX_KNOWN_GATEWAYS from the server
    // fixture's constructor.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qdxd.*.info=true"));
    // systemd's notices go only where a test points them, never to whatever started the tests.
    for (const QString &name :
         {QStringLiteral("NOTIFY_SOCKET"), QStringLiteral("WATCHDOG_USEC"), QStringLiteral("WATCHDOG_PID")})
        environment.remove(name);
    // Values from setEnvironmentValue() are applied last, so they override the removals above, and
    // they stay in place for later starts.
    for (const QString &name : m_environment.keys())
        environment.insert(name, m_environment.value(name));
    m_process->setProcessEnvironment(environment);
    m_process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/qdxd"), arguments);
    if (!m_process->waitForStarted(5000)) {
        *error = QStringLiteral("qdxd did not start: ") + m_process->errorString();
        return false;
    }
    // The output is kept rather than discarded, so output() later includes the startup lines.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(50);
        m_output += m_process->readAll();
        if (m_output.contains("serving"))
            return true;
    }
    // On failure the process is left running; kill() or the destructor ends it.
    m_output += m_process->readAll();
    *error = QStringLiteral("qdxd did not get ready: ") + QString::fromLocal8Bit(m_output.right(2000));
    return false;
}

void QdxdProcess::terminate()
{
    // Only a Running process is signalled, not one that is still Starting.
    if (m_process && m_process->state() == QProcess::Running)
        m_process->terminate();
}

void QdxdProcess::kill()
{
    // m_process is kept, so exitCode() and output() stay available after the kill.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

bool QdxdProcess::waitForExit(int ms)
{
    if (!m_process)
        return true;
    // A process that has already exited returns true without waiting; the output is read in either
    // case, so it includes the final lines.
    const bool finished = m_process->state() == QProcess::NotRunning || m_process->waitForFinished(ms);
    m_output += m_process->readAll();
    return finished;
}

int QdxdProcess::exitCode() const
{
    // -1 when start() was never called.
    return m_process ? m_process->exitCode() : -1;
}
