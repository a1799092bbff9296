#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// How a request, its reply and the session operations look on the network: a CBOR map whose first
// pair is the version ("v"), then the message type ("t"), then the fields the type uses. Sizes are
// checked before anything is decoded: the whole message first, then every text by its declared length
// before it is read. A message of another version is refused before its body is looked at.
namespace Wire {

// Version 2: passwords sealed to the gateway's key, sessions named by a token and proven per request
// (version 1 carried the password in clear and tied a session to the client identity).
inline constexpr int Version = 2;

// The largest message: a 4 Mi character reply or a 1 Mi character request in UTF-8, with room to spare.
inline constexpr qsizetype MaxMessageBytes = 14 * 1024 * 1024;
inline constexpr qsizetype MaxTextBytes = 13 * 1024 * 1024; // request and reply texts
inline constexpr qsizetype MaxFieldBytes = 4096;            // names, keys, identifiers
inline constexpr qsizetype MaxErrorTextBytes = 64 * 1024;   // an error text worded by a backend server
inline constexpr qint64 MaxDeadlineMs = 24 * 3600 * 1000;   // how long a client may say it waits
// A sealed logon: the client's key, the password (at most MaxFieldBytes) and what sealing adds.
inline constexpr qsizetype MaxSealedLogonBytes = 32 + 48 + MaxFieldBytes;
inline constexpr qsizetype SealedTokenBytes = 48 + 16 + 32;
inline constexpr qsizetype PublicKeyBytes = 32;
inline constexpr int MaxPairs = 48;

enum class Type {
    Request = 1,      // client -> service: one send
    Reply = 2,        // service -> client: the answer to a send or a session operation
    Cancel = 3,       // client -> every service process: drop pending work of a client context
    StartSession = 4, // client -> service
    StopSession = 5,  // client -> service
    QueryStatus = 6,  // client -> service
    Error = 7,        // service -> sender: the message could not be read
    Session = 8,      // a session as the service keeps it in its key-value bucket
    PublicKey = 9,    // service -> client: the gateway's public key, on the key subject
};

struct Message
{
    Type type = Type::Request;
    QString client;    // the client object's random identity: its cancels reach its delayed replies
    QString sessionId; // hexadecimal identifier of the session the request is made in (proof in a header)
    QString requestId;
    qint64 operation = 0; // GatewayOperation
    qint64 kind = 0;      // HostReply::Kind
    qint64 waited = 0;
    qint64 deadlineMs = 0; // how long the client waits for the reply from sending; 0 = not said
    QString clientContext;
    QString ci;
    QString request;
    QString tag;
    QString term;
    QString key;
    QString vondrel;
    QString server;
    qint64 cacheIndex = 0;
    qint64 ageGen = 0;
    qint64 status = 0;
    qint64 subStatus = 0;
    QString text;      // reply text
    QString detail;    // what a nonzero status is about
    QString errorText; // a nonzero status's whole text, when the service words it (a backend's own words)
    QString userId;
    QByteArray sealedLogon; // StartSession: client key and password sealed to the gateway's key
    QByteArray sealedToken; // StartSession's reply: the session token sealed to the client's logon key
    QByteArray publicKey;   // PublicKey: the gateway's crypto_box public key
    QString zebId;
    QString controlNode;
    qint64 inSession = 0;
    QString requestTag;
    QString recordReplay;
    qint64 lastWasReplay = 0;
};

enum class Problem {
    None,
    Oversized,      // the message or one of its texts is larger than allowed
    UnknownVersion, // a well-formed version other than ours
    Malformed,      // not CBOR, not a map, wrong types, unknown or repeated keys, trailing bytes
};

struct Decoded
{
    std::optional<Message> message;
    Problem problem = Problem::None;
    QString error;   // what was wrong, for an error reply or the log
    int version = 0; // the version found, when there was one
};

QByteArray encode(const Message &message);
Decoded decode(const char *data, qsizetype size);
inline Decoded decode(const QByteArray &data)
{
    return decode(data.constData(), data.size());
}

} // namespace Wire

namespace Wire {
// Where a gateway is served on NATS, by the gateway's key (its name case-folded): requests go to one
// process of the queue group, cancels to every process.
inline QByteArray requestSubject(const QString &gatewayKey)
{
    return "qdx." + gatewayKey.toUtf8() + ".req";
}
inline QByteArray cancelSubject(const QString &gatewayKey)
{
    return "qdx." + gatewayKey.toUtf8() + ".cancel";
}
// Any message here is answered with the gateway's public key (a PublicKey message).
inline QByteArray keySubject(const QString &gatewayKey)
{
    return "qdx." + gatewayKey.toUtf8() + ".key";
}
inline constexpr const char *QueueGroup = "qdxd";
} // namespace Wire
