#pragma once

#include "gateway/wire/session_crypto.h"

#include <QString>

#include <optional>

// Session tokens kept between runs, for programs where each run is a new client (qdx): one file per
// gateway, mode 0600, in the user's runtime folder ($XDG_RUNTIME_DIR/qdx/sessions), or the user's
// cache folder without one. Off unless a program switches it on.
namespace SessionTokenFile {

void setEnabled(bool enabled);
bool enabled();

// The file of a gateway (server URL and gateway key); its name is a hash, so it reveals no address.
QString fileFor(const QString &serverUrl, const QString &gatewayKey);

std::optional<SessionCrypto::Token> load(const QString &serverUrl, const QString &gatewayKey);
bool save(const QString &serverUrl, const QString &gatewayKey, const SessionCrypto::Token &token);
void remove(const QString &serverUrl, const QString &gatewayKey);

} // namespace SessionTokenFile
