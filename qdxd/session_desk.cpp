#include "qdxd/session_desk.h"

#include "gateway/core/secret_wipe.h"

#include "qdxd/client_hosts.h"
#include "qdxd/handling.h"
#include "qdxd/key_file.h"
#include "qdxd/logon_throttle.h"
#include "qdxd/password_checks.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/reply_outlet.h"
#include "qdxd/service_helpers.h"

#include "gateway/wire/session_crypto.h"

#include <sodium.h>

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

using namespace QdxdHelpers;

// A logon waiting for its password check on the pool. The sealed password is opened only there and
// wiped however the check ends.
struct SessionDesk::Logon
{
    QString gatewayKey;
    Wire::Message message;
    Wire::Message reply;
    QByteArray replySubject;
    QByteArray oldSessionId;
    LogonTiming timing;
};

SessionDesk::SessionDesk(const QdxdOptions &options, const GatewayKeys &keys, SessionStore *sessions,
                         PasswordChecks *checks, ReplyOutlet &outlet, QObject *parent)
    : QObject(parent)
    , m_keys(keys)
    , m_sessions(sessions)
    , m_checks(checks)
    , m_outlet(outlet)
    , m_hosts(std::make_unique<ClientHosts>(options.maxClients))
    , m_throttle(std::make_unique<LogonThrottle>(sessions, options.lockoutFailures, options.lockoutSeconds,
                                                 sessions ? options.sessionTtlSeconds : 0))
{
}

SessionDesk::~SessionDesk() = default;

qsizetype SessionDesk::hosts() const
{
    return m_hosts->size();
}

quint64 SessionDesk::hostsEvicted() const
{
    return m_hosts->evicted();
}

std::shared_ptr<EmbeddedHost> SessionDesk::hostFor(const QString &gatewayKey, const QString &client)
{
    return m_hosts->get(gatewayKey + u'/' + client, [&gatewayKey] {
        return std::make_shared<EmbeddedHost>(gatewayKey.toUpper(), EmbeddedHost::Served::OverNetwork);
    });
}

bool SessionDesk::saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId,
                              QString *error)
{
    if (!m_sessions)
        return true; // the host itself holds the session
    QString problem;
    if (!m_sessions->save(gatewayKey, sessionId, host.session(), &problem)) {
        qCWarning(lcService) << "a session could not be kept:" << problem;
        if (error)
            *error = problem;
        return false;
    }
    return true;
}

std::shared_ptr<EmbeddedHost> SessionDesk::clientHost(const Handling &handling, const QString &gatewayKey,
                                                      const Wire::Message &message, const QByteArray &sessionId,
                                                      bool complete, const QString &incomplete, Wire::Message &reply,
                                                      const char *replySubject,
                                                      std::optional<SessionStore::Loaded> *stored)
{
    stored->reset();
    QString problem;
    std::shared_ptr<EmbeddedHost> host;
    if (!complete) {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, incomplete);
    } else if (!sessionId.isEmpty()) {
        host = hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(sessionId.toHex()));
        if (!m_sessions)
            return host; // the host itself holds the session
        *stored = m_sessions->load(gatewayKey, sessionId, &problem);
        if (problem.isEmpty()) {
            host->restoreSession(*stored ? (*stored)->session : EmbeddedHost::Session{});
            return host;
        }
        // Unread is not gone: the client keeps the session it knows of and may try again.
        qCWarning(lcService) << "the session store could not be read:" << problem;
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem);
    } else if (message.type != Wire::Type::Request || validClient(message.client)) {
        return hostFor(gatewayKey, QStringLiteral("c/") + message.client);
    } else {
        refuse(reply, GatewayStatus::HostRefused, GatewayStatus::BadMessage, incomplete);
    }
    m_outlet.publish(handling, replySubject, reply);
    return nullptr;
}

