#pragma once

#include "qdxd/session_store.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class ClientHosts;
class EmbeddedHost;
class GatewayKeys;
class LogonThrottle;
class PasswordChecks;
class ReplyOutlet;
struct Handling;
struct QdxdOptions;
namespace Wire {
struct Message;
}

// Sessions and logons: which host state answers a message (its proven session's, or its client's),
// logons (their password checks on the pool, then a new session sealed to the client), and the
// session operations StopSession and QueryStatus. Sessions live in the key-value store when there is
// one, else in the hosts of this process.
class SessionDesk final : public QObject
{
    Q_OBJECT

public:
    // `checks` is null without a users file (no password is checked); `sessions` null without the
    // key-value store.
    SessionDesk(const QdxdOptions &options, const GatewayKeys &keys, SessionStore *sessions, PasswordChecks *checks,
                ReplyOutlet &outlet, QObject *parent = nullptr);
    ~SessionDesk() override;

    // StartSession, StopSession and QueryStatus.
    void session(const Handling &handling, const QString &gatewayKey, Wire::Message &message,
                 const QByteArray &sessionId, const char *replySubject);
    // The host a message is answered with: its proven session's, brought up to the stored session
    // (`stored` set to its record when there is one), or a session-less one of its client. Null
    // when the message lacks what it needs (`complete` false, or no valid client identity for a
    // message outside a session) or the store could not be asked, after the refusal went out.
    std::shared_ptr<EmbeddedHost> clientHost(const Handling &handling, const QString &gatewayKey,
                                             const Wire::Message &message, const QByteArray &sessionId, bool complete,
                                             const QString &incomplete, Wire::Message &reply, const char *replySubject,
                                             std::optional<SessionStore::Loaded> *stored);

    // Clients whose host state is kept, and those let go to make room.
    qsizetype hosts() const;
    quint64 hostsEvicted() const;

private:
    // How a logon from the pools is timed: whether its user is in the users file (else no password
    // is checked), when it came (nowMs), and, set by startSession, when a refusal after the
    // password's turn may go out (0: at once), so that its time tells no name apart.
    struct LogonTiming
    {
        bool known = true;
        qint64 arrivalMs = 0;
        qint64 releaseAtMs = 0;
    };
    struct Logon;

    void startSession(const QString &gatewayKey, Wire::Message &message, const QByteArray &oldSessionId,
                      Wire::Message &reply, LogonTiming *timing = nullptr);
    void finishLogon(const Handling &handling, Logon &logon);
    std::shared_ptr<EmbeddedHost> hostFor(const QString &gatewayKey, const QString &client);
    // False, with `error` set, when the store could not keep it.
    bool saveSession(EmbeddedHost &host, const QString &gatewayKey, const QByteArray &sessionId,
                     QString *error = nullptr);

    const GatewayKeys &m_keys;
    SessionStore *const m_sessions;
    PasswordChecks *const m_checks;
    ReplyOutlet &m_outlet;
    std::unique_ptr<ClientHosts> m_hosts; // gateway/client -> its host state
    std::unique_ptr<LogonThrottle> m_throttle;
};
