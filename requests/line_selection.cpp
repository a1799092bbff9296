/*
 * Splits a request line into updates for the request fields. The first token names the kind,
 * compared case-insensitively with QDX, ZEB and SRV; the second is the command type; and for ZEB
 * PRIVATE or SHARE the third is the CI. The request text is the raw line from the third or fourth
 * token on. A field left as nullopt is not touched, so any other kind changes nothing but
 * RequestKind.
 */
#include "requests/line_selection.h"

#include "requests/tokenizer.h"

LineSelectionResult selectRequestLine(const QString &line, const QString &previousKind, CharClassTable &CharClass)
{
    LineSelectionResult result;
    // A line with no tokens never enters the loop, so the previous kind survives.
    result.RequestKind = previousKind;

    QString type;
    QString ciName;
    QString rest3;
    QString rest4;

    // Only the first four tokens matter; the request text is the raw rest of the line.
    tkn_state state;
    for (int index = 1; index <= 4 && tkn_next_token(line, state, CharClass); ++index) {
        switch (index) {
        case 1:
            result.RequestKind = state.text;
            break;
        case 2:
            type = state.text;
            break;
        case 3:
            // The rest is taken before it is known which slice the kind needs, because only the
            // tokenizer knows where each token starts.
            rest3 = line.mid(state.pos - 1);
            ciName = state.text;
            break;
        case 4:
            rest4 = line.mid(state.pos - 1);
            break;
        }
    }

    const QString kind = result.RequestKind.toUpper();
    const QString upperType = type.toUpper();
    if (kind == QLatin1String("QDX")) {
        result.ZEBCommand = type;
        result.REQUEST = rest3;
    } else if (kind == QLatin1String("ZEB")) {
        result.ZEBCommand = type;
        if (upperType == QLatin1String("PRIVATE") || upperType == QLatin1String("SHARE")) {
            result.CI = ciName;
            result.REQUEST = rest4;
        } else {
            // LISTDEV and every other type: no CI, the request text starts at the third token.
            result.CI = QString();
            // The CI is cleared to an empty string rather than left as nullopt, so a CI from an
            // earlier PRIVATE line does not stay.
            result.REQUEST = rest3;
        }
    } else if (kind == QLatin1String("SRV")) {
        result.ZEBCommand = type;
        // The type is repeated in the request text, so "srv STATUS a b" gives "STATUS a b".
        result.REQUEST = type + QLatin1Char(' ') + rest3;
    }
    return result;
}

LineSelectionResult selectRequestLine(const QString &line, const QString &previousKind)
{
    // A local value-initialized table, so whatever the tokenizer writes through its non-const
    // reference stays out of any caller's table.
    CharClassTable table{};
    return selectRequestLine(line, previousKind, table);
}