void SessionDesk::session(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                          const QByteArray &sessionId, const char *replySubject)
{
    Wire::Message reply = replyTo(message);
    if (message.type == Wire::Type::StartSession) {
        auto logon = std::make_shared<Logon>();
        logon->gatewayKey = gatewayKey;
        logon->replySubject = QByteArray(replySubject ? replySubject : "");
        logon->reply = reply;
        logon->oldSessionId = sessionId;
        logon->message = std::move(message);
        const Wire::Message &asked = logon->message;
        if (!m_checks || asked.userId.trimmed().isEmpty() || asked.sealedLogon.isEmpty()
            || !EmbeddedHost::invalidSessionField(asked.userId, asked.zebId, asked.controlNode).isEmpty()) {
            finishLogon(handling, *logon); // no password to check, or refused without a check
            return;
        }
        // The check takes tens of milliseconds: on the pool, so no other request waits behind it.
        // Names that are no user take the other lane: they cost no check, so a flood of them leaves
        // the pool to real users. Busy is said for every name alike when either lane is full.
        logon->timing.known = m_checks->known(logon->message.userId.trimmed());
        logon->timing.arrivalMs = nowMs();
        // Answered from the pool, a logon's refusal counts in its gateway's STATS errors like any other
        // (the counters live as long as the service, which stops the pool first).
        if (!m_checks->submit(logon->timing.known, [this, logon, counters = handling.counters] {
                finishLogon(Handling{counters, false, nullptr}, *logon);
            })) {
            refuse(logon->reply, GatewayStatus::SessionFailed, GatewayStatus::LogonBusy);
            m_outlet.publish(handling, logon->replySubject.constData(), logon->reply);
        }
        return;
    }
    std::optional<SessionStore::Loaded> stored;
    const std::shared_ptr<EmbeddedHost> host =
        clientHost(handling, gatewayKey, message, sessionId, true, QString(), reply, replySubject, &stored);
    if (!host)
        return;
    if (message.type == Wire::Type::QueryStatus) {
        const EmbeddedHost::Status status = host->status();
        reply.inSession = status.inSession ? 1 : 0;
        reply.requestTag = status.requestTag;
        reply.userId = status.userId;
        reply.zebId = status.zebId;
        reply.recordReplay = status.recordReplay;
        m_outlet.publish(handling, replySubject, reply);
        return;
    }
    const EmbeddedHost::Session before = host->session();
    EmbeddedHost::Outcome outcome = host->stopSession();
    if (outcome.status == GatewayStatus::Ok && m_sessions) {
        QString problem;
        if (!m_sessions->remove(gatewayKey, sessionId, &problem)) {
            // Not removed, so not stopped: the store still holds the session.
            qCWarning(lcService) << "a session could not be stopped:" << problem;
            host->restoreSession(before);
            outcome = {GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem};
        }
    }
    refuse(reply, outcome.status, outcome.subStatus, outcome.detail);
    if (outcome.status == GatewayStatus::Ok)
        reply.text.clear();
    m_outlet.publish(handling, replySubject, reply);
}

void SessionDesk::finishLogon(const Handling &handling, Logon &logon)
{
    startSession(logon.gatewayKey, logon.message, logon.oldSessionId, logon.reply, &logon.timing);
    const qint64 wait = logon.timing.releaseAtMs - nowMs();
    if (logon.timing.releaseAtMs == 0 || wait <= 0) {
        m_outlet.publish(handling, logon.replySubject.constData(), logon.reply);
        return;
    }
    m_checks->refusalHeld();
    QMetaObject::invokeMethod(
        this,
        [this, wait, subject = logon.replySubject, reply = logon.reply, counters = handling.counters] {
            QTimer::singleShot(int(wait), Qt::PreciseTimer, this, [this, subject, reply, counters] {
                m_checks->refusalSent();
                m_outlet.publish(Handling{counters, false, nullptr}, subject.constData(), reply);
            });
        },
        Qt::QueuedConnection);
}

