#pragma once

#include <QByteArray>

#include <optional>

// The cryptography client and gateway service share (libsodium; sodium_init() must have run):
// - a logon's password is sealed to the gateway's public key (crypto_box_seal) together with a key
//   the client made for this logon alone, so only a gateway process can read the password and only
//   that client can read the session token sent back;
// - a session token is a random session identifier and a secret; a request in session names the
//   identifier and proves the secret with an HMAC over its subject, reply subject and body, so the
//   secret itself never travels after the logon.
namespace SessionCrypto {

inline constexpr int PublicKeyBytes = 32; // crypto_box_PUBLICKEYBYTES
inline constexpr int SecretKeyBytes = 32; // crypto_box_SECRETKEYBYTES
inline constexpr int SealBytes = 48;      // crypto_box_SEALBYTES: what sealing adds
inline constexpr int SessionIdBytes = 16;
inline constexpr int TokenSecretBytes = 32;
inline constexpr int ProofBytes = 32; // crypto_auth_hmacsha256_BYTES
// The NATS header that carries a request's session proof, in lower-case hexadecimal.
inline constexpr const char *ProofHeader = "Qdx-Proof";

// A key pair for crypto_box; the secret half is wiped when the pair goes.
struct KeyPair
{
    QByteArray publicKey;
    QByteArray secretKey;
    KeyPair() = default;
    KeyPair(const KeyPair &) = delete;
    KeyPair &operator=(const KeyPair &) = delete;
    KeyPair(KeyPair &&) = default;
    KeyPair &operator=(KeyPair &&) = default;
    ~KeyPair();
    static KeyPair generate();
    bool isValid() const;
};

// What the client keeps of a session: the identifier it names and the secret it proves.
struct Token
{
    QByteArray id;     // SessionIdBytes
    QByteArray secret; // TokenSecretBytes
    bool isValid() const { return id.size() == SessionIdBytes && secret.size() == TokenSecretBytes; }
    void wipe();
    // "<id hex>.<secret hex>": the form a token is kept in between runs.
    QByteArray toText() const;
    static std::optional<Token> fromText(const QByteArray &text);
    QByteArray idText() const { return id.toHex(); }
};

// Client: the sealed logon, client public key followed by the password (UTF-8).
QByteArray sealLogon(const QByteArray &gatewayPublicKey, const QByteArray &clientPublicKey, const QByteArray &password);

// Gateway: opens a sealed logon; nullopt when it was not sealed to this key pair or is malformed.
struct OpenedLogon
{
    QByteArray clientPublicKey;
    QByteArray password; // wiped by the holder once checked
};
std::optional<OpenedLogon> openLogon(const QByteArray &sealed, const KeyPair &gateway);

// Gateway: the token sealed to the client's logon key. Client: opened with that key pair.
QByteArray sealToken(const Token &token, const QByteArray &clientPublicKey);
std::optional<Token> openToken(const QByteArray &sealed, const KeyPair &client);

// The proof of a request in session: HMAC-SHA-256 keyed by the token's secret over
// subject, 0x00, reply subject, 0x00, body; in lower-case hexadecimal.
QByteArray proof(const QByteArray &secret, const QByteArray &subject, const QByteArray &replySubject, const char *body,
                 qsizetype size);
// Constant-time check of a proof given in hexadecimal.
bool proofMatches(const QByteArray &secret, const QByteArray &subject, const QByteArray &replySubject, const char *body,
                  qsizetype size, const QByteArray &givenHex);

} // namespace SessionCrypto
