#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// A backend server of one class behind a network gateway: receives the class's requests from NATS
// (queue group qdx-srv, so several processes share the load) and answers them, on a thread pool, on
// the event loop of the server object's thread, or on the NATS thread that brings them. Requests already past their deadline are dropped
// unanswered; stop() drains: no new requests, the ones in hand are answered (within a time).
namespace Backend {

// One request as the gateway sent it: its text and the Qdx-* header fields.
struct Incoming
{
    QString text;
    QString gateway;
    QString kind;   // SRV, or ZEB for a routed ZEB request
    QString server; // the class, as the client wrote it
    QString vondrel;
    QString key;
    QString context;
    QString requestId;
    QString user; // empty when the client is not in session
    QString zebId;
    QString type; // routed ZEB requests: the type word
    QString ci;
    qint64 deadlineMs = 0; // Unix time in ms when the client stops waiting; 0 when not given

    bool expired() const;
    qint64 remainingMs() const; // until the deadline; a large number when none was given
};

// What the server answers. A nonzero status makes `text` the error's detail.
struct Answer
{
    qint16 status = 0;
    qint16 subStatus = 0;
    QString text;
    std::optional<QString> vondrel; // absent: as the request had it
    std::optional<QString> server;
};

class ServerCore;

// The handle to answer one request: copyable, usable from any thread, answers once (later calls and an
// answer after the deadline are dropped). A handle dropped unanswered leaves the client to time out.
class Responder
{
public:
    Responder() = default;
    bool answer(const Answer &answer) const;
    // Gives the request up unanswered (its deadline has passed, say): nobody waits for it any more.
    void drop() const;
    bool answered() const;

private:
    friend class ServerCore;
    struct State;
    std::shared_ptr<State> m_state;
};

struct ServerStats
{
    quint64 requests = 0;    // answered
    quint64 errors = 0;      // answered with a nonzero status, or failed to send
    quint64 expired = 0;     // dropped: past the deadline on arrival or at the answer
    quint64 busy = 0;        // refused: too many in hand
    qint64 processingNs = 0; // arrival to answer, of the answered ones
    QString lastError;
    int inHand = 0;
};

class Server final : public QObject
{
    Q_OBJECT

public:
    // Direct runs the handler on the thread that reads the connection, without a thread hop, and what
    // it answers at once leaves in one write with the other answers of that read: for a handler that
    // is quick, never blocks and is safe on any thread, since the next request waits for it.
    enum class Delivery { ThreadPool, EventLoop, Direct };

    struct Options
    {
        QString gateway; // nats://host:port/GATEWAY or tls://host:port/GATEWAY
        QString serverClass;
        QString subject; // empty: qdx.<gateway>.srv.<class>
        Delivery delivery = Delivery::ThreadPool;
        int threads = 4;      // thread pool size
        int maxInHand = 1000; // requests received and not yet answered; past it a request gets a busy error
        QString name = QStringLiteral("qdx-backend"); // service name for discovery
        QString version = QStringLiteral("1.0.0");
        QString description;
        bool discovery = true; // answer $SRV.PING, $SRV.INFO and $SRV.STATS
        // Where discovery answers may go (Backend::replyPrefix form); an answer to any other reply
        // subject is dropped. The answers to requests go where the gateway asked.
        QStringList replyPrefixes{QStringLiteral("_INBOX.")};
    };

    // Called for every request, on a pool thread, the server's thread or the NATS thread; answers through the responder
    // at once or later.
    using Handler = std::function<void(const Incoming &request, const Responder &responder)>;

    explicit Server(Options options, QObject *parent = nullptr);
    ~Server() override;

    // Connects and subscribes; false with `error` set when it cannot.
    bool start(Handler handler, QString *error);
    // Stops taking requests and waits up to `waitMs` for those in hand; then closes.
    void stop(int waitMs = 5000);

    QByteArray subject() const;
    QString serviceId() const;
    ServerStats stats() const;

private:
    Options m_options;
    std::shared_ptr<ServerCore> m_core;
};

} // namespace Backend
