#include "gateway/transport/session_tokens.h"

#include "gateway/transport/session_token_file.h"

namespace {
// Where a client's session token at a gateway is kept: server URL and gateway key.
QString sessionKey(const GatewayArgs::Route &route)
{
    return route.serverUrl() + u'/' + route.key;
}
} // namespace

SessionTokens::~SessionTokens()
{
    for (SessionCrypto::Token &token : m_tokens)
        token.wipe();
}

const SessionCrypto::Token *SessionTokens::find(const GatewayArgs::Route &route)
{
    if (m_tokens.isEmpty() && !SessionTokenFile::enabled())
        return nullptr; // no session anywhere: nothing to look up
    const QString key = sessionKey(route);
    auto found = m_tokens.find(key);
    if (found == m_tokens.end() && SessionTokenFile::enabled() && !m_looked.contains(key)) {
        m_looked.insert(key);
        if (auto kept = SessionTokenFile::load(route.serverUrl(), route.key))
            found = m_tokens.insert(key, std::move(*kept));
    }
    return found == m_tokens.end() ? nullptr : &*found;
}

void SessionTokens::keep(const GatewayArgs::Route &route, SessionCrypto::Token token)
{
    if (SessionTokenFile::enabled())
        SessionTokenFile::save(route.serverUrl(), route.key, token);
    const QString key = sessionKey(route);
    if (auto found = m_tokens.find(key); found != m_tokens.end())
        found->wipe(); // a new logon's token replaces the old one, which goes wiped like any other
    m_tokens.insert(key, std::move(token));
}

void SessionTokens::drop(const GatewayArgs::Route &route)
{
    auto found = m_tokens.find(sessionKey(route));
    if (found != m_tokens.end()) {
        found->wipe();
        m_tokens.erase(found);
    }
    if (SessionTokenFile::enabled())
        SessionTokenFile::remove(route.serverUrl(), route.key);
}