void SessionDesk::startSession(const QString &gatewayKey, Wire::Message &message, const QByteArray &oldSessionId,
                               Wire::Message &reply, LogonTiming *timing)
{
    // The user ID is looked up exactly as sent: a name that differs (" alice") is another name, and
    // no user name in the users file holds blanks.
    const QString &user = message.userId;
    if (user.trimmed().isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing);
        return;
    }
    if (message.sealedLogon.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing);
        return;
    }
    if (const QString field = EmbeddedHost::invalidSessionField(user, message.zebId, message.controlNode);
        !field.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionFieldInvalid, field);
        return;
    }
    std::optional<SessionCrypto::OpenedLogon> logon = SessionCrypto::openLogon(message.sealedLogon, m_keys.boxKeys());
    if (!logon) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::LogonNotSealed, gatewayKey.toUpper());
        return;
    }
    auto wipePassword = qScopeGuard([&logon] { Secret::wipe(logon->password); });
    if (logon->password.isEmpty()) {
        refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing);
        return;
    }
    if (m_checks) {
        if (m_throttle->admit(gatewayKey, user) == LogonThrottle::Verdict::Locked) {
            refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::UserLocked, GatewayStatus::shown(user));
            return;
        }
        // A store that did not answer the throttle's read would not keep the session either: refused
        // now, before the password is looked at, rather than after more calls that time out.
        QString problem;
        if (m_sessions && m_sessions->unreachable(&problem)) {
            refuse(reply, GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable, problem);
            return;
        }
        // A name that is no user costs no check: its refusal is held as long as a check would take.
        const bool known = !timing || timing->known;
        const bool accepted = known ? m_checks->verify(user, logon->password) : false;
        if (timing && timing->known && timing->arrivalMs > 0)
            m_checks->noteCheck(nowMs() - timing->arrivalMs);
        if (!accepted) {
            // A wrong password of a user and any password of a name that is no user are refused at
            // the same time after they came: the slowest recent check of a user, and a quarter
            // more. A wait after failures starts when the refusal goes out.
            qint64 heldMs = 0;
            if (timing && timing->arrivalMs > 0) {
                timing->releaseAtMs = timing->arrivalMs + m_checks->refusalPadMs();
                heldMs = std::max<qint64>(0, timing->releaseAtMs - nowMs());
            }
            const bool locked = m_throttle->failed(gatewayKey, user, heldMs) == LogonThrottle::Verdict::Locked;
            refuse(reply, GatewayStatus::SessionFailed,
                   locked ? GatewayStatus::UserLocked : GatewayStatus::LogonRefused,
                   locked ? GatewayStatus::shown(user) : QString());
            return;
        }
        m_throttle->succeeded(gatewayKey, user);
    }
    // A new logon of a client in session replaces its session.
    if (!oldSessionId.isEmpty()) {
        QString ignored; // the old session then ends with the bucket's age limit
        if (m_sessions)
            m_sessions->remove(gatewayKey, oldSessionId, &ignored);
        hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(oldSessionId.toHex()))->restoreSession({});
    }
    SessionCrypto::Token token;
    token.id.resize(SessionCrypto::SessionIdBytes);
    randombytes_buf(token.id.data(), size_t(token.id.size()));
    token.secret = m_keys.tokenSecret(token.id);
    const std::shared_ptr<EmbeddedHost> host =
        hostFor(gatewayKey, QStringLiteral("s/") + QString::fromLatin1(token.id.toHex()));
    host->restoreSession({});
    // The password was checked above; the host only sees that there was one.
    EmbeddedHost::Outcome outcome =
        host->startSession(message.userId, QStringLiteral("*"), message.zebId, message.controlNode);
    QString problem;
    if (outcome.status == GatewayStatus::Ok && !saveSession(*host, gatewayKey, token.id, &problem)) {
        host->restoreSession({});
        // A store that does not answer (no quorum) is told apart from one that refused the write (full).
        QString unreachable;
        outcome = m_sessions && m_sessions->unreachable(&unreachable)
                      ? EmbeddedHost::Outcome{GatewayStatus::SessionFailed, GatewayStatus::SessionStoreUnavailable,
                                              unreachable}
                      : EmbeddedHost::Outcome{GatewayStatus::SessionFailed, GatewayStatus::SessionNotKept,
                                              gatewayKey.toUpper()};
    }
    refuse(reply, outcome.status, outcome.subStatus, outcome.detail);
    if (outcome.status == GatewayStatus::Ok) {
        reply.text.clear();
        reply.sealedToken = SessionCrypto::sealToken(token, logon->clientPublicKey);
    }
    token.wipe();
}
