#pragma once

#include "gateway/wire/session_crypto.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The keys only qdxd processes hold, from the key file `qdxd keygen FILE` writes (mode 0640, for the
// qdxd group): a secret that authenticates session records and makes session tokens and store key
// names, and the crypto_box key pair clients seal their logons to. Every process of a gateway must
// read the same file, or sessions made by one are no sessions for another.
class GatewayKeys final
{
public:
    // Made afresh in memory, for a qdxd without a key file: sessions and sealed logons then hold
    // only in this one process.
    static std::unique_ptr<GatewayKeys> ephemeral();
    // Null with `error` set when the file cannot be read, is readable by others or is malformed.
    static std::unique_ptr<GatewayKeys> load(const QString &fileName, QString *error);
    // Writes a new key file (refusing to replace one): mode 0640, the group of its folder.
    static bool generate(const QString &fileName, QString *error);

    ~GatewayKeys();

    const SessionCrypto::KeyPair &boxKeys() const { return m_box; }
    QByteArray publicKey() const { return m_box.publicKey; }

    // The secret a session's token proves, made from its identifier.
    QByteArray tokenSecret(const QByteArray &sessionId) const;
    // Names in the key-value store, keyed hashes in hexadecimal: readable subjects reveal nothing.
    QByteArray sessionName(const QByteArray &sessionId) const;
    QByteArray replayName(const QByteArray &sessionId, const QString &replayKey) const;
    QByteArray userName(const QString &user) const;
    // A stored value with its authentication tag in front, bound to the name it is stored under.
    QByteArray sealRecord(const QByteArray &name, const QByteArray &record) const;
    // The record, or empty when the tag does not match (forged, or moved to another name).
    QByteArray openRecord(const QByteArray &name, const QByteArray &stored) const;

private:
    GatewayKeys() = default;
    QByteArray derive(quint64 id, const char context[8], int bytes) const;
    QByteArray keyedHash(quint64 id, const char context[8], const QByteArray &data, int bytes) const;

    QByteArray m_secret; // 32 bytes
    SessionCrypto::KeyPair m_box;
};
