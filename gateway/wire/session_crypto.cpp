/*
 * Implements the shared session cryptography on libsodium: crypto_box key pairs, the sealed logon
 * and token exchange, the token's text form, and HMAC proofs over requests. Each sealing function
 * builds one plaintext buffer, seals it with crypto_box_seal, wipes the plaintext and returns an
 * empty array on failure. Each opening function checks the exact or minimum size first, decrypts
 * through openSealed, splits the plaintext into fields and wipes it. rawProof computes the HMAC;
 * proof hex-encodes it and proofMatches compares it in constant time.
 */
#include "gateway/wire/session_crypto.h"

#include "gateway/core/secret_wipe.h"

#include <sodium.h>

namespace SessionCrypto {
namespace {
const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// The non-const overload goes through data(), so libsodium writes land in this array's own storage
// and not in a buffer it shares with another copy.
unsigned char *bytesOf(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}
} // namespace

// These keep the header's sizes in step with libsodium, so a mismatch stops the build instead of
// overrunning or short-filling a buffer.
static_assert(PublicKeyBytes == crypto_box_PUBLICKEYBYTES);
static_assert(SecretKeyBytes == crypto_box_SECRETKEYBYTES);
static_assert(SealBytes == crypto_box_SEALBYTES);
static_assert(ProofBytes == crypto_auth_hmacsha256_BYTES);

KeyPair::~KeyPair()
{
    Secret::wipe(secretKey);
}

KeyPair KeyPair::generate()
{
    KeyPair pair;
    // crypto_box_keypair writes fixed-size outputs, so both buffers are sized before the call.
    pair.publicKey.resize(PublicKeyBytes);
    pair.secretKey.resize(SecretKeyBytes);
    crypto_box_keypair(bytesOf(pair.publicKey), bytesOf(pair.secretKey));
    return pair;
}

bool KeyPair::isValid() const
{
    return publicKey.size() == PublicKeyBytes && secretKey.size() == SecretKeyBytes;
}

void Token::wipe()
{
    // Each half is overwritten before clear(), since clearing alone can release the memory without
    // erasing it.
    Secret::wipe(id);
    id.clear();
    Secret::wipe(secret);
    secret.clear();
}

QByteArray Token::toText() const
{
    // A 16-byte id and a 32-byte secret give 32 hex digits, a dot and 64 hex digits: 97
    // characters.
    return id.toHex() + '.' + secret.toHex();
}

std::optional<Token> Token::fromText(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    const qsizetype dot = trimmed.indexOf('.');
    // The first dot must sit at 32 and the whole text must be 97 long; the loop below then refuses
    // upper-case hex and any other character.
    if (dot != SessionIdBytes * 2 || trimmed.size() != dot + 1 + TokenSecretBytes * 2)
        return std::nullopt;
    for (const char c : trimmed) {
        if (!(c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    Token token;
    token.id = QByteArray::fromHex(trimmed.left(dot));
    token.secret = QByteArray::fromHex(trimmed.mid(dot + 1));
    if (!token.isValid())
        return std::nullopt;
    return token;
}

QByteArray sealLogon(const QByteArray &gatewayPublicKey, const QByteArray &clientPublicKey, const QByteArray &password)
{
    if (gatewayPublicKey.size() != PublicKeyBytes || clientPublicKey.size() != PublicKeyBytes)
        return {};
    // The plaintext is the 32-byte client key followed by the password, so an 8-byte password
    // gives 40 plain bytes and 88 sealed.
    QByteArray plain = clientPublicKey + password;
    QByteArray sealed(plain.size() + SealBytes, Qt::Uninitialized);
    const int failed =
        crypto_box_seal(bytesOf(sealed), bytesOf(plain), quint64(plain.size()), bytesOf(gatewayPublicKey));
    Secret::wipe(plain);
    return failed ? QByteArray() : sealed;
}

namespace {
// What was sealed to `keys`, or nothing when it was not (or was altered). The caller wipes it.
std::optional<QByteArray> openSealed(const QByteArray &sealed, const KeyPair &keys)
{
    // This check keeps the plaintext size at 192 from going negative.
    if (!keys.isValid() || sealed.size() < SealBytes)
        return std::nullopt;
    QByteArray plain(sealed.size() - SealBytes, Qt::Uninitialized);
    if (crypto_box_seal_open(bytesOf(plain), bytesOf(sealed), quint64(sealed.size()), bytesOf(keys.publicKey),
                             bytesOf(keys.secretKey))
        != 0) {
        // The buffer may hold partial output from the failed open, so it is wiped before being
        // dropped.
        Secret::wipe(plain);
        return std::nullopt;
    }
    return plain;
}

} // namespace

std::optional<OpenedLogon> openLogon(const QByteArray &sealed, const KeyPair &gateway)
{
    // At least 48 + 32 = 80 bytes, so the client key is whole; the password may be empty.
    if (sealed.size() < SealBytes + PublicKeyBytes)
        return std::nullopt;
    std::optional<QByteArray> plain = openSealed(sealed, gateway);
    if (!plain)
        return std::nullopt;
    OpenedLogon opened;
    opened.clientPublicKey = plain->left(PublicKeyBytes);
    opened.password = plain->mid(PublicKeyBytes);
    // The left and mid copies are separate buffers, so the joined plaintext is wiped here and the
    // caller wipes the password.
    Secret::wipe(*plain);
    return opened;
}

QByteArray sealToken(const Token &token, const QByteArray &clientPublicKey)
{
    if (!token.isValid() || clientPublicKey.size() != PublicKeyBytes)
        return {};
    QByteArray plain = token.id + token.secret;
    QByteArray sealed(plain.size() + SealBytes, Qt::Uninitialized);
    const int failed =
        crypto_box_seal(bytesOf(sealed), bytesOf(plain), quint64(plain.size()), bytesOf(clientPublicKey));
    Secret::wipe(plain);
    return failed ? QByteArray() : sealed;
}

std::optional<Token> openToken(const QByteArray &sealed, const KeyPair &client)
{
    // Exactly 48 + 16 + 32 = 96 bytes, so both token halves come out at their full sizes.
    if (sealed.size() != SealBytes + SessionIdBytes + TokenSecretBytes)
        return std::nullopt;
    std::optional<QByteArray> plain = openSealed(sealed, client);
    if (!plain)
        return std::nullopt;
    Token token;
    token.id = plain->left(SessionIdBytes);
    token.secret = plain->mid(SessionIdBytes);
    Secret::wipe(*plain);
    return token;
}

namespace {
QByteArray rawProof(const QByteArray &secret, const QByteArray &subject, const QByteArray &replySubject,
                    const char *body, qsizetype size)
{
    // A wrong-sized secret gives an empty proof, which proofMatches then refuses on its size.
    if (secret.size() != TokenSecretBytes)
        return {};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, bytesOf(secret), size_t(secret.size()));
    const unsigned char zero = 0;
    crypto_auth_hmacsha256_update(&state, bytesOf(subject), quint64(subject.size()));
    // The zero bytes mark where the subject and the reply subject end, as long as neither contains
    // a zero byte.
    crypto_auth_hmacsha256_update(&state, &zero, 1);
    crypto_auth_hmacsha256_update(&state, bytesOf(replySubject), quint64(replySubject.size()));
    crypto_auth_hmacsha256_update(&state, &zero, 1);
    // A null body and a zero-length body add nothing, so they give the same proof.
    if (body && size > 0)
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(body), quint64(size));
    QByteArray out(ProofBytes, Qt::Uninitialized);
    crypto_auth_hmacsha256_final(&state, bytesOf(out));
    // The HMAC state holds key-derived data, so it is erased before it goes out of scope.
    Secret::wipe(&state, sizeof state);
    return out;
}
} // namespace

QByteArray proof(const QByteArray &secret, const QByteArray &subject, const QByteArray &replySubject, const char *body,
                 qsizetype size)
{
    return rawProof(secret, subject, replySubject, body, size).toHex();
}

bool proofMatches(const QByteArray &secret, const QByteArray &subject, const QByteArray &replySubject, const char *body,
                  qsizetype size, const QByteArray &givenHex)
{
    // Anything other than 64 hex characters is refused before it is decoded.
    if (givenHex.size() != ProofBytes * 2)
        return false;
    const QByteArray given = QByteArray::fromHex(givenHex);
    const QByteArray expected = rawProof(secret, subject, replySubject, body, size);
    // sodium_memcmp takes the same time wherever the bytes differ; the size checks also cover an
    // odd-length decode and an empty expected proof.
    return given.size() == ProofBytes && expected.size() == ProofBytes
           && sodium_memcmp(given.constData(), expected.constData(), ProofBytes) == 0;
}

} // namespace SessionCrypto
