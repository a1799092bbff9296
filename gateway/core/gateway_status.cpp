/*
 * Turns a status and substatus pair into a sentence for the user. An optional detail, such as a
 * name or address, is worked into the sentence, and where a request used an unknown word the text
 * lists the words the host accepts, taken from HostWords. errorText switches first on the status
 * and then on the substatus, and pairs it does not know fall through to a generic text that shows
 * both numbers. shown shortens user text and masks its control characters before the text goes
 * into such messages. Limits quoted in the texts come from the constants in gateway_status.h, so
 * the texts follow those constants when they change.
 */
#include "gateway/core/gateway_status.h"

#include "gateway/core/host_words.h"

namespace GatewayStatus {
namespace {
// "A, B, C and D"
QString listed(const QStringList &words)
{
    // Zero words give an empty string and one word gives that word alone, because the mid(0, size
    // - 1) below needs at least two. For example, {A, B, C} becomes "A, B and C".
    if (words.size() < 2)
        return words.join(QString());
    return words.mid(0, words.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + words.last();
}

QString quotedOrThis(const QString &detail, const QString &what)
{
    // An empty detail gives "this CI name", and detail X gives CI name "X" with quotes, so the
    // surrounding sentence reads correctly either way.
    return detail.isEmpty() ? QStringLiteral("this ") + what : what + QStringLiteral(" \"") + detail + u'"';
}
} // namespace

QString shown(QStringView text, qsizetype max)
{
    // Cuts to max characters first, so only the kept part is scanned. With max 40, a text of 50
    // characters keeps 40 and gets "..." appended.
    QString result = text.left(max).toString();
    for (QChar &c : result) {
        // Control characters and NUL become '?', so text from the user brings no line breaks or
        // terminal codes into a message.
        if (c.category() == QChar::Other_Control || c.isNull())
            c = u'?';
    }
    // The ellipsis is added only when characters were cut, so a text of exactly max characters is
    // shown whole.
    if (text.size() > max)
        result += QStringLiteral("...");
    return result;
}

QString errorText(qint16 status, qint16 subStatus)
{
    // Same as the three-argument form with an empty detail, so each text takes the wording that
    // names nothing.
    return errorText(status, subStatus, QString());
}

QString errorText(qint16 status, qint16 subStatus, const QString &detail)
{
    // Substatus numbers repeat across statuses (1 is UnknownCi, UserIdMissing, NoBackend and
    // NoGateway), so each inner switch is read only under its own status.
    switch (status) {
    case Ok:
        return QStringLiteral("The request completed normally");
    case TimedOut:
        // Only TimedOutWaiting has a text of its own; any other substatus under TimedOut breaks
        // out to the generic text at the end.
        if (subStatus == TimedOutWaiting)
            return QStringLiteral("Timed out: no reply arrived within the time the caller waited");
        break;
    case HostRefused:
        switch (subStatus) {
        case UnknownCi:
            // The CI list is read from HostWords at each call; with HOV, JOR, MIRT and SKAV it
            // reads "HOV, JOR, MIRT and SKAV".
            return QStringLiteral("The host has no program for %1; known CI names are %2")
                .arg(quotedOrThis(detail, QStringLiteral("CI name")), listed(HostWords::knownCiNames()));
        case UnknownRequest:
            // Lists the words of all three request families, since the unknown word may have been
            // meant for any of them.
            return QStringLiteral("The host does not know %1. QDX knows %2; ZEB knows %3; SRV knows %4")
                .arg(quotedOrThis(detail, QStringLiteral("request type")), listed(HostWords::qdxWords()),
                     listed(HostWords::zebWords()), listed(HostWords::srvWords()));
        case UnknownSubject:
            return QStringLiteral("The host does not know %1; known subjects are %2, or * for all")
                .arg(quotedOrThis(detail, QStringLiteral("subject")), listed(HostWords::statusSubjects()));
        case UnknownCommand:
            return QStringLiteral("The CI program does not know %1; send HELP to the CI for its commands")
                .arg(quotedOrThis(detail, QStringLiteral("command")));
        case BadArgument:
            // When a detail is given, it replaces the whole general explanation and is appended
            // directly after "does not accept " without quotes.
            return detail.isEmpty()
                       ? QStringLiteral("The host does not accept a value in the request: it is out of range or "
                                        "not one that request takes; send HELP for the accepted forms")
                       : QStringLiteral("The host does not accept ") + detail;
        case BadDirective:
            // %1 is filled with " (detail)" or with nothing, so the parentheses appear only when
            // there is a detail; the same pattern recurs in the texts below.
            return QStringLiteral("A directive in the request is malformed%1; use !delay=MS, !noreply, "
                                  "!status=S,SUB or !size=N")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        case BadMessage:
            return QStringLiteral("The gateway could not read the request%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        case TooManyHeld:
            return QStringLiteral("The gateway service holds as many delayed replies as it may%1; wait for some "
                                  "to be answered or cancel them, then send again")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        // An unknown substatus of a known status still gets a text that names the status family
        // and the raw number.
        default:
            return QStringLiteral("The host refused the request (substatus %1)").arg(subStatus);
        }
    // No case falls through into this one: every branch of the HostRefused inner switch, its
    // default included, returns.
    case SessionFailed:
        switch (subStatus) {
        case UserIdMissing:
            return QStringLiteral("StartSession needs a user ID");
        case PasswordMissing:
            return QStringLiteral("StartSession needs a password");
        case SessionFieldInvalid:
            // The detail names the field, never its value: the field may be the password.
            return (detail.isEmpty() ? QStringLiteral("A session field (user ID, password, ZEB ID or control node)")
                                     : QStringLiteral("The ") + detail)
                   + QStringLiteral(" is longer than %1 characters or holds control characters")
                         .arg(MaxSessionFieldLength);
        case NoSessionOpen:
            // An empty detail reads "this gateway"; otherwise the text reads "gateway NAME",
            // without quotes.
            return QStringLiteral("No session is open on %1")
                .arg(detail.isEmpty() ? QStringLiteral("this gateway") : QStringLiteral("gateway ") + detail);
        case LogonRefused:
            return QStringLiteral("The gateway refused the logon: the user ID or password is not valid");
        case UserLocked:
            return QStringLiteral("%1 is locked for a while after repeated failed logons; try again later")
                .arg(detail.isEmpty() ? QStringLiteral("This user") : QStringLiteral("User \"") + detail + u'"');
        case SessionRequired:
            return QStringLiteral("The gateway serves only clients with an open session: call StartSession first");
        case SessionStoreUnavailable:
            return QStringLiteral("The gateway cannot reach its session store%1; sessions cannot be started, used or "
                                  "stopped until it is back, requests without a session still work")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        case LogonBusy:
            return QStringLiteral("The gateway is busy checking other logons; try again in a moment");
        case LogonNotSealed:
            return QStringLiteral("The gateway%1 could not open the logon: it was sealed to another public key "
                                  "(the gateway's keys were made anew, or the key pinned for it is not its own)")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" ") + detail);
        case SessionNotKept:
            return QStringLiteral("The logon was accepted, but the gateway%1 could not keep the session (its "
                                  "session store is full or unreachable); try again later")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" ") + detail);
        default:
            return QStringLiteral("The session operation failed (substatus %1)").arg(subStatus);
        }
    case BackendFailed:
        switch (subStatus) {
        case NoBackend:
            return QStringLiteral("No backend server serves %1, and this gateway does not answer for missing servers")
                .arg(quotedOrThis(detail, QStringLiteral("server class")));
        case NotASubjectToken:
            // The two chained arg calls fill %1 and then %2. The detail is placed unquoted as the
            // subject of the sentence, and the length limit reads 128.
            return QStringLiteral("%1 cannot name a backend server: it may not be empty or hold '.', '*', '>', "
                                  "blanks or control characters, nor be longer than %2 characters")
                .arg(detail.isEmpty() ? QStringLiteral("The server class") : detail)
                .arg(MaxSubjectTokenLength);
        case BadBackendReply:
            return QStringLiteral("The backend server's reply could not be read%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        case BackendReplyTooLarge:
            // MaxReplySize is shown as the byte count 4194304, not as 4 MiB.
            return QStringLiteral("The backend server's reply is larger than the %1 bytes a reply may hold%2")
                .arg(MaxReplySize)
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
        case BackendServiceError:
            return QStringLiteral("The backend server reported an error%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        case BackendsBusy:
            // The limit is filled in as a plain count, so the text reads "(10000)".
            return QStringLiteral("The gateway already waits for as many backend replies as it may (%1); try again "
                                  "when some have come")
                .arg(MaxBackendRequests);
        case FieldNotCarried:
            return QStringLiteral("%1 holds control characters, which cannot travel to a backend server")
                .arg(detail.isEmpty() ? QStringLiteral("A field of the request")
                                      : QStringLiteral("The field ") + detail);
        case BackendUnreachable:
            return QStringLiteral("The gateway could not hand the request to its backend server%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        default:
            return QStringLiteral("The backend server could not answer (substatus %1)").arg(subStatus);
        }
    case SendFailed:
        switch (subStatus) {
        case NoGateway:
            return QStringLiteral("No gateway answers at %1: name a network gateway as nats://host:port/GATEWAY "
                                  "or tls://host:port/GATEWAY")
                .arg(detail.isEmpty() ? QStringLiteral("that address") : detail);
        case InvalidName: {
            // "NAME\nREASON" when the fault is known (names hold no control characters).
            const qsizetype newline = detail.indexOf(u'\n');
            const QString name = newline < 0 ? detail : detail.left(newline);
            const QString head =
                name.isEmpty() ? QStringLiteral("The QDX name") : QStringLiteral("The QDX name \"") + name + u'"';
            if (newline >= 0)
                return head + QStringLiteral(" is not valid: ") + detail.mid(newline + 1);
            return head
                   + QStringLiteral(" is not valid: it may not hold blanks or control characters, be longer than "
                                    "%1 characters, or hold a colon other than in host:port form")
                         .arg(MaxNameLength);
        }
        case RequestTooLong:
            return QStringLiteral("The request is too long: the gateway carries at most %1 characters")
                .arg(MaxRequestLength);
        case RequestHasNul:
            return QStringLiteral("The request holds a NUL character, which the gateway cannot carry");
        case TooManyOutstanding:
            // The multi-argument arg fills %1, %2 and %3 in one pass. MaxOutstandingBytes of
            // 67108864 divided by 1048576 shows 64 MiB, and the count shows 10000.
            return QStringLiteral("The gateway%1 already holds as many outstanding requests as it may (at most %2 "
                                  "requests or %3 MiB of request text); cancel some or wait for their replies")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(" \"") + detail + u'"',
                     QString::number(MaxOutstandingRequests), QString::number(MaxOutstandingBytes / (1024 * 1024)));
        case Unreachable:
            return QStringLiteral("The network gateway cannot be reached%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        case PasswordInClear:
            return QStringLiteral("The password is not sent unencrypted to another machine: use a tls:// QDX "
                                  "name, or a NATS server on this machine");
        case NoService:
            return QStringLiteral("No gateway service answers %1: the NATS server is up, but no qdxd serves "
                                  "that gateway name")
                .arg(detail.isEmpty() ? QStringLiteral("that name") : detail);
        case GatewayKeyChanged:
            return QStringLiteral("The public key of gateway %1 is not the one pinned for it: someone may be "
                                  "posing as the gateway, or its keys were made anew. If the gateway's "
                                  "administrator confirms the new key, remove its line from the known gateways "
                                  "file and log on again")
                .arg(detail.isEmpty() ? QStringLiteral("this gateway") : detail);
        case GatewayKeyUnknown:
            return QStringLiteral("The public key of the gateway could not be learned, so no password is sent%1")
                .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
        // Under SendFailed, Ok is the send's own success code, so it reads as sent rather than as
        // a failure.
        case Ok:
            return QStringLiteral("The request was sent");
        default:
            return QStringLiteral("The request could not be sent (code %1)").arg(subStatus);
        }
    // Statuses the switch does not name, and TimedOut pairs other than TimedOutWaiting, reach the
    // generic text below.
    default:
        break;
    }
    // Both numbers are shown so an unknown pair can still be looked up; status 9 with substatus 2
    // reads "Status 9, substatus 2: ...".
    return QStringLiteral("Status %1, substatus %2: the gateway has no description for this code")
        .arg(status)
        .arg(subStatus);
}

} // namespace GatewayStatus
