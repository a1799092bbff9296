/*
 * Checks the arguments of gateway calls and puts them in normal form. text turns an empty or null
 * variant into an empty string. timeoutSeconds turns a timeout given as a number or as text into
 * seconds, and throws GatewayError with InvalidTimeout when it is not a whole count in range.
 * route classifies a QDX name as empty, invalid, a host:port network address, or otherwise a name
 * with a case-folded key.
 */
#include "gateway_args.h"

#include "gateway_error.h"
#include "gateway_status.h"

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

// Zero maps to the default wait; anything outside 0..MaxTimeoutSeconds throws, since badTimeout
// never returns.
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
    // The length check comes before toInt, so "000000080" is refused while "00080" gives port 80.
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
        // Only ASCII letters and digits, '.', '-' and '_' are allowed, so a host with "ö" is
        // refused.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'-' && c != u'_')
            return false;
    }
    return true;
}
} // namespace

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
        // These types all fit qint64; the message shows the number itself.
        const qint64 seconds = timeout.toLongLong(&ok);
        if (!ok)
            badTimeout(timeout.toString());
        return fromSeconds(seconds, QString::number(seconds));
    }
    case QMetaType::ULongLong: {
        const quint64 seconds = timeout.toULongLong();
        // Checked before the cast to qint64, so a value above the qint64 maximum cannot turn
        // negative.
        if (seconds > quint64(MaxTimeoutSeconds))
            badTimeout(QString::number(seconds));
        return fromSeconds(qint64(seconds), QString::number(seconds));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double seconds = timeout.toDouble();
        // 30.0 gives 30 seconds, while 1.5, -1 or infinity throw.
        if (!std::isfinite(seconds) || seconds != std::floor(seconds) || seconds < 0 || seconds > MaxTimeoutSeconds)
            badTimeout(timeout.toString());
        return fromSeconds(qint64(seconds), timeout.toString());
    }
    default:
        break;
    }
    const QString raw = timeout.toString();
    const QStringView trimmed = QStringView(raw).trimmed();
    // Blank text waits the default, like an empty variant.
    if (trimmed.isEmpty())
        return DefaultTimeoutSeconds;
    // At most 9 digits keeps toLongLong far from overflow, and fromSeconds then checks the range.
    // " 45 " gives 45, while "4 5" and "-1" throw.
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
    const qsizetype colon = name.indexOf(u':');
    if (colon >= 0) {
        const QStringView view(name);
        // Requires exactly one colon, a valid host and a valid port. "box-1.local:4222" is
        // Network, while "a:b:1" and ":80" are Invalid.
        result.kind = name.count(u':') == 1 && validHost(view.left(colon)) && validPort(view.mid(colon + 1))
                          ? Route::Network
                          : Route::Invalid;
        return result;
    }
    // Names that differ only in case share a key; Network and Invalid routes keep an empty key.
    result.key = name.toCaseFolded();
    return result;
}

} // namespace GatewayArgs
