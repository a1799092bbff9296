#pragma once

#include <QString>

#include <optional>

// Indexes of the request lists in the send_type array.
namespace RequestList {
inline constexpr qint16 Canned = 0;
inline constexpr qint16 Custom = 1;
} // namespace RequestList

// The position "All" selects next in a list of count entries, given the selected position (-1 when
// nothing is selected): the next line, wrapping round to the first after the last. An empty list has
// no position to select (std::nullopt); any negative position starts at the first line.
std::optional<int> nextRepeatPosition(int position, int count);

// The list a repeat walks: the custom list when it is switched on and holds at least one line,
// otherwise the canned list.
qint16 repeatListIndex(bool customRequestChecked, int customCount);

// Reads the repeat delay text as milliseconds. Blanks around the number are allowed; a plain decimal
// fraction ("12.6") is rounded to the nearest whole number, halves to the even neighbour. Throws
// GatewayError: TypeMismatch for an empty text or one that is no plain decimal number (letters,
// exponents, thousands separators), Overflow ("Overflow") for a value outside -32768..32767, and
// Overflow ("Invalid delay") for a negative delay, which no timer accepts. 0 is valid.
qint16 parseRepeatDelay(const QString &text);

// A zero delay is accepted but arms nothing, so the repeat cycle ends quietly.
inline bool delayArmsTimer(qint16 delay)
{
    return delay > 0;
}
