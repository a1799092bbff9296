// The console's request line tokenizer: any line, read token by token to its end.
#include "tokenizer.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// A broken rule stops the run with the rule's line, so the input is kept as a crash.
#define check(condition) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort(); \
        } \
    } while (false)
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const bool utf16 = size > 0 && (data[0] & 1);
    const char *bytes = reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0);
    const qsizetype length = size > 0 ? qsizetype(size - 1) : 0;
    const QString line = utf16 ? QString(reinterpret_cast<const QChar *>(bytes), length / 2)
                               : QString::fromUtf8(bytes, length);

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
