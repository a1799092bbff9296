#include "gateway/core/gateway_args.h"

#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"

#include <cmath>

namespace GatewayArgs {
namespace {
[[noreturn]] void badTimeout(const QString &shown)
{
    throw GatewayError(GatewayErrors::InvalidTimeout,
                       QStringLiteral("Invalid timeout \"%1\": give a whole number of seconds from 0 to %2 "
                                      "(empty or 0 waits %3 seconds)")
                           .arg(shown)
                           .arg(MaxTimeoutSeconds)
                           .arg(DefaultTimeoutSeconds));
}

int fromSeconds(qint64 seconds, const QString &shown)
{
    if (seconds < 0 || seconds > MaxTimeoutSeconds)
        badTimeout(shown);
    return seconds == 0 ? DefaultTimeoutSeconds : int(seconds);
}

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

// "nats://host:port/GATEWAY" or "tls://host:port/GATEWAY"; false when the name has another form.
bool networkName(const QString &name, Route &result)
{
    static const QLatin1StringView schemes[] = {QLatin1StringView("nats://"), QLatin1StringView("tls://")};
    for (const QLatin1StringView scheme : schemes) {
        if (!name.startsWith(scheme, Qt::CaseInsensitive))
            continue;
        const QStringView rest = QStringView(name).mid(scheme.size());
        const qsizetype slash = rest.indexOf(u'/');
        const QStringView address = slash < 0 ? rest : rest.left(slash);
        const QStringView gateway = slash < 0 ? QStringView() : rest.mid(slash + 1);
        const qsizetype colon = address.lastIndexOf(u':');
        result.kind = Route::Invalid;
        if (colon < 0 || !validGatewayName(gateway))
            return true;
        QStringView host = address.left(colon);
        // [::1]:4222 for IPv6 addresses.
        const bool bracketed = host.startsWith(u'[') && host.endsWith(u']') && host.size() > 2;
        if (bracketed) {
            for (QChar c : host.mid(1, host.size() - 2)) {
                if (!(c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') || c == u':'))
                    return true;
            }
        } else if (!validHost(host)) {
            return true;
        }
        if (!validPort(address.mid(colon + 1)))
            return true;
        result.kind = Route::Nats;
        result.tls = scheme.at(0) == u't';
        result.host = (bracketed ? host.mid(1, host.size() - 2) : host).toString().toLower();
        result.port = address.mid(colon + 1).toInt();
        result.key = gateway.toString().toCaseFolded();
        return true;
    }
    return false;
}
} // namespace

QString Route::serverUrl() const
{
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return (tls ? QStringLiteral("tls://") : QStringLiteral("nats://")) + shownHost + u':' + QString::number(port);
}

QString text(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

int timeoutSeconds(const QVariant &timeout)
{
    if (!timeout.isValid() || timeout.isNull())
        return DefaultTimeoutSeconds;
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
        if (!std::isfinite(seconds) || seconds != std::floor(seconds) || seconds < 0 || seconds > MaxTimeoutSeconds)
            badTimeout(timeout.toString());
        return fromSeconds(qint64(seconds), timeout.toString());
    }
    default:
        break;
    }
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
    if (name.isEmpty())
        return result;
    if (name.size() > GatewayStatus::MaxNameLength) {
        result.kind = Route::Invalid;
        return result;
    }
    for (QChar c : name) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.isNull()) {
            result.kind = Route::Invalid;
            return result;
        }
    }
    if (networkName(name, result))
        return result;
    const qsizetype colon = name.indexOf(u':');
    if (colon >= 0) {
        const QStringView view(name);
        result.kind = name.count(u':') == 1 && validHost(view.left(colon)) && validPort(view.mid(colon + 1))
                          ? Route::Network
                          : Route::Invalid;
        return result;
    }
    result.key = name.toCaseFolded();
    return result;
}

} // namespace GatewayArgs
