#pragma once

#include <QByteArray>
#include <QString>

// Which public key a client seals its logons to, for a gateway at a server URL.
//
// - QDX_GATEWAY_KEY (hexadecimal, as `qdxd keygen` prints it) names the key outright: a gateway that
//   answers with another key is refused.
// - Otherwise the key is pinned on first use, like SSH's known hosts: the first key a gateway gives is
//   written to the known gateways file (QDX_KNOWN_GATEWAYS, else "known_gateways" in the user's
//   config folder, ~/.config/qdx/), one line "<server URL>/<GATEWAY> <key>"; from then on a gateway
//   answering with another key is refused with GatewayKeyChanged, until the user removes its line.
// - The pin belongs to the gateway's name, not to the spelling of its server: once a key is pinned
//   for GATEWAY under any server URL, a server URL not yet in the file (`localhost:P` after
//   `127.0.0.1:P`) must give one of the keys pinned for GATEWAY; it is no new first use. A line for
//   the exact URL binds that URL to its own key alone.
namespace GatewayKeyPinning {

enum class Verdict { Trusted, Changed, Unreadable };

// Checks `offered` (raw 32 bytes) for the gateway, pinning it when nothing is known yet.
Verdict check(const QString &serverUrl, const QString &gatewayKey, const QByteArray &offered, QString *detail);

// The known gateways file in use.
QString knownGatewaysFile();

} // namespace GatewayKeyPinning
