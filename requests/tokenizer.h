#pragma once

#include "requests/char_class_table.h"

#include <QString>

// Place of a scan in a request line, owned by the caller. A fresh record (all zero) starts at the
// first character.
struct tkn_state
{
    qint16 kind = 0; // 0 none, 1 word, 2 number, 3 quoted string, 4 single character
    qint16 pos = 0;  // 1-based position of the token's first character; 0 or less: nothing read yet
    QString text;    // words upper-cased, everything else as it stands in the line
    qint16 len = 0;  // characters the token covers in the line
};

// Classes stored in a CharClassTable.
namespace TokenClass {
inline constexpr qint16 Blank = 0;
inline constexpr qint16 Word = 1;
inline constexpr qint16 Digit = 2;
inline constexpr qint16 Quote = 3;
inline constexpr qint16 Other = 4;
} // namespace TokenClass

// Positions are 16-bit, so a scan only looks at the first TokenScanLimit characters of a line: the
// position just behind the last of them (32767) still fits. A token that does not end inside that
// window is not returned; the scan ends there (false) and stays ended, like at the end of the line.
inline constexpr int TokenScanLimit = 32766;

// Fills entries 1..255 of the table; entry 0 is left as it is (0, so NUL counts as a blank).
void tkn_char_set_init(CharClassTable &CharClass);

// Reads the token after the one the record describes. Builds the table first when entry 33 is 0.
// Returns false when no further token exists; the record then holds kind 0, len 0, text "" and pos
// where the failed scan began, so every further call returns false as well.
// A character outside the 8-bit range is a single-character token (kind 4); a surrogate pair counts
// as one such character and covers two positions, so the token's text is never half a character.
bool tkn_next_token(const QString &line, tkn_state &state, CharClassTable &CharClass);
