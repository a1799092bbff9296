/*
 * Checks whether a gateway's 32-byte public key matches the key pinned for it, returning
 * Unreadable, Trusted or Changed along with a detail that names the gateway. A key set in
 * QDX_GATEWAY_KEY as 64 hexadecimal digits decides on its own, and the file is not consulted.
 * Otherwise the known gateways file is read under a lock file, as lines of a name and a
 * hexadecimal key. A line with the exact name decides alone. Lines pinning the same gateway under
 * other server spellings must include the offered key. A gateway found under no spelling is
 * appended and its key pinned.
 */
#include "gateway/transport/gateway_key_pinning.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace GatewayKeyPinning {
namespace {
constexpr int KeyBytes = 32;
constexpr qint64 MaxFileBytes = 1024 * 1024;
} // namespace

QString knownGatewaysFile()
{
    const QString set = qEnvironmentVariable("QDX_KNOWN_GATEWAYS");
    if (!set.isEmpty())
        return set;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/qdx/known_gateways");
}

Verdict check(const QString &serverUrl, const QString &gatewayKey, const QByteArray &offered, QString *detail)
{
    // The gateway part is uppercased here, so lines written by this code always carry it in
    // capitals.
    const QString name = serverUrl + u'/' + gatewayKey.toUpper();
    if (offered.size() != KeyBytes) {
        *detail = name + QStringLiteral(" gave no valid public key");
        return Verdict::Unreadable;
    }
    const QByteArray given = qgetenv("QDX_GATEWAY_KEY").trimmed().toLower();
    if (!given.isEmpty()) {
        if (QByteArray::fromHex(given).size() != KeyBytes) {
            *detail = QStringLiteral("QDX_GATEWAY_KEY is not a public key of 64 hexadecimal digits");
            return Verdict::Unreadable;
        }
        *detail = name;
        return offered.toHex() == given ? Verdict::Trusted : Verdict::Changed;
    }

    const QString fileName = knownGatewaysFile();
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QLockFile lock(fileName + QStringLiteral(".lock"));
    // A lock older than 10 s counts as stale, and the call waits at most 5 s to take it.
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000)) {
        *detail = QStringLiteral("the known gateways file \"%1\" is locked").arg(fileName);
        return Verdict::Unreadable;
    }
    QByteArray content;
    QFile file(fileName);
    if (file.exists()) {
        // A file larger than 1 MiB is treated as unreadable instead of being loaded.
        if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes) {
            *detail = QStringLiteral("the known gateways file \"%1\" cannot be read").arg(fileName);
            return Verdict::Unreadable;
        }
        content = file.readAll();
        file.close();
    }
    // A gateway is known by its name, not by how its server was spelt: `127.0.0.1:P`, `localhost:P`,
    // `127.1:P` or the machine's own address reach the same gateway, and a spelling never seen before
    // must not be a first use that trusts whoever answers. A line for this very spelling holds its key
    // alone; any other spelling must give a key pinned for the gateway under some spelling.
    const QByteArray nameBytes = name.toUtf8();
    const QString wanted = gatewayKey.toCaseFolded();
    QList<QByteArray> pinnedForGateway;
    QString pinnedAt;
    for (const QByteArray &raw : content.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The key is the text after the last space, so a name may itself contain spaces; a line
        // with no space, or one starting with a space, is skipped.
        const qsizetype blank = line.lastIndexOf(' ');
        if (blank <= 0)
            continue;
        const QByteArray lineName = line.left(blank).trimmed();
        const QByteArray lineKey = line.mid(blank + 1).trimmed().toLower();
        if (lineName == nameBytes) {
            *detail = name;
            return lineKey == offered.toHex() ? Verdict::Trusted : Verdict::Changed;
        }
        // Matches the text after the last slash, case-folded. A pinned line for GW1 under another
        // server matches gateway key gw1, and its key joins the list.
        const qsizetype slash = lineName.lastIndexOf('/');
        if (slash < 0 || QString::fromUtf8(lineName.mid(slash + 1)).toCaseFolded() != wanted)
            continue;
        pinnedForGateway.append(lineKey);
        if (pinnedAt.isEmpty())
            pinnedAt = QString::fromUtf8(lineName);
    }
    if (!pinnedForGateway.isEmpty()) {
        const bool known = pinnedForGateway.contains(offered.toHex());
        *detail = known ? name : name + QStringLiteral(" (pinned as ") + pinnedAt + u')';
        return known ? Verdict::Trusted : Verdict::Changed;
    }
    // First use: pin it.
    if (!content.isEmpty() && !content.endsWith('\n'))
        content += '\n';
    if (content.isEmpty())
        content = "# Public keys of QDX gateways, pinned on first use: <server URL>/<GATEWAY> <key>\n";
    content += nameBytes + ' ' + offered.toHex() + '\n';
    QSaveFile out(fileName);
    // QSaveFile writes the new content in full before commit() replaces the old file, and a short
    // write counts as failure.
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        *detail = QStringLiteral("the known gateways file \"%1\" cannot be written").arg(fileName);
        return Verdict::Unreadable;
    }
    // The file is restricted to its owner after each pin.
    QFile::setPermissions(fileName, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    *detail = name;
    return Verdict::Trusted;
}

} // namespace GatewayKeyPinning
