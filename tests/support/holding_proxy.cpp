/*
 * Implements HoldingProxy with a Worker that lives on the proxy's own thread and owns the
 * listening socket and each client and upstream socket pair. Every public function hands its work
 * to that thread with a blocking queued call. For each client, the worker opens an upstream
 * connection and copies server bytes straight back. Client bytes gather in held and go on only
 * while the pair is not holding and the upstream is connected. A SUB turns holding on and a later
 * PUB or HPUB turns it off; release and setHolding clear it everywhere.
 */
#include "tests/support/holding_proxy.h"

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

class HoldingProxy::Worker final : public QObject
{
public:
    Worker(int serverPort, std::atomic_int &accepted)
        : m_serverPort(serverPort)
        , m_accepted(accepted)
    {
        // m_server is a child of the worker, so it moves to the worker's thread together with it
        // and its signals arrive there.
        connect(&m_server, &QTcpServer::newConnection, this, &Worker::onConnection);
    }
    ~Worker() override { dropClients(); }

    QTcpServer m_server{this};
    // Read only when a pair sees a SUB: clearing it stops new holds, while pairs that already hold
    // wait for a release.
    bool m_holding = true;

    void release()
    {
        // Holding ends on every pair but m_holding is left as it is, so a later SUB on any
        // connection holds again.
        for (const auto &pair : std::as_const(m_pairs)) {
            pair->holding = false;
            forward(*pair);
        }
    }

    void dropClients()
    {
        // m_pairs is emptied first, so a later release or forward cannot reach the dropped pairs.
        const auto pairs = std::exchange(m_pairs, {});
        for (const auto &pair : pairs) {
            // Signals to this worker are cut before abort, so the disconnected handlers do not run
            // on sockets that are about to be deleted.
            pair->client->disconnect(this);
            pair->upstream->disconnect(this);
            pair->client->abort();
            pair->upstream->abort();
            pair->client->deleteLater();
            pair->upstream->deleteLater();
        }
    }

private:
    struct Pair
    {
        QTcpSocket *client = nullptr;
        QTcpSocket *upstream = nullptr;
        QByteArray line; // the start of the client's current protocol line, up to its verb
        bool atLineStart = true;
        bool holding = false;
        QByteArray held;
    };

    void onConnection()
    {
        // Takes every pending connection, since one newConnection signal may stand for several.
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            m_accepted.fetch_add(1);
            auto pair = std::make_shared<Pair>();
            pair->client = client;
            pair->upstream = new QTcpSocket(this);
            // The lambdas capture the raw pointer, and the shared_ptr kept in m_pairs keeps the
            // pair alive while they can still fire.
            Pair *raw = pair.get();
            connect(client, &QTcpSocket::readyRead, this, [this, raw] { fromClient(*raw); });
            connect(pair->upstream, &QTcpSocket::readyRead, this,
                    [raw] { raw->client->write(raw->upstream->readAll()); });
            // Either side gone: the other goes too, as a server that went would leave it.
            const auto close = [raw] {
                raw->client->disconnectFromHost();
                raw->upstream->disconnectFromHost();
            };
            connect(client, &QTcpSocket::disconnected, this, close);
            connect(pair->upstream, &QTcpSocket::disconnected, this, close);
            // Client bytes that arrived before the upstream connected wait in held and go out
            // here.
            connect(pair->upstream, &QTcpSocket::connected, this, [this, raw] { forward(*raw); });
            pair->upstream->connectToHost(QHostAddress::LocalHost, quint16(m_serverPort));
            m_pairs.append(pair);
        }
    }

    // Looks at the first bytes of each line the client sent: a SUB starts holding, a PUB or HPUB while
    // held lets all go. A payload's lines are looked at too; the tests' payloads are CBOR and headers,
    // and a chance match could only release early, which may hide a fault but never invent one.
    void fromClient(Pair &pair)
    {
        const QByteArray data = pair.client->readAll();
        for (const char byte : data) {
            if (pair.atLineStart) {
                pair.line.append(byte);
                // A line is judged by its first five bytes, or sooner at a space or newline: for
                // SUB the fourth byte, a space, decides; PING followed by CR LF is decided at the
                // CR, the fifth byte, and matches nothing.
                if (pair.line.size() >= 5 || byte == ' ' || byte == '\n') {
                    // Only the start of a line counts, so a PUB in the middle of a line never ends
                    // holding.
                    if (m_holding && pair.line.startsWith("SUB "))
                        pair.holding = true;
                    else if (pair.holding && (pair.line.startsWith("PUB ") || pair.line.startsWith("HPUB ")))
                        pair.holding = false;
                    pair.atLineStart = false;
                    pair.line.clear();
                }
            }
            // A newline, even inside a payload, makes the next byte a line start.
            if (byte == '\n')
                pair.atLineStart = true;
            // Every byte is kept, the PUB that ends holding included, so that PUB goes out
            // together with everything held before it.
            pair.held.append(byte);
        }
        forward(pair);
    }

    void forward(Pair &pair)
    {
        // Nothing is written while holding, before the upstream has connected, or when nothing is
        // held.
        if (pair.holding || pair.upstream->state() != QAbstractSocket::ConnectedState || pair.held.isEmpty())
            return;
        pair.upstream->write(pair.held);
        pair.held.clear();
    }

    int m_serverPort;
    std::atomic_int &m_accepted;
    QList<std::shared_ptr<Pair>> m_pairs;
};

HoldingProxy::HoldingProxy(int serverPort)
{
    // The worker has no parent so it can be moved, and deleteLater on finished deletes it on its
    // own thread when that thread stops.
    m_worker = new Worker(serverPort, m_accepted);
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

HoldingProxy::~HoldingProxy()
{
    // quit and wait let the worker's deletion, and so the dropClients in its destructor, finish
    // before the proxy is gone.
    m_thread.quit();
    m_thread.wait();
}

bool HoldingProxy::listen(QString *error)
{
    bool listening = false;
    // Blocking queued: the lambda runs on the worker's thread while the caller waits, so the
    // captured locals still exist; a call from the worker's own thread would wait forever.
    QMetaObject::invokeMethod(
        m_worker,
        [&] {
            // Port 0 lets the system choose; m_port is written before the calling thread resumes,
            // so port() sees it right after listen returns.
            listening = m_worker->m_server.listen(QHostAddress::LocalHost, 0);
            m_port = m_worker->m_server.serverPort();
            if (!listening)
                *error = m_worker->m_server.errorString();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

void HoldingProxy::release()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->release(); }, Qt::BlockingQueuedConnection);
}

void HoldingProxy::setHolding(bool on)
{
    QMetaObject::invokeMethod(
        m_worker,
        [this, on] {
            // Turning holding off also releases what every pair holds now.
            m_worker->m_holding = on;
            if (!on)
                m_worker->release();
        },
        Qt::BlockingQueuedConnection);
}

void HoldingProxy::dropClients()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->dropClients(); }, Qt::BlockingQueuedConnection);
}
