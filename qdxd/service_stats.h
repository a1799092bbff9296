#pragma once

#include "gateway/nats/nats_handles.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

class ReplyOutlet;
struct GatewayCounters;
namespace Backend {
class ServiceDiscovery;
}

// The service's figures: each gateway's counters, which the service protocol ($SRV.*) answers as
// service qdxd with one endpoint per gateway served, and the summary of what the service refused,
// dropped and holds, which the journal gets when it changed.
class ServiceStats final
{
public:
    // What the service refused or dropped so far, and what it holds.
    struct Totals
    {
        quint64 repliesDropped = 0; // reply subject outside the reply prefixes
        quint64 heldRefused = 0;    // delayed replies refused with 4/8
        qsizetype held = 0;
        qint64 heldBytes = 0;
        quint64 cancelVisits = 0; // held replies looked at by cancels
        quint64 logonsBusy = 0;   // logons refused with 5/11
        quint64 hostsEvicted = 0; // clients whose state was let go to make room
        qsizetype hosts = 0;
        quint64 captured = 0;       // capture records JetStream stored (--record)
        quint64 captureDropped = 0; // capture records dropped: JetStream unavailable or behind
    };

    // `gateways` as given, `simulate` as the service answers classes without a backend: both are
    // told in the service's INFO.
    ServiceStats(QStringList gateways, bool simulate);
    ~ServiceStats();
    ServiceStats(const ServiceStats &) = delete;
    ServiceStats &operator=(const ServiceStats &) = delete;

    // New counters for the gateway `gatewayKey` (case-folded), which STATS then tell. Before
    // startDiscovery(); fixed from then on.
    std::shared_ptr<GatewayCounters> addGateway(const QString &gatewayKey);
    // The counters STATS tell for `gatewayKey`; null for a gateway not served. Any thread.
    std::shared_ptr<GatewayCounters> gateway(const QString &gatewayKey) const;

    // Answers the service protocol on `connection`, only to the reply subjects `outlet` allows;
    // false with `error` set when it cannot.
    bool startDiscovery(natsConnection *connection, ReplyOutlet &outlet, QString *error);
    void stopDiscovery();

    // Logs `now` when it differs from what was logged last; the capture line too when `capturing`.
    void log(const Totals &now, bool capturing);

private:
    const QStringList m_gateways;
    const bool m_simulate;
    QHash<QString, std::shared_ptr<GatewayCounters>> m_counters; // by gateway key; fixed once started
    std::unique_ptr<Backend::ServiceDiscovery> m_discovery;
    Totals m_logged;
};
