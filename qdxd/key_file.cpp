/*
 * Makes, reads and uses the gateway's keys with libsodium: a 32-byte secret and a crypto_box key
 * pair. generate() writes a fresh set as hexadecimal lines to a new file, load() parses and checks
 * such a file, and ephemeral() makes a set in memory only. Each keyed operation derives its own
 * subkey from the secret under a distinct id and eight-character context, uses it once and wipes
 * it, as the copies of secrets read or written are wiped too.
 */
#include "qdxd/key_file.h"

#include "gateway/core/secret_wipe.h"

#include <sodium.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Length of the secret and of each box key in the file; the secret is also the crypto_kdf master
// key, which libsodium wants at 32 bytes.
constexpr int SecretBytes = 32;
constexpr const char *Header = "# qdxd key file: keep it secret (readable only by root and the qdxd group)\n";

// A view of the array's own bytes for libsodium's unsigned char pointers; nothing is copied.
unsigned char *bytesOf(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}
const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}
} // namespace

GatewayKeys::~GatewayKeys()
{
    Secret::wipe(m_secret);
}

std::unique_ptr<GatewayKeys> GatewayKeys::ephemeral()
{
    // new, not std::make_unique: the constructor is private.
    std::unique_ptr<GatewayKeys> keys(new GatewayKeys);
    keys->m_secret.resize(SecretBytes);
    randombytes_buf(keys->m_secret.data(), SecretBytes);
    keys->m_box = SessionCrypto::KeyPair::generate();
    return keys;
}

bool GatewayKeys::generate(const QString &fileName, QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return false;
    }
    if (QFileInfo::exists(fileName)) {
        *error = QStringLiteral("The key file \"%1\" exists already; remove it first to make new keys (every "
                                "client then has to learn the new public key)")
                     .arg(fileName);
        return false;
    }
    const std::unique_ptr<GatewayKeys> keys = ephemeral();
    QByteArray text = Header;
    text += "secret " + keys->m_secret.toHex() + '\n';
    text += "box-secret " + keys->m_box.secretKey.toHex() + '\n';
    text += "box-public " + keys->m_box.publicKey.toHex() + '\n';
    // With umask 027 the file QSaveFile makes is never group-writable nor open to others; the old
    // mask comes back right after open.
    const mode_t before = ::umask(027);
    QSaveFile file(fileName);
    const bool opened = file.open(QIODevice::WriteOnly);
    ::umask(before);
    if (!opened) {
        Secret::wipe(text);
        *error = QStringLiteral("Cannot write the key file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    // Owner only while the secrets are written; widened to 0640 only after the commit.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text);
    Secret::wipe(text);
    // commit() moves the written file into place; when it fails, nothing new is left under
    // fileName.
    if (!file.commit()) {
        *error = QStringLiteral("Cannot write the key file \"%1\": %2").arg(fileName, file.errorString());
        return false;
    }
    // Readable by the folder's group (root:qdxd for /etc/qdxd), so the service can read it.
    const QByteArray path = QFile::encodeName(fileName);
    const gid_t group = gid_t(QFileInfo(QFileInfo(fileName).absolutePath()).groupId());
    // A uid of -1 leaves the owner as it is; only the group changes.
    [[maybe_unused]] const int changed = ::chown(path.constData(), uid_t(-1), group);
    ::chmod(path.constData(), 0640);
    return true;
}

std::unique_ptr<GatewayKeys> GatewayKeys::load(const QString &fileName, QString *error)
{
    if (sodium_init() < 0) {
        *error = QStringLiteral("The cryptography library cannot start");
        return nullptr;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read the key file \"%1\": %2 (make one with: qdxd keygen FILE)")
                     .arg(fileName, file.errorString());
        return nullptr;
    }
    // Group read is allowed, as for 0640; group write or any access by others refuses the file.
    if (file.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::WriteGroup)) {
        *error =
            QStringLiteral("The key file \"%1\" may be read or changed by others; make it mode 0640").arg(fileName);
        return nullptr;
    }
    // A valid file is a few hundred bytes.
    if (file.size() > 4096) {
        *error = QStringLiteral("The key file \"%1\" is too large to be a key file").arg(fileName);
        return nullptr;
    }
    QByteArray content = file.readAll();
    std::unique_ptr<GatewayKeys> keys(new GatewayKeys);
    QByteArray boxSecret;
    QByteArray boxPublic;
    // Counts every line, blank and comment ones too, so the number reported is the file's own
    // line.
    int number = 0;
    QString problem;
    for (const QByteArray &raw : content.split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype blank = line.indexOf(' ');
        const QByteArray name = line.left(blank);
        // A line with no blank gets an empty value, which the size test below then refuses.
        const QByteArray value = blank > 0 ? QByteArray::fromHex(line.mid(blank + 1).trimmed()) : QByteArray();
        QByteArray *target = name == "secret"       ? &keys->m_secret
                             : name == "box-secret" ? &boxSecret
                             : name == "box-public" ? &boxPublic
                                                    : nullptr;
        // Refuses an unknown name, a value that is not 32 bytes (62 hex digits give 31) and a name
        // seen before.
        if (!target || value.size() != SecretBytes || !target->isEmpty()) {
            problem =
                QStringLiteral("line %1 is not one of secret, box-secret, box-public with 32 bytes in hexadecimal, "
                               "each once")
                    .arg(number);
            break;
        }
        *target = value;
    }
    Secret::wipe(content);
    if (problem.isEmpty() && (keys->m_secret.isEmpty() || boxSecret.isEmpty() || boxPublic.isEmpty()))
        problem = QStringLiteral("it lacks one of secret, box-secret, box-public");
    if (problem.isEmpty()) {
        QByteArray derived(SessionCrypto::PublicKeyBytes, Qt::Uninitialized);
        // The public key is recomputed from box-secret, so a file mixing halves of two key pairs
        // is refused.
        crypto_scalarmult_base(bytesOf(derived), bytesOf(boxSecret));
        if (derived != boxPublic)
            problem = QStringLiteral("its box-public does not belong to its box-secret");
    }
    keys->m_box.secretKey = boxSecret;
    keys->m_box.publicKey = boxPublic;
    Secret::wipe(boxSecret);
    if (!problem.isEmpty()) {
        *error = QStringLiteral("The key file \"%1\" is not valid: %2").arg(fileName, problem);
        return nullptr;
    }
    return keys;
}

