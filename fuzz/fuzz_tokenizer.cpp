// The console's request line tokenizer: any line, read token by token to its end.
#include "requests/tokenizer.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// Last: its check macro must not reach the headers above.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const QString line = fuzzText(data, size);

    CharClassTable table{};
    tkn_state state;
    int lastEnd = 0; // 1-based position just behind the last token
    int tokens = 0;
    while (tkn_next_token(line, state, table)) {
        ++tokens;
        check(tokens <= line.size()); // every token covers at least one character
        check(state.kind >= 1 && state.kind <= 4);
        check(state.pos >= 1 && state.len >= 1);
        check(state.pos > lastEnd - 1);
        const int end = state.pos + state.len; // just behind
        check(end - 1 <= line.size() && end - 1 <= TokenScanLimit + 1);
        check(!state.text.isEmpty());
        if (state.kind != 1) // words are upper-cased, the rest stands as in the line
            check(state.text == line.mid(state.pos - 1, state.len) || state.kind == 3);
        lastEnd = end;
    }
    check(state.kind == 0 && state.len == 0 && state.text.isEmpty());
    // Ended stays ended.
    check(!tkn_next_token(line, state, table));
    check(!tkn_next_token(line, state, table));
    return 0;
}
