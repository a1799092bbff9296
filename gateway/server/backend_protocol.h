#pragma once

#include <nats/nats.h>

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringView>

#include <optional>

// What the gateway service and a backend server of a class say to each other on NATS: plain text
// bodies and Qdx-* headers, so that any NATS client can be a backend (docs/backend-protocol.md).
namespace Backend {

inline constexpr int ProtocolVersion = 1;
// Backends of one class share its requests in this queue group.
inline constexpr const char *QueueGroup = "qdx-srv";

namespace Header {
// Request, gateway -> backend.
inline constexpr const char *Version = "Qdx-Version";
inline constexpr const char *Gateway = "Qdx-Gateway";
inline constexpr const char *Kind = "Qdx-Kind";
inline constexpr const char *Server = "Qdx-Server";
inline constexpr const char *Vondrel = "Qdx-Vondrel";
inline constexpr const char *Key = "Qdx-Key";
inline constexpr const char *Context = "Qdx-Context";
inline constexpr const char *RequestId = "Qdx-Request-Id";
inline constexpr const char *Deadline = "Qdx-Deadline";
inline constexpr const char *User = "Qdx-User";
inline constexpr const char *ZebId = "Qdx-Zeb-Id";
inline constexpr const char *Type = "Qdx-Type"; // ZEB requests reached by a route: the request type word
inline constexpr const char *Ci = "Qdx-Ci";     // ZEB PRIVATE and SHARE reached by a route: the CI name
// Reply, backend -> gateway.
inline constexpr const char *Status = "Qdx-Status";
inline constexpr const char *SubStatus = "Qdx-Substatus";
// The NATS service convention for errors.
inline constexpr const char *ServiceErrorCode = "Nats-Service-Error-Code";
inline constexpr const char *ServiceError = "Nats-Service-Error";
} // namespace Header

// Why `text` cannot be one token of a subject (empty, '.', '*', '>', blanks, control characters, too
// long); empty when it can. `what` names the field in the answer ("The server class \"X\"").
QString tokenProblem(QStringView text, const QString &what);
// Why `subject` cannot be a subject to send requests to (tokens as above, no wildcards); empty when it can.
QString subjectProblem(QStringView subject);
// True when `value` can travel as a header value: no control characters, at most 4096 bytes.
bool headerValueOk(QStringView value);
// True when `value` is empty or blanks only. Such a header is left out, never sent: the NATS C client
// of Debian 12 (3.4) reads the next header line as that header's value, so the receiver would
// lose a header and misread another.
bool headerValueBlank(QStringView value);

// The answers of our services go only to reply subjects under the operator's reply prefixes (default
// _INBOX., the NATS inbox convention), never to a subject a sender names elsewhere ($KV.…, $JS.…, a
// gateway's own subjects): a sender cannot have us write where it may not.
inline constexpr qsizetype MaxReplySubjectBytes = 1024;
// A reply prefix as written ("_INBOX" or "_INBOX."), kept with its trailing dot; nullopt when it is not
// a literal subject prefix (blanks, control characters, wildcards, empty tokens, over 200 characters)
// or names a system subject (leading '$').
std::optional<QString> replyPrefix(const QString &text);
// Whether an answer may go to `subject`: one literal subject of at most MaxReplySubjectBytes (no blanks,
// control characters, empty or wildcard tokens) that is longer than one of `prefixes` and starts with it.
bool replySubjectAllowed(QByteArrayView subject, const QByteArrayList &prefixes);

// qdx.<gateway>.srv.<class>, both lower-cased; the caller checked both tokens.
QByteArray classSubject(const QString &gatewayKey, const QString &serverClass);
// Where the advisory cancel notices of requests sent to `subject` go.
QByteArray cancelSubject(const QByteArray &subject);

// A header's value as text; nullopt when the message does not have it.
std::optional<QString> header(natsMsg *message, const char *name);

// A backend's reply as the gateway reads it. `fault` is 0 when the reply could be read; otherwise a
// substatus of GatewayStatus::BackendFailed with `detail` saying what was wrong.
struct Reply
{
    qint16 status = 0;
    qint16 subStatus = 0;
    QString text;                   // the body; with a nonzero status, the error's detail
    std::optional<QString> vondrel; // absent: as sent
    std::optional<QString> server;
    qint16 fault = 0;
    QString detail;
};
Reply readReply(natsMsg *message, qsizetype maxBytes);

// Parses a status header: a whole number from -32768 to 32767, nothing else.
std::optional<qint16> statusNumber(const QString &text);

} // namespace Backend
