/*
 * Holds the rules for repeated sends: which list to walk, which position comes next, and how the
 * delay text becomes milliseconds. Text that cannot be used is reported by throwing GatewayError.
 */
#include "kelvo/console/repeat_logic.h"

#include "gateway/core/gateway_error.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

std::optional<int> nextRepeatPosition(int position, int count)
{
    if (count <= 0)
        return std::nullopt;
    // The last position wraps to the first. Example: position 4 with count 5 gives 0; -1 also
    // gives 0.
    if (position < 0 || position >= count - 1)
        return 0;
    return position + 1;
}

qint16 repeatListIndex(bool customRequestChecked, int customCount)
{
    return customRequestChecked && customCount > 0 ? RequestList::Custom : RequestList::Canned;
}

qint16 parseRepeatDelay(const QString &text)
{
    // Plain decimal only: toDouble alone would also take exponents, "inf" and "nan".
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)$"));
    const QString trimmed = text.trimmed();
    // The pattern needs at least one digit, so an empty text or "1e3" gives TypeMismatch.
    if (!number.match(trimmed).hasMatch())
        throw GatewayError(GatewayErrors::TypeMismatch, QStringLiteral("Type mismatch"));

    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    // A digit string too long for a double can still come out infinite.
    if (!ok || !std::isfinite(value))
        throw GatewayError(GatewayErrors::Overflow, QStringLiteral("Overflow"));

    // Halves go to the even neighbour; nearbyint would depend on the current rounding mode.
    double rounded = std::floor(value);
    const double fraction = value - rounded;
    // Examples: 2.5 stays 2, 3.5 becomes 4, and -0.5 has floor -1, which is odd, so it becomes 0
    // and is accepted.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0))
        rounded += 1.0;

    // The range is checked before the sign, so "-40000" gives "Overflow" and "-3" gives "Invalid
    // delay".
    if (rounded < std::numeric_limits<qint16>::min() || rounded > std::numeric_limits<qint16>::max())
        throw GatewayError(GatewayErrors::Overflow, QStringLiteral("Overflow"));
    if (rounded < 0)
        throw GatewayError(GatewayErrors::Overflow, QStringLiteral("Invalid delay"));
    return static_cast<qint16>(rounded);
}
