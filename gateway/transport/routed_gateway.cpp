/*
 * Implements GatewayClient by forwarding each call, unchanged except for its QDX name argument, to
 * one of two clients: the embedded one made with the object, or a network one made on the first
 * call that needs it. Each forwarder first calls to(), which picks the client from the name and
 * sets two members: m_name, the variant to pass on, and m_last, the client taking the call.
 * ErrorText therefore asks the client that produced the last outcome. An empty name goes to the
 * network gateway named by QDX_DEFAULT_GATEWAY, when that names a NATS route.
 */
#include "gateway/transport/routed_gateway.h"

#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_args.h"
#include "gateway/transport/embedded_gateway.h"
#include "gateway/transport/nats_gateway.h"

namespace {
class RoutedClient final : public GatewayClient
{
public:
    // m_last starts at the embedded client, so an ErrorText before any call asks it.
    RoutedClient()
        : m_embedded(EmbeddedGateway::createClient())
        , m_last(m_embedded.get())
    {
        // The default is kept only when it routes to NATS. Otherwise m_default stays an invalid
        // QVariant and empty names stay embedded.
        const QString fallback = qEnvironmentVariable("QDX_DEFAULT_GATEWAY").trimmed();
        if (!fallback.isEmpty() && GatewayArgs::route(fallback).kind == GatewayArgs::Route::Nats)
            m_default = fallback;
    }

    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override
    {
        // Under C++17 the object expression to(QDXName) is evaluated before the arguments, so
        // *m_name already is the name to() chose. The same order holds in every forwarder below.
        return to(QDXName).CancelRequest(ClientContext, RequestID, *m_name);
    }
    qint16 ZEBSend(QObject *&a, QString &b, QString &c, QVariant &QDXName, QVariant &e, QVariant &f, QVariant &g,
                   QVariant &h, QVariant &i) override
    {
        // The callee gets *m_name instead of QDXName, so an empty name reaches the network client
        // as the default gateway's name.
        return to(QDXName).ZEBSend(a, b, c, *m_name, e, f, g, h, i);
    }
    qint16 ZEBSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                       QVariant &h, QVariant &i, QVariant &j) override
    {
        return to(QDXName).ZEBSendWait(a, b, c, d, *m_name, f, g, h, i, j);
    }
    qint16 ZEBSendPrivate(QObject *&a, QString &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                          QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m) override
    {
        return to(QDXName).ZEBSendPrivate(a, b, c, d, *m_name, f, g, h, i, j, k, l, m);
    }
    qint16 ZEBSendPrivateWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &QDXName, QVariant &g,
                              QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m,
                              QVariant &n) override
    {
        return to(QDXName).ZEBSendPrivateWait(a, b, c, d, e, *m_name, g, h, i, j, k, l, m, n);
    }
    qint16 ZEBSendShare(QObject *&a, QString &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                        QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m,
                        QVariant &n) override
    {
        return to(QDXName).ZEBSendShare(a, b, c, d, *m_name, f, g, h, i, j, k, l, m, n);
    }
    qint16 ZEBSendShareWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &QDXName, QVariant &g,
                            QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m, QVariant &n,
                            QVariant &o) override
    {
        return to(QDXName).ZEBSendShareWait(a, b, c, d, e, *m_name, g, h, i, j, k, l, m, n, o);
    }
    qint16 ZEBSendStatus(QObject *&a, QString &b, QString &c, QVariant &QDXName, QVariant &e, QVariant &f, QVariant &g,
                         QVariant &h, QVariant &i) override
    {
        return to(QDXName).ZEBSendStatus(a, b, c, *m_name, e, f, g, h, i);
    }
    qint16 ZEBSendStatusWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                             QVariant &h, QVariant &i, QVariant &j) override
    {
        return to(QDXName).ZEBSendStatusWait(a, b, c, d, *m_name, f, g, h, i, j);
    }
    qint16 ZEBSendListdev(QObject *&a, QString &b, QString &c, QVariant &QDXName, QVariant &e, QVariant &f, QVariant &g,
                          QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l) override
    {
        return to(QDXName).ZEBSendListdev(a, b, c, *m_name, e, f, g, h, i, j, k, l);
    }
    qint16 ZEBSendListdevWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                              QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m) override
    {
        return to(QDXName).ZEBSendListdevWait(a, b, c, d, *m_name, f, g, h, i, j, k, l, m);
    }
    qint16 SRVSend(QObject *&a, QString &b, QString &c, QVariant &QDXName, QVariant &e, QVariant &f, QVariant &g,
                   QVariant &h, QVariant &i) override
    {
        return to(QDXName).SRVSend(a, b, c, *m_name, e, f, g, h, i);
    }
    qint16 SRVSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &QDXName, QVariant &f, QVariant &g,
                       QVariant &h, QVariant &i, QVariant &j) override
    {
        return to(QDXName).SRVSendWait(a, b, c, d, *m_name, f, g, h, i, j);
    }
    qint16 QDXSend(QObject *&a, QString &b, QString &c, QVariant &QDXName, QVariant &e, QVariant &f) override
    {
        return to(QDXName).QDXSend(a, b, c, *m_name, e, f);
    }
    qint16 QDXSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &QDXName, QVariant &f,
                       QVariant &g) override
    {
        return to(QDXName).QDXSendWait(a, b, c, d, *m_name, f, g);
    }
    qint16 StartSession(QString &a, QString &b, QString &c, QString &d, qint16 &e, QVariant &QDXName) override
    {
        return to(QDXName).StartSession(a, b, c, d, e, *m_name);
    }
    qint16 StopSession(qint16 &a, QVariant &QDXName) override { return to(QDXName).StopSession(a, *m_name); }
    qint16 QueryStatus(QVariant &QDXName, QVariant &b, QVariant &c, QVariant &d, QVariant &e, QVariant &f) override
    {
        return to(QDXName).QueryStatus(*m_name, b, c, d, e, f);
    }
    // About the last outcome, which came from wherever the last call went.
    QString ErrorText(qint16 Status, qint16 &SubStatus) override { return m_last->ErrorText(Status, SubStatus); }

