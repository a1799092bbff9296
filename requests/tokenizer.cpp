#include "requests/tokenizer.h"

namespace {

qint16 classOfCode(int code)
{
    if (code >= 1 && code <= 32)
        return TokenClass::Blank;
    if ((code >= 'A' && code <= 'Z') || code == '_' || (code >= 'a' && code <= 'z'))
        return TokenClass::Word;
    if (code >= '0' && code <= '9')
        return TokenClass::Digit;
    if (code == '"')
        return TokenClass::Quote;
    return TokenClass::Other;
}

bool isBlank(QChar ch)
{
    return ch.unicode() <= 32;
}

// Characters beyond the table's range are "other": a single-character token.
qint16 classOf(QChar ch, const CharClassTable &table)
{
    const char16_t code = ch.unicode();
    return code < table.size() ? table[code] : TokenClass::Other;
}

bool failScan(tkn_state &state)
{
    state.kind = 0;
    state.len = 0;
    state.text.clear();
    return false;
}

} // namespace

void tkn_char_set_init(CharClassTable &CharClass)
{
    for (int code = 1; code <= 255; ++code)
        CharClass[code] = classOfCode(code);
}

bool tkn_next_token(const QString &line, tkn_state &state, CharClassTable &CharClass)
{
    if (CharClass[33] == 0)
        tkn_char_set_init(CharClass);

    // The record belongs to the caller: a negative length is read as 0, so a damaged record can at
    // worst re-read a token, never step outside the line.
    int pos = state.pos > 0 ? state.pos + qMax<int>(state.len, 0) : 1;
    const qsizetype window = qMin<qsizetype>(line.size(), TokenScanLimit);
    if (pos > TokenScanLimit + 1)
        pos = TokenScanLimit + 1;
    state.pos = static_cast<qint16>(pos);
    failScan(state);
    if (pos > window)
        return false;

    // Work with 0-based indexes from here on.
    qsizetype start = pos - 1;
    while (start < window && isBlank(line.at(start)))
        ++start;
    if (start >= window)
        return false;

    const QChar first = line.at(start);
    const qint16 cls = classOf(first, CharClass);
    qsizetype end = start + 1; // one past the token's last character
    qint16 kind = TokenClass::Other;
    switch (cls) {
    case TokenClass::Word:
        kind = 1;
        while (end < line.size()) {
            const qint16 next = classOf(line.at(end), CharClass);
            if (next != TokenClass::Word && next != TokenClass::Digit)
                break;
            ++end;
        }
        break;
    case TokenClass::Digit:
        kind = 2;
        while (end < line.size() && classOf(line.at(end), CharClass) == TokenClass::Digit)
            ++end;
        break;
    case TokenClass::Quote: {
        const qsizetype closing = line.indexOf(QLatin1Char('"'), start + 1);
        if (closing >= 0) {
            kind = 3;
            end = closing + 1;
        } else {
            kind = 4;
        }
        break;
    }
    default:
        kind = 4;
        if (first.isHighSurrogate() && end < line.size() && line.at(end).isLowSurrogate())
            ++end;
        break;
    }

    if (end > window) {
        // The token runs on past what 16-bit positions can describe: the scan ends at its start.
        state.pos = static_cast<qint16>(start + 1);
        return false;
    }

    state.pos = static_cast<qint16>(start + 1);
    state.len = static_cast<qint16>(end - start);
    state.kind = kind;
    state.text = line.mid(start, end - start);
    if (kind == 1)
        state.text = state.text.toUpper();
    return true;
}
