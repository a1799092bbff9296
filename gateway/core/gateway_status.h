#pragma once

#include <QString>

// Every status and substatus the embedded gateway produces, and their texts.
//
// A send that cannot go out returns one of the SendFailure codes; waited sends then also report
// ReplyStatus 7 with that code as substatus, the pair callers use to ask ErrorText about a failed
// no-wait send. Replies of the host carry the Reply* pairs.
namespace GatewayStatus {

inline constexpr qint16 Ok = 0;

// ReplyStatus 3: the wait ran out.
inline constexpr qint16 TimedOut = 3;
inline constexpr qint16 TimedOutWaiting = 19;

// ReplyStatus 4: the host could not carry out the request.
inline constexpr qint16 HostRefused = 4;
inline constexpr qint16 UnknownCi = 1;      // PRIVATE/SHARE for a CI name the host has no program for
inline constexpr qint16 UnknownRequest = 2; // a request type word the host does not know
inline constexpr qint16 UnknownSubject = 3; // STATUS for a subject the host does not know
inline constexpr qint16 UnknownCommand = 4; // a CI program that does not know the command
inline constexpr qint16 BadDirective = 5;   // a malformed !delay, !status or !size
inline constexpr qint16 BadArgument = 6;    // a known request word with a value it does not take
inline constexpr qint16 BadMessage = 7;     // a network message that is malformed, too large or of an unknown version
inline constexpr qint16 TooManyHeld = 8;    // the network gateway holds as many delayed replies as it may

// ReplyStatus 5: session operations.
inline constexpr qint16 SessionFailed = 5;
inline constexpr qint16 UserIdMissing = 1;
inline constexpr qint16 PasswordMissing = 2;
inline constexpr qint16 SessionFieldInvalid = 3; // too long, or holding control characters
inline constexpr qint16 NoSessionOpen = 4;
inline constexpr qint16 LogonRefused = 5;            // user ID or password not valid for the network gateway
inline constexpr qint16 UserLocked = 6;              // too many failed logons for this user, for a while
inline constexpr qint16 SessionRequired = 7;         // the network gateway serves only clients in session
inline constexpr qint16 SessionStoreUnavailable = 8; // the network gateway's session store does not answer
inline constexpr qint16 SessionNotKept = 9;          // the logon was right, but the session store would not keep it
inline constexpr qint16 LogonNotSealed = 10;         // the logon was not sealed to this gateway's public key
inline constexpr qint16 LogonBusy = 11;              // the network gateway has as many logons waiting as it may

// ReplyStatus 7: the request never left the client; the substatus is the send's return code.
inline constexpr qint16 SendFailed = 7;
inline constexpr qint16 NoGateway = 1;   // host:port name, no network gateway answers
inline constexpr qint16 InvalidName = 2; // QDX name with blanks, control characters, bad form
inline constexpr qint16 RequestTooLong = 3;
inline constexpr qint16 RequestHasNul = 4;
inline constexpr qint16 TooManyOutstanding = 5; // the gateway instance holds as many requests as it may
inline constexpr qint16 Unreachable = 6;        // the NATS server of a network gateway cannot be reached
inline constexpr qint16 PasswordInClear = 7;    // a password would travel unencrypted to another machine
inline constexpr qint16 NoService = 8;          // the NATS server answers, but no qdxd serves that gateway
inline constexpr qint16 GatewayKeyChanged = 9;  // the gateway's public key differs from the one pinned for it
inline constexpr qint16 GatewayKeyUnknown = 10; // the gateway's public key could not be learned or read

// ReplyStatus 6: a backend server of the class (reached through the network gateway) could not answer.
inline constexpr qint16 BackendFailed = 6;
inline constexpr qint16 NoBackend = 1;            // no backend serves the class, and the simulation is off
inline constexpr qint16 NotASubjectToken = 2;     // a server class or gateway name that cannot name a subject
inline constexpr qint16 BadBackendReply = 3;      // a status header that is no number in range, or text not UTF-8
inline constexpr qint16 BackendReplyTooLarge = 4; // a reply body past MaxReplySize bytes
inline constexpr qint16 BackendServiceError = 5;  // the backend answered with the service protocol's error headers
inline constexpr qint16 BackendsBusy = 6;         // the gateway holds as many backend requests as it may
inline constexpr qint16 FieldNotCarried = 7;      // a field with control characters cannot travel in a header
inline constexpr qint16 BackendUnreachable = 8;   // the request could not be handed to the NATS server

// Limits of what the embedded host accepts.
inline constexpr qsizetype MaxRequestLength = 1024 * 1024;
inline constexpr qsizetype MaxNameLength = 255;
inline constexpr qsizetype MaxSessionFieldLength = 256;
inline constexpr int MaxReplySize = 4 * 1024 * 1024;
inline constexpr int MaxDelayMs = 3600 * 1000;
// Requests one gateway instance holds at a time (taken, not yet answered, cancelled or timed out), by
// count and by the memory their texts take; a send beyond either is refused with TooManyOutstanding.
inline constexpr int MaxOutstandingRequests = 10000;
inline constexpr qint64 MaxOutstandingBytes = 64 * 1024 * 1024;
// A server class or gateway name as one token of a NATS subject, and the backend requests one gateway
// service waits for at a time.
inline constexpr qsizetype MaxSubjectTokenLength = 128;
inline constexpr int MaxBackendRequests = 10000;

// The text for a status pair; a generic text for pairs the library does not produce.
QString errorText(qint16 status, qint16 subStatus);

// `detail` (an address, a name) worked into the text of the pair, where the text has room for one.
QString errorText(qint16 status, qint16 subStatus, const QString &detail);

// A user's text shortened for messages: at most `max` characters, control characters shown as '?'.
QString shown(QStringView text, qsizetype max = 40);

} // namespace GatewayStatus