private:
    // Only a name with a scheme can lead to the network; every other one stays embedded. Parsed once
    // per name and thread: a program sends to one gateway many times.
    static bool leadsToNetwork(const QString &name)
    {
        thread_local QString lastName;
        thread_local bool lastNetwork = false;
        thread_local bool known = false;
        if (!known || name != lastName) {
            // The cheap "://" test keeps names without a scheme from ever being parsed by
            // GatewayArgs::route.
            lastNetwork = name.contains(u"://") && GatewayArgs::route(name).kind == GatewayArgs::Route::Nats;
            lastName = name;
            known = true;
        }
        return lastNetwork;
    }

    // Picks the client for the name and sets m_name to the name it is given: the caller's, or for an
    // empty name the network gateway that QDX_DEFAULT_GATEWAY named when this client was made.
    GatewayClient &to(QVariant &qdxName)
    {
        m_name = &qdxName;
        const QString name = GatewayArgs::text(qdxName);
        // m_default is valid only when QDX_DEFAULT_GATEWAY named a NATS route at construction.
        // Otherwise an empty name falls through to leadsToNetwork, which returns false for it
        // because it holds no "://".
        if (name.isEmpty() && m_default.isValid())
            m_name = &m_default;
        // The default name skips leadsToNetwork because its route was checked when the object was
        // made.
        const bool network = m_name == &m_default || leadsToNetwork(name);
        if (network) {
            // The network client is made once, on the first network call, and kept for the
            // object's life.
            if (!m_network)
                m_network = NatsGateway::createClient();
            m_last = m_network.get();
        } else {
            m_last = m_embedded.get();
        }
        return *m_last;
    }

    std::unique_ptr<GatewayClient> m_embedded;
    std::unique_ptr<GatewayClient> m_network;
    GatewayClient *m_last;
    QVariant m_default;
    // Points at the caller's variant or at m_default. It is set by to() and read only within the
    // same call.
    QVariant *m_name = nullptr;
};
} // namespace

namespace RoutedGateway {
std::unique_ptr<GatewayClient> createClient()
{
    // Each call makes an independent RoutedClient, with its own embedded client and its own
    // network client made on demand.
    return std::make_unique<RoutedClient>();
}
} // namespace RoutedGateway
