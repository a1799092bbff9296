#pragma once

#include "gateway/core/gateway_args.h"
#include "gateway/wire/session_crypto.h"

#include <QHash>
#include <QSet>
#include <QString>

// The session tokens of one network client object, one per server and gateway: the one its logon
// there got, or, where tokens are kept between runs (SessionTokenFile), the one kept. Each is wiped
// when it goes.
class SessionTokens final
{
public:
    SessionTokens() = default;
    ~SessionTokens();
    SessionTokens(const SessionTokens &) = delete;
    SessionTokens &operator=(const SessionTokens &) = delete;

    // The token at the route's gateway; null when this client has none there.
    const SessionCrypto::Token *find(const GatewayArgs::Route &route);
    // A logon's token, kept between runs too where that is switched on.
    void keep(const GatewayArgs::Route &route, SessionCrypto::Token token);
    // The session is over: the token goes, and so does its file.
    void drop(const GatewayArgs::Route &route);

private:
    QHash<QString, SessionCrypto::Token> m_tokens; // by server URL and gateway
    QSet<QString> m_looked;                        // where the kept tokens were looked for
};
