/*
 * Turns a server URL and gateway key into a file path under a per-user folder, and loads, saves
 * and removes a session token there. A process-wide atomic flag records whether keeping tokens is
 * on, though load, save and remove do not check it themselves.
 */
#include "gateway/transport/session_token_file.h"

#include "gateway/core/secret_wipe.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>

namespace SessionTokenFile {
namespace {
std::atomic_bool on{false};

QString folder()
{
    // The runtime folder is used only when the variable is set and the folder exists; otherwise
    // the generic cache location is used.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime + QStringLiteral("/qdx/sessions");
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/qdx/sessions");
}
} // namespace

void setEnabled(bool enabled)
{
    on = enabled;
}

bool enabled()
{
    return on;
}

QString fileFor(const QString &serverUrl, const QString &gatewayKey)
{
    // Only the key is case-folded, so "GW" and "gw" share a file while URLs that differ by case do
    // not. The file name is the first 32 hex digits of the SHA-256.
    const QByteArray name = (serverUrl + u'/' + gatewayKey.toCaseFolded()).toUtf8();
    return folder() + u'/'
           + QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(32));
}

std::optional<SessionCrypto::Token> load(const QString &serverUrl, const QString &gatewayKey)
{
    QFile file(fileFor(serverUrl, gatewayKey));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Someone else's file, or one others may read, is not used.
    if (file.permissions()
        & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther))
        return std::nullopt;
    // At most 256 bytes are read. The buffer is wiped after parsing, whatever fromText returned.
    QByteArray text = file.read(256);
    auto token = SessionCrypto::Token::fromText(text);
    Secret::wipe(text);
    return token;
}

bool save(const QString &serverUrl, const QString &gatewayKey, const SessionCrypto::Token &token)
{
    const QString fileName = fileFor(serverUrl, gatewayKey);
    if (!QDir().mkpath(QFileInfo(fileName).absolutePath()))
        return false;
    QFile::setPermissions(QFileInfo(fileName).absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile writes a temporary file and commit replaces the target, so a reader sees either
    // the old token or the whole new one.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray text = token.toText() + '\n';
    file.write(text);
    Secret::wipe(text);
    return file.commit();
}

void remove(const QString &serverUrl, const QString &gatewayKey)
{
    QFile::remove(fileFor(serverUrl, gatewayKey));
}

} // namespace SessionTokenFile
