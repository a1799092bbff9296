#pragma once

#include <QThread>

#include <atomic>
#include <memory>

// A loopback TCP proxy in front of a NATS server that makes the worst order of two connections
// certain instead of a matter of timing. From a client connection's first SUB on, it holds what that
// connection sends, until the same connection sends a PUB after it (one connection's messages reach
// the server in order, so nothing can overtake the subscription) or until release(). So a reply whose
// subscription went out on another connection than its request always finds no subscriber, and one
// that went out on the same connection always finds it. It runs on a thread of its own (a client
// connects synchronously); its functions may be called from any other thread.
class HoldingProxy final
{
public:
    explicit HoldingProxy(int serverPort);
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy &) = delete;
    HoldingProxy &operator=(const HoldingProxy &) = delete;

    bool listen(QString *error);
    int port() const { return m_port; }
    // Lets whatever is held go on to the server.
    void release();
    // Off: nothing is held from now on (what is held now goes on).
    void setHolding(bool on);
    // Closes every connection, as the server's loss would; clients reconnect through the proxy.
    void dropClients();
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

private:
    class Worker;
    QThread m_thread;
    Worker *m_worker = nullptr; // lives on m_thread, deleted there
    int m_port = 0;
    std::atomic_int m_accepted{0};
};
