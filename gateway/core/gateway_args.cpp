/*
 * Parses the variant arguments callers give: a timeout becomes a count of seconds, and a QDX name
 * becomes a Route. route() checks length and blanks first. It then tries the network form through
 * networkName(), which splits the part after the scheme at its last slash into a server list and a
 * gateway name, and checks each server with parseServer(). A name with a colon but no such scheme
 * must be one host:port; anything else is an embedded name. Faults in a timeout throw
 * GatewayError, while faults in a name come back in the Route's kind and problem.
 */
#include "gateway/core/gateway_args.h"

#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"

#include <cmath>

namespace GatewayArgs {
namespace {
// Throws InvalidTimeout quoting the value as the caller gave it, so every rejected form reads
// alike.
[[noreturn]] void badTimeout(const QString &shown)
{
    throw GatewayError(GatewayErrors::InvalidTimeout,
                       QStringLiteral("Invalid timeout \"%1\": give a whole number of seconds from 0 to %2 "
                                      "(empty or 0 waits %3 seconds)")
                           .arg(shown)
                           .arg(MaxTimeoutSeconds)
                           .arg(DefaultTimeoutSeconds));
}

// The range is checked on the 64-bit value before narrowing to int, so 40000 is refused rather
// than wrapped; 0 gives 60, 30 gives 30.
int fromSeconds(qint64 seconds, const QString &shown)
{
    if (seconds < 0 || seconds > MaxTimeoutSeconds)
        badTimeout(shown);
    return seconds == 0 ? DefaultTimeoutSeconds : int(seconds);
}

// Only ASCII '0' to '9' count, and empty text is not digits, so a sign, blank or decimal point
// fails.
bool isDigits(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

bool validPort(QStringView port)
{
    // At most five digits keeps the value small before the range check; "00080" is 80, while
    // "000080" fails on length.
    if (port.size() > 5 || !isDigits(port))
        return false;
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

bool validHost(QStringView host)
{
    if (host.isEmpty())
        return false;
    for (QChar c : host) {
        // Only the character set is checked, not how the dots are arranged.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'-' && c != u'_')
            return false;
    }
    return true;
}
// A gateway name on the network becomes one subject token: letters, digits, '-' and '_' only.
bool validGatewayName(QStringView name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

// One "host:port" entry of a server list (an IPv6 address in brackets); empty when it is valid,
// otherwise what is wrong with it.
QString parseServer(QStringView entry, Route::Server &server)
{
    // The last colon splits off the port, so "[::1]:4222" keeps its inner colons in the host; an
    // entry ending in ']' is a bracketed address with no port.
    const qsizetype colon = entry.lastIndexOf(u':');
    if (colon < 0 || entry.endsWith(u']'))
        return QStringLiteral("has no port (write host:port)");
    QStringView host = entry.left(colon);
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']') && host.size() > 2;
    if (bracketed) {
        host = host.mid(1, host.size() - 2);
        for (QChar c : host) {
            if (!(c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') || c == u':'))
                return QStringLiteral("is not a host name or address");
        }
    } else if (!validHost(host)) {
        return QStringLiteral("is not a host name or address");
    }
    if (!validPort(entry.mid(colon + 1)))
        return QStringLiteral("has a port that is not a number from 1 to 65535");
    // Hosts are stored in lower case, so the duplicate check and the shared-host check treat
    // "LOCALHOST" and "localhost" as one.
    server.host = host.toString().toLower();
    server.port = entry.mid(colon + 1).toInt();
    return {};
}

// "nats://SERVERS/GATEWAY" or "tls://SERVERS/GATEWAY", where SERVERS is one host:port or several
// separated by commas (each may repeat the name's own scheme, as NATS server lists do); false when
// the name has another form. A fault in a name of this form makes it Invalid with the reason.
bool networkName(const QString &name, Route &result)
{
    static const QLatin1StringView schemes[] = {QLatin1StringView("nats://"), QLatin1StringView("tls://")};
    for (const QLatin1StringView scheme : schemes) {
        if (!name.startsWith(scheme, Qt::CaseInsensitive))
            continue;
        // Once a scheme matches, the route stays Invalid until every check passes, and true is
        // returned even on a fault, so route() tries no other form.
        result.kind = Route::Invalid;
        const QStringView rest = QStringView(name).mid(scheme.size());
        // The gateway follows the last slash: entries may repeat the scheme, which holds slashes.
        const qsizetype slash = rest.lastIndexOf(u'/');
        if (slash < 0) {
            result.problem = QStringLiteral("it names no gateway: end it with /GATEWAY");
            return true;
        }
        const QStringView gateway = rest.mid(slash + 1);
        if (!validGatewayName(gateway)) {
            result.problem = gateway.isEmpty()
                                 ? QStringLiteral("it names no gateway: end it with /GATEWAY")
                                 : QStringLiteral("the gateway name may hold only letters, digits, '-' and '_' "
                                                  "(at most 64)");
            return true;
        }
        const QStringView list = rest.left(slash);
        if (list.isEmpty()) {
            result.problem = QStringLiteral("it names no server: write %1host:port/GATEWAY").arg(scheme);
            return true;
        }
        // Empty parts are kept, so "a:1,,b:2" yields an empty entry that is reported below.
        const QList<QStringView> entries = list.split(u',');
        if (entries.size() > MaxServers) {
            result.problem =
                QStringLiteral("it names %1 servers; at most %2 may be listed").arg(entries.size()).arg(MaxServers);
            return true;
        }
        QList<Route::Server> servers;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QStringView entry = entries.at(i);
            const QString which = QStringLiteral("server %1 of %2").arg(i + 1).arg(entries.size());
            const QString shownEntry = QStringLiteral(" \"") + GatewayStatus::shown(entry) + u'"';
            // An entry that repeats the name's own scheme drops it; any other "://" is refused,
            // and a nats/tls mix gets its own message.
            if (entry.startsWith(scheme, Qt::CaseInsensitive)) {
                entry = entry.mid(scheme.size());
            } else if (entry.contains(u"://")) {
                const bool otherScheme = entry.startsWith(QLatin1StringView("nats://"), Qt::CaseInsensitive)
                                         || entry.startsWith(QLatin1StringView("tls://"), Qt::CaseInsensitive);
                result.problem = otherScheme
                                     ? QStringLiteral("the server list mixes nats:// and tls://: all servers "
                                                      "of one name use the same")
                                     : which + shownEntry + QStringLiteral(" has a scheme other than %1").arg(scheme);
                return true;
            }
            if (entry.isEmpty()) {
                result.problem = which + QStringLiteral(" is empty (two commas, or a comma at an end)");
                return true;
            }
            Route::Server server;
            const QString fault = parseServer(entry, server);
            if (!fault.isEmpty()) {
                result.problem = which + shownEntry + u' ' + fault;
                return true;
            }
            for (const Route::Server &earlier : std::as_const(servers)) {
                if (earlier.host == server.host && earlier.port == server.port) {
                    result.problem = which + shownEntry + QStringLiteral(" is listed twice");
                    return true;
                }
            }
            servers.append(server);
        }
        result.kind = Route::Nats;
        result.tls = scheme.at(0) == u't';
        result.servers = servers;
        // The host is kept only when all servers share it: "a:1,a:2" gives "a", while "a:1,b:1"
        // gives an empty host.
        result.host = servers.constFirst().host;
        for (const Route::Server &server : std::as_const(servers)) {
            if (server.host != result.host)
                result.host.clear();
        }
        result.port = servers.constFirst().port;
        // The gateway key is case-folded, and the URL is built once here so each request can look
        // up its connection by it.
        result.key = gateway.toString().toCaseFolded();
        result.url = result.serverUrl();
        return true;
    }
    return false;
}
} // namespace

QStringList Route::serverUrls() const
{
    QStringList urls;
    for (const Server &server : servers) {
        const QString shownHost = server.host.contains(u':') ? u'[' + server.host + u']' : server.host;
        urls.append((tls ? QStringLiteral("tls://") : QStringLiteral("nats://")) + shownHost + u':'
                    + QString::number(server.port));
    }
    return urls;
}

QString Route::serverUrl() const
{
    // Builds the text from the servers only while `url` is still empty.
    return url.isEmpty() ? serverUrls().join(u',') : url;
}

QString Route::refusalDetail() const
{
    const QString shownName = GatewayStatus::shown(name, 80);
    return problem.isEmpty() ? shownName : shownName + u'\n' + problem;
}

QString text(const QVariant &value)
{
    // Both an invalid and a null variant give empty text.
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

int timeoutSeconds(const QVariant &timeout)
{
    if (!timeout.isValid() || timeout.isNull())
        return DefaultTimeoutSeconds;
    // Signed integer types go through toLongLong. ULongLong is compared unsigned first, so a value
    // above the signed range cannot turn negative.
    switch (timeout.metaType().id()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar: {
        bool ok = false;
        const qint64 seconds = timeout.toLongLong(&ok);
        if (!ok)
            badTimeout(timeout.toString());
        return fromSeconds(seconds, QString::number(seconds));
    }
    case QMetaType::ULongLong: {
        const quint64 seconds = timeout.toULongLong();
        if (seconds > quint64(MaxTimeoutSeconds))
            badTimeout(QString::number(seconds));
        return fromSeconds(qint64(seconds), QString::number(seconds));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double seconds = timeout.toDouble();
        // A floating value must be finite, whole and in range: 1.5, NaN and -1.0 throw, while 30.0
        // gives 30.
        if (!std::isfinite(seconds) || seconds != std::floor(seconds) || seconds < 0 || seconds > MaxTimeoutSeconds)
            badTimeout(timeout.toString());
        return fromSeconds(qint64(seconds), timeout.toString());
    }
    default:
        break;
    }
    // Other types, such as text, are read as trimmed digits; nine at most keeps toLongLong from
    // overflowing. " 45 " gives 45, and "-1" fails isDigits.
    const QString raw = timeout.toString();
    const QStringView trimmed = QStringView(raw).trimmed();
    if (trimmed.isEmpty())
        return DefaultTimeoutSeconds;
    if (!isDigits(trimmed) || trimmed.size() > 9)
        badTimeout(GatewayStatus::shown(raw));
    return fromSeconds(trimmed.toLongLong(), GatewayStatus::shown(raw));
}

Route route(const QVariant &qdxName)
{
    Route result;
    result.name = text(qdxName);
    const QString &name = result.name;
    // An empty name stays Embedded with an empty key.
    if (name.isEmpty())
        return result;
    if (name.size() > GatewayStatus::MaxNameLength) {
        result.kind = Route::Invalid;
        result.problem = QStringLiteral("it is longer than %1 characters").arg(GatewayStatus::MaxNameLength);
        return result;
    }
    for (QChar c : name) {
        // Blanks, control characters and NUL are refused anywhere in the name.
        if (c.isSpace() || c.category() == QChar::Other_Control || c.isNull()) {
            result.kind = Route::Invalid;
            result.problem = QStringLiteral("it holds blanks or control characters");
            return result;
        }
    }
    if (networkName(name, result))
        return result;
    const qsizetype colon = name.indexOf(u':');
    if (colon >= 0) {
        const QStringView view(name);
        // Exactly one colon, a valid host and a valid port make it Network, as in "srv:8080";
        // "a:b:1" or "srv:0" is Invalid with no problem text.
        result.kind = name.count(u':') == 1 && validHost(view.left(colon)) && validPort(view.mid(colon + 1))
                          ? Route::Network
                          : Route::Invalid;
        return result;
    }
    // The key is case-folded, so "Main" and "MAIN" reach the same embedded instance.
    result.key = name.toCaseFolded();
    return result;
}

} // namespace GatewayArgs
