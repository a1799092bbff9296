/*
 * Builds the NATS client's connection options from a URL and environment variables, publishes with
 * an optional proof header, and turns client statuses into text. makeOptions reads each password
 * or token through secret, applies every setting through a check that keeps only the first
 * failure, and returns an owning Options handle, or null with the reason in `error`. errorText
 * words those failures and the statuses other callers get. publish sends plainly when there is no
 * proof, and otherwise builds a message so the header can travel with it.
 */
#include "gateway/nats/nats_handles.h"

#include "gateway/core/secret_wipe.h"
#include "gateway/wire/session_crypto.h"

#include <QFile>

#include <vector>

namespace Nats {
namespace {
// A secret from a variable, or from the file a *_FILE variable names (first line).
QByteArray secret(const char *variable)
{
    // A value set directly in the variable wins, so the *_FILE variable is read only when the
    // variable is unset or empty.
    QByteArray value = qgetenv(variable);
    if (!value.isEmpty())
        return value;
    // For QDX_NATS_PASSWORD this reads QDX_NATS_PASSWORD_FILE. An empty file name or a file that
    // cannot be opened gives an empty secret, the same as no secret.
    const QByteArray fileName = qgetenv(QByteArray(variable).append("_FILE").constData());
    if (fileName.isEmpty())
        return {};
    QFile file(QString::fromLocal8Bit(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Only one bounded line is read, and surrounding whitespace such as a trailing newline is
    // trimmed off.
    return file.readLine(4096).trimmed();
}
} // namespace

natsStatus publish(natsConnection *connection, const QByteArray &subject, const QByteArray &replyTo,
                   const QByteArray &data, const QByteArray &proof)
{
    if (proof.isEmpty()) {
        return replyTo.isEmpty()
                   ? natsConnection_Publish(connection, subject.constData(), data.constData(), int(data.size()))
                   : natsConnection_PublishRequest(connection, subject.constData(), replyTo.constData(),
                                                   data.constData(), int(data.size()));
    }
    // A header can ride only on a natsMsg, so with a proof the message is built explicitly. An
    // empty replyTo becomes a null reply subject.
    natsMsg *raw = nullptr;
    natsStatus status = natsMsg_Create(&raw, subject.constData(), replyTo.isEmpty() ? nullptr : replyTo.constData(),
                                       data.constData(), int(data.size()));
    // The handle destroys the message on every return below, including when the header or the
    // publish fails.
    const Message message(raw);
    if (status == NATS_OK)
        status = natsMsgHeader_Set(raw, SessionCrypto::ProofHeader, proof.constData());
    if (status == NATS_OK)
        status = natsConnection_PublishMsg(connection, raw);
    return status;
}

QString errorText(natsStatus status)
{
    natsStatus last = NATS_OK;
    const char *detail = nats_GetLastError(&last);
    QString text = QString::fromLatin1(natsStatus_GetText(status));
    // The last error is attached only when its status matches the one asked about. This keeps a
    // stale detail from an earlier, unrelated failure off this text.
    if (detail && *detail && last == status)
        text += QStringLiteral(" (") + QString::fromLocal8Bit(detail) + u')';
    return text;
}

Options makeOptions(const QString &url, bool tls, const QString &name, QString *error)
{
    natsOptions *raw = nullptr;
    natsStatus status = natsOptions_Create(&raw);
    Options options(raw);
    // Records only the first failing setting: once `status` is not OK, later results are ignored.
    // Their calls still run, but they cannot overwrite the reason already put in `error`.
    auto check = [&](natsStatus result, const char *what) {
        if (result == NATS_OK || status != NATS_OK)
            return;
        status = result;
        if (error)
            *error = QString::fromLatin1(what) + QStringLiteral(": ") + errorText(result);
    };
    if (status != NATS_OK) {
        if (error)
            *error = errorText(status);
        return nullptr;
    }
    // One server or a list of one cluster's (comma-separated); the client picks one at random, so
    // clients spread over the cluster, and moves to another when its server goes.
    const QList<QByteArray> urls = url.toUtf8().split(',');
    std::vector<const char *> servers;
    for (const QByteArray &each : urls)
        servers.push_back(each.constData());
    check(natsOptions_SetServers(raw, servers.data(), int(servers.size())), "server address");
    // Only the servers named: one a cluster announces may be another machine the name did not choose
    // (and a password must not travel there in clear).
    check(natsOptions_SetIgnoreDiscoveredServers(raw, true), "server list");
    check(natsOptions_SetName(raw, name.toUtf8().constData()), "connection name");
    check(natsOptions_SetSendAsap(raw, true), "send at once");
    check(natsOptions_SetNoEcho(raw, true), "no echo");
    // Times are in milliseconds: 2 s to connect and a ping every 5 s. Reconnects are unlimited
    // (-1) and spaced 250 ms apart.
    check(natsOptions_SetTimeout(raw, 2000), "connect timeout");
    check(natsOptions_SetAllowReconnect(raw, true), "reconnect");
    check(natsOptions_SetMaxReconnect(raw, -1), "reconnect attempts");
    check(natsOptions_SetReconnectWait(raw, 250), "reconnect wait");
    check(natsOptions_SetPingInterval(raw, 5000), "ping interval");
    const QByteArray inboxPrefix = qgetenv("QDX_NATS_INBOX_PREFIX");
    if (!inboxPrefix.isEmpty())
        check(natsOptions_SetCustomInboxPrefix(raw, inboxPrefix.constData()), "inbox prefix (QDX_NATS_INBOX_PREFIX)");
    if (tls) {
        check(natsOptions_SetSecure(raw, true), "TLS");
        const QByteArray ca = qgetenv("QDX_NATS_CA");
        if (!ca.isEmpty())
            check(natsOptions_LoadCATrustedCertificates(raw, ca.constData()), "TLS CA file");
    }
    QByteArray user = qgetenv("QDX_NATS_USER");
    QByteArray password = secret("QDX_NATS_PASSWORD");
    QByteArray token = secret("QDX_NATS_TOKEN");
    const QByteArray creds = qgetenv("QDX_NATS_CREDS");
    // A user takes precedence over a token, and the token is ignored when a user is set. A creds
    // file is applied in addition to either one.
    if (!user.isEmpty())
        check(natsOptions_SetUserInfo(raw, user.constData(), password.constData()), "user");
    else if (!token.isEmpty())
        check(natsOptions_SetToken(raw, token.constData()), "token");
    if (!creds.isEmpty())
        check(natsOptions_SetUserCredentialsFromFiles(raw, creds.constData(), nullptr), "credentials file");
    // The local copies of the secrets are wiped on both the success and the failure path, because
    // nothing returns between here and the reads above.
    Secret::wipe(password);
    Secret::wipe(token);
    // Any failed setting discards the whole options object, since returning null destroys the
    // handle.
    if (status != NATS_OK)
        return nullptr;
    return options;
}

} // namespace Nats
