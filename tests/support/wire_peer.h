#pragma once

// A peer written from docs/wire-protocol.md alone, as a program in another language would be: the NATS
// C client, CBOR bytes (built by the test, or by the wire encoder used as a byte builder), replies read
// with Qt's own CBOR reader rather than ours, and libsodium for sealing, opening and proofs. Nothing of
// the client library's transport is used.
#include "gateway/nats/nats_handles.h"
#include "gateway/wire/wire_message.h"

#include <sodium.h>

#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <optional>

namespace WirePeer {

// How long an answer that must come may take. It is a bound for "never answered", not a speed check:
// a logon's password check and the session store's writes take seconds on a machine loaded many
// times over. Where a test asserts that nothing comes, it waits a short, fixed time instead.
inline constexpr int AnswerMs = 30000;

struct Answer
{
    QByteArray subject;
    QByteArray bytes;
    QCborMap map;
    int noRespondersStatus = 0; // a NATS status message's code (503), not a qdxd answer

    qint64 number(const char *key) const { return map.value(QLatin1StringView(key)).toInteger(); }
    QString text(const char *key) const { return map.value(QLatin1StringView(key)).toString(); }
    QByteArray bytesOf(const char *key) const { return map.value(QLatin1StringView(key)).toByteArray(); }
    bool has(const char *key) const { return map.contains(QLatin1StringView(key)); }
    qint64 type() const { return number("t"); }
    QString status() const { return QStringLiteral("%1/%2").arg(number("s")).arg(number("ss")); }
};

// What every message of qdxd must be: one definite-length CBOR map of 2 to 48 pairs, version 2 first,
// shortest heads, nothing after it, only the keys its type may carry, no field left at its default.
inline QString problemOf(const Answer &answer)
{
    const QByteArray &bytes = answer.bytes;
    if (bytes.isEmpty() || (uchar(bytes[0]) >> 5) != 5 || (uchar(bytes[0]) & 0x1f) == 31)
        return QStringLiteral("not a definite-length map");
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError)
        return QStringLiteral("CBOR error: ") + error.errorString();
    if (value.toCbor() != bytes)
        return QStringLiteral("not in the shortest form");
    const QCborMap map = value.toMap();
    if (map.size() < 2 || map.size() > 48)
        return QStringLiteral("%1 pairs").arg(map.size());
    if (map.keys().first().toString() != u"v" || map.value(QStringLiteral("v")).toInteger() != 2)
        return QStringLiteral("version 2 is not first");
    static const QHash<qint64, QSet<QString>> allowed{
        {2,
         {"v", "t", "id", "op", "s", "ss", "tx", "dt", "et", "ix", "ag", "vd", "sv", "st", "is", "rt", "u", "z", "rr"}},
        {7, {"v", "t", "id", "op", "s", "ss", "dt", "tx"}},
        {9, {"v", "t", "pk"}}};
    const qint64 type = map.value(QStringLiteral("t")).toInteger();
    if (!allowed.contains(type))
        return QStringLiteral("type %1 from qdxd").arg(type);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString key = it.key().toString();
        if (!allowed[type].contains(key))
            return QStringLiteral("key \"%1\" in a message of type %2").arg(key).arg(type);
        const QCborValue &v = it.value();
        if ((v.isInteger() && v.toInteger() == 0) || (v.isString() && v.toString().isEmpty())
            || (v.isByteArray() && v.toByteArray().isEmpty()))
            return QStringLiteral("key \"%1\" sent with its default").arg(key);
        if (!v.isInteger() && !v.isString() && !v.isByteArray())
            return QStringLiteral("key \"%1\" of a type the protocol never uses").arg(key);
    }
    return {};
}

// One client connection with an inbox prefix of its own.
class Peer final
{
public:
    explicit Peer(QByteArray inboxPrefix = "_INBOX")
        : m_inbox(inboxPrefix + ".peer" + QByteArray::number(QRandomGenerator::global()->generate()))
    {
    }

