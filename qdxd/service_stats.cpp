/*
 * Keeps each gateway's counters, keyed by case-folded gateway key, and publishes them through the
 * service protocol. RequestIntake::serve() adds the counters before startDiscovery(), which
 * snapshots one (name, counters) pair per configured gateway into the discovery's stats callback.
 * Replies go only to subjects the outlet allows. log() writes the totals only when a watched
 * figure changed.
 */
#include "qdxd/service_stats.h"

#include "qdxd/gateway_counters.h"
#include "qdxd/reply_outlet.h"
#include "qdxd/service_helpers.h"

#include "gateway/server/service_discovery.h"
#include "gateway/wire/wire_message.h"

#include <suite_version.h>

ServiceStats::ServiceStats(QStringList gateways, bool simulate)
    : m_gateways(std::move(gateways))
    , m_simulate(simulate)
{
}

ServiceStats::~ServiceStats() = default;

// A second call with the same key replaces the listed counters; the earlier pointer stays valid
// for its holder but is no longer reported.
std::shared_ptr<GatewayCounters> ServiceStats::addGateway(const QString &gatewayKey)
{
    auto counters = std::make_shared<GatewayCounters>();
    m_counters.insert(gatewayKey, counters);
    return counters;
}

// QHash::value() yields a null shared_ptr for a key not added.
std::shared_ptr<GatewayCounters> ServiceStats::gateway(const QString &gatewayKey) const
{
    return m_counters.value(gatewayKey);
}

bool ServiceStats::startDiscovery(natsConnection *connection, ReplyOutlet &outlet, QString *error)
{
    Backend::ServiceDiscovery::Identity identity;
    identity.name = QStringLiteral("qdxd");
    identity.version = Backend::ServiceDiscovery::semanticVersion(QString::fromLatin1(SuiteVersion::text));
    identity.description = QStringLiteral("QDX gateway service");
    identity.metadata.insert(QStringLiteral("gateways"), m_gateways.join(u','));
    identity.metadata.insert(QStringLiteral("simulate"), m_simulate ? QStringLiteral("true") : QStringLiteral("false"));
    // Copied into the callback by value, so answering STATS never touches m_counters; a configured
    // gateway without counters is reported with zero figures.
    QList<std::pair<QString, std::shared_ptr<GatewayCounters>>> served;
    for (const QString &name : m_gateways)
        served.append({name, m_counters.value(name.toCaseFolded())});
    m_discovery = std::make_unique<Backend::ServiceDiscovery>(
        connection, identity,
        [served] {
            QList<Backend::EndpointStats> endpoints;
            for (const auto &[name, counters] : served) {
                Backend::EndpointStats endpoint;
                endpoint.name = Backend::ServiceDiscovery::serviceName(name);
                endpoint.subject = QString::fromUtf8(Wire::requestSubject(name.toCaseFolded()));
                endpoint.queueGroup = QString::fromLatin1(Wire::QueueGroup);
                if (counters) {
                    endpoint.requests = counters->requests;
                    endpoint.errors = counters->errors;
                    endpoint.processingNs = counters->processingNs;
                    // Only lastError is read under the counters' mutex; the numeric figures are
                    // read without it.
                    const QMutexLocker lock(&counters->mutex);
                    endpoint.lastError = counters->lastError;
                }
                endpoints.append(endpoint);
            }
            return endpoints;
        },
        [&outlet](const char *subject) {
            // The rule of every answer of qdxd: only to its reply prefixes.
            if (outlet.allowed(subject))
                return true;
            // A refused reply subject is counted through the outlet, the same way other dropped
            // replies are.
            outlet.noteDropped(subject);
            return false;
        });
    return m_discovery->start(error);
}

void ServiceStats::stopDiscovery()
{
    if (m_discovery)
        m_discovery->stop();
}

// heldBytes, hosts and cancelVisits are not compared: a change only in them writes no line.
void ServiceStats::log(const Totals &now, bool capturing)
{
    if (now.repliesDropped == m_logged.repliesDropped && now.heldRefused == m_logged.heldRefused
        && now.logonsBusy == m_logged.logonsBusy && now.hostsEvicted == m_logged.hostsEvicted
        && now.held == m_logged.held && now.captured == m_logged.captured
        && now.captureDropped == m_logged.captureDropped)
        return;
    m_logged = now;
    qCInfo(lcService) << "holding" << now.held << "delayed replies (" << now.heldBytes / 1024 << "KiB) for" << now.hosts
                      << "clients; so far refused" << now.heldRefused << "delayed replies and" << now.logonsBusy
                      << "logons as busy, dropped" << now.repliesDropped << "replies to non-inbox subjects, let go of"
                      << now.hostsEvicted << "idle clients";
    if (capturing)
        qCInfo(lcService) << "captured" << now.captured << "requests, dropped" << now.captureDropped
                          << "captures (JetStream unavailable or behind)";
}
