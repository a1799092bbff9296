#pragma once

#include <QString>
#include <QVariant>

// Reading the variant arguments callers pass: timeouts and QDX names.
namespace GatewayArgs {

inline constexpr int DefaultTimeoutSeconds = 60;
inline constexpr int MaxTimeoutSeconds = 32767;
// Waited sends one thread may have open inside each other (a timer or reply handler that sends waited
// while an outer wait runs): each nests an event loop on the stack, so their depth is capped.
inline constexpr int MaxNestedWaits = 16;

// Seconds to wait. Empty, null or 0 means 60. Anything that is not a whole number from 0 to 32767
// (a text such as "abc", "-1", "1.5", "99999", or a number out of range) raises GatewayError
// InvalidTimeout. Blanks around a text are allowed.
int timeoutSeconds(const QVariant &timeout);

// Where a QDX name leads.
struct Route
{
    enum Kind {
        Embedded, // empty or plain name: the embedded gateway of that name
        Network,  // host:port, reserved: refused with a clear error
        Nats,     // nats://host:port/GATEWAY or tls://host:port/GATEWAY: a network gateway served by qdxd
        Invalid,  // blanks, control characters, too long, or a colon not in host:port form
    };
    Kind kind = Embedded;
    QString name; // the name as given
    QString key;  // Embedded: the instance key (names are not case-sensitive); Nats: the gateway's key
    // Nats: where the NATS servers listen, in the order given (one, or several of one cluster for
    // failover), and whether the connections are encrypted.
    struct Server
    {
        QString host; // lower case; an IPv6 address without its brackets
        int port = 0;
    };
    QList<Server> servers;
    // The host every server of the list is on, empty when they are on different hosts (so a check
    // that a host is this machine holds for all of them); the first server's port.
    QString host;
    int port = 0;
    bool tls = false;
    // Invalid: why, in words, when the name has the network form but a fault in it.
    QString problem;

    // serverUrl() as the name was read: made once, since each request looks its connection up by it.
    QString url;

    // "nats://h1:p1" or, for several servers, "nats://h1:p1,nats://h2:p2" ("tls://" alike).
    QString serverUrl() const;
    QStringList serverUrls() const;
    // What a refusal of this name tells ErrorText: the name shortened, and the fault when known.
    QString refusalDetail() const;
};

// Servers one QDX name may list.
inline constexpr int MaxServers = 16;

Route route(const QVariant &qdxName);

// A variant's text: nothing for an empty variant, plain decimal for numbers.
QString text(const QVariant &value);

} // namespace GatewayArgs
