#pragma once

#include "gateway/host/host_request.h"
#include "qdxd/backend_router.h"

#include <QByteArray>
#include <QString>

#include <memory>

class CaptureRecorder;
class EmbeddedHost;
class HeldReplyTimer;
class ReplyOutlet;
class ServiceStats;
class SessionDesk;
class SessionStore;
struct Handling;
struct QdxdOptions;
struct RequestDirectives;
namespace Wire {
struct Message;
}

// The answer to a request: admitted against its host state (its session's replay keys read from and
// written to the store), then forwarded to a backend server through the router, or the simulation's,
// sent at once or held until its delay has run.
class RequestAnswers final
{
public:
    // `router` and `sessions` may be null: no backends, no key-value store.
    RequestAnswers(const QdxdOptions &options, ReplyOutlet &outlet, SessionDesk &desk, HeldReplyTimer &held,
                   BackendRouter *router, SessionStore *sessions, CaptureRecorder *capture, const ServiceStats &stats);
    RequestAnswers(const RequestAnswers &) = delete;
    RequestAnswers &operator=(const RequestAnswers &) = delete;

    void answer(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                const QByteArray &sessionId, const char *replySubject);

private:
    // A request a backend server answers; its reply goes out from the router's threads.
    void forward(const Handling &handling, const QString &gatewayKey, const Wire::Message &message,
                 const BackendRouter::Decision &route, const std::shared_ptr<EmbeddedHost> &host,
                 const HostRequest::Taken &taken, const Wire::Message &reply, const QByteArray &replySubject);
    // The simulation's answer, at once or after the request's delay.
    void simulate(const Handling &handling, const QString &gatewayKey, const EmbeddedHost &host,
                  const HostRequest::Taken &taken, Wire::Message reply, const QByteArray &replySubject,
                  const QString &client, const QString &context, const QString &requestId);
    // Why the simulation does not take these directives on this gateway (its settings); empty when it does.
    QString directiveRefusal(const RequestDirectives &directives) const;

    const QdxdOptions &m_options;
    ReplyOutlet &m_outlet;
    SessionDesk &m_desk;
    HeldReplyTimer &m_held;
    BackendRouter *const m_router;
    SessionStore *const m_sessions;
    CaptureRecorder *const m_capture;
    const ServiceStats &m_stats;
};