    bool connect(const QString &url)
    {
        natsConnection *connection = nullptr;
        natsStatus status = natsConnection_ConnectTo(&connection, url.toUtf8().constData());
        m_connection.reset(connection);
        natsSubscription *raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_SubscribeSync(&raw, connection, (m_inbox + ".>").constData());
        m_replies.reset(raw);
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, -1, -1);
        return status == NATS_OK && natsConnection_FlushTimeout(connection, 5000) == NATS_OK;
    }
    QByteArray inbox(const QByteArray &tail) const { return m_inbox + '.' + tail; }
    // The reply subject the next ask() sends with, for a proof made before it.
    QByteArray nextReplyTo() const { return inbox("r" + QByteArray::number(m_asked + 1)); }
    natsConnection *connection() const { return m_connection.get(); }

    // Publishes `body` (with a reply subject, and a Qdx-Proof header when given).
    bool publish(const QByteArray &subject, const QByteArray &replyTo, const QByteArray &body,
                 const QByteArray &proof = {})
    {
        return Nats::publish(m_connection.get(), subject, replyTo, body, proof) == NATS_OK
               && natsConnection_FlushTimeout(m_connection.get(), 5000) == NATS_OK;
    }

    // The next message into this peer's inbox. The event loop runs meanwhile: an in-process qdxd sends
    // its delayed replies from it.
    std::optional<Answer> next(int timeoutMs)
    {
        natsMsg *raw = nullptr;
        const QDeadlineTimer deadline(timeoutMs);
        while (natsSubscription_NextMsg(&raw, m_replies.get(), 10) != NATS_OK) {
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents();
        }
        const Nats::Message message(raw);
        Answer answer;
        answer.subject = natsMsg_GetSubject(raw);
        answer.bytes = QByteArray(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
        const char *status = nullptr;
        if (natsMsgHeader_Get(raw, "Status", &status) == NATS_OK && status)
            answer.noRespondersStatus = QByteArray(status).left(3).toInt();
        answer.map = QCborValue::fromCbor(answer.bytes).toMap();
        return answer;
    }

    // Sends and waits for the one answer on this reply subject's tail.
    std::optional<Answer> ask(const QByteArray &subject, const QByteArray &body, const QByteArray &proof = {},
                              int timeoutMs = AnswerMs)
    {
        const QByteArray replyTo = nextReplyTo();
        ++m_asked;
        if (!publish(subject, replyTo, body, proof))
            return std::nullopt;
        for (const QDeadlineTimer deadline(timeoutMs); !deadline.hasExpired();) {
            std::optional<Answer> answer = next(int(qMax<qint64>(1, deadline.remainingTime())));
            if (answer && answer->subject == replyTo)
                return answer;
        }
        return std::nullopt;
    }

private:
    QByteArray m_inbox;
    Nats::Connection m_connection;
    Nats::Subscription m_replies;
    int m_asked = 0;
};

// A Request as the document describes it; the encoder is only a byte builder here.
inline Wire::Message request(qint64 kind, qint64 operation, const QString &rq, const QString &id = QStringLiteral("R1"))
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = QStringLiteral("00112233445566778899aabbccddeeff");
    message.requestId = id;
    message.operation = operation;
    message.kind = kind;
    message.clientContext = QStringLiteral("peer.1");
    message.request = rq;
    return message;
}

// Section 4 by hand: the sealed logon, the opened token and a request's proof.
struct Logon
{
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];

    QByteArray seal(const QByteArray &gatewayKey, const QByteArray &password)
    {
        crypto_box_keypair(publicKey, secretKey);
        const QByteArray plain = QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey) + password;
        QByteArray sealed(plain.size() + crypto_box_SEALBYTES, Qt::Uninitialized);
        crypto_box_seal(reinterpret_cast<unsigned char *>(sealed.data()),
                        reinterpret_cast<const unsigned char *>(plain.constData()), quint64(plain.size()),
                        reinterpret_cast<const unsigned char *>(gatewayKey.constData()));
        return sealed;
    }
    // The 48-byte session token (16 id, 32 secret), or empty when it does not open.
    QByteArray open(const QByteArray &sealedToken) const
    {
        if (sealedToken.size() != 96)
            return {};
        QByteArray token(48, Qt::Uninitialized);
        if (crypto_box_seal_open(reinterpret_cast<unsigned char *>(token.data()),
                                 reinterpret_cast<const unsigned char *>(sealedToken.constData()), 96, publicKey,
                                 secretKey)
            != 0)
            return {};
        return token;
    }
};

inline QByteArray proof(const QByteArray &secret, const QByteArray &subject, const QByteArray &replyTo,
                        const QByteArray &body)
{
    const QByteArray message = subject + '\0' + replyTo + '\0' + body;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(secret.constData()),
                                size_t(secret.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(message.constData()),
                                  quint64(message.size()));
    crypto_auth_hmacsha256_final(&state, mac);
    return QByteArray(reinterpret_cast<const char *>(mac), sizeof mac).toHex();
}

} // namespace WirePeer
