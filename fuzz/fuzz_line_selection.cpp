// Choosing a request line: any line splits into a request kind and fields, the same way each time.
#include "line_selection.h"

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
    const QString previous = QStringLiteral("ZEB");

    const LineSelectionResult first = selectRequestLine(line, previous);
    CharClassTable table{};
    const LineSelectionResult second = selectRequestLine(line, previous, table);
    check(first.RequestKind == second.RequestKind);
    check(first.ZEBCommand == second.ZEBCommand && first.CI == second.CI && first.REQUEST == second.REQUEST);
    // Nothing longer than the line comes out of it.
    check(first.RequestKind.size() <= std::max<qsizetype>(line.size(), previous.size()));
    for (const auto *field : {&first.ZEBCommand, &first.CI, &first.REQUEST}) {
        if (*field)
            check((*field)->size() <= line.size());
    }
    return 0;
}