QByteArray GatewayKeys::derive(quint64 id, const char context[8], int bytes) const
{
    QByteArray key(bytes, Qt::Uninitialized);
    // libsodium reads exactly eight bytes of context and takes subkey lengths only within its
    // crypto_kdf range; callers here ask for 32.
    crypto_kdf_derive_from_key(bytesOf(key), size_t(bytes), id, context, bytesOf(m_secret));
    return key;
}

QByteArray GatewayKeys::keyedHash(quint64 id, const char context[8], const QByteArray &data, int bytes) const
{
    QByteArray key = derive(id, context, crypto_generichash_KEYBYTES);
    QByteArray out(bytes, Qt::Uninitialized);
    crypto_generichash(bytesOf(out), size_t(bytes), bytesOf(data), quint64(data.size()), bytesOf(key),
                       size_t(key.size()));
    Secret::wipe(key);
    return out;
}

QByteArray GatewayKeys::tokenSecret(const QByteArray &sessionId) const
{
    // Ids 1 to 5 with their contexts give each use its own subkey, so a token secret tells nothing
    // of a store name.
    return keyedHash(1, "qdxdtokn", sessionId, SessionCrypto::TokenSecretBytes);
}

QByteArray GatewayKeys::sessionName(const QByteArray &sessionId) const
{
    // 16 bytes of hash, 32 hexadecimal characters.
    return keyedHash(2, "qdxdname", sessionId, 16).toHex();
}

QByteArray GatewayKeys::replayName(const QByteArray &sessionId, const QString &replayKey) const
{
    // The zero byte keeps `ab`+`c` and `a`+`bc` apart.
    return keyedHash(3, "qdxdrply", sessionId + '\0' + replayKey.toUtf8(), 16).toHex();
}

QByteArray GatewayKeys::userName(const QString &user) const
{
    return keyedHash(4, "qdxduser", user.toUtf8(), 16).toHex();
}

QByteArray GatewayKeys::sealRecord(const QByteArray &name, const QByteArray &record) const
{
    QByteArray key = derive(5, "qdxdrecd", crypto_auth_KEYBYTES);
    // The name is under the tag too, so a record copied to another name fails to open.
    const QByteArray signedPart = name + '\0' + record;
    QByteArray tag(crypto_auth_BYTES, Qt::Uninitialized);
    crypto_auth(bytesOf(tag), bytesOf(signedPart), quint64(signedPart.size()), bytesOf(key));
    Secret::wipe(key);
    return tag + record;
}

QByteArray GatewayKeys::openRecord(const QByteArray &name, const QByteArray &stored) const
{
    if (stored.size() < qsizetype(crypto_auth_BYTES))
        return {};
    QByteArray key = derive(5, "qdxdrecd", crypto_auth_KEYBYTES);
    const QByteArray record = stored.mid(crypto_auth_BYTES);
    const QByteArray signedPart = name + '\0' + record;
    // crypto_auth_verify takes the tag from the first crypto_auth_BYTES of stored.
    const bool valid =
        crypto_auth_verify(bytesOf(stored), bytesOf(signedPart), quint64(signedPart.size()), bytesOf(key)) == 0;
    Secret::wipe(key);
    return valid ? record : QByteArray();
}
